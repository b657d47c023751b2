// The tab bridge in a page of a tab: titles, links for another tab, local
// objects downloaded in place, window.open, Ctrl+T and Ctrl+W.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Evenement, executer, fenetre, attendre } from './onglets-dom-factice.mjs';

const racine = process.env.KALDO_SOURCES || path.resolve(import.meta.dirname, '../..');
const source = fs.readFileSync(path.join(racine, 'scripts/onglets-pont.js'), 'utf8');

function page(options) {
  const w = fenetre(options);
  executer(w, source);
  return w;
}

function lien(w, attributs, parent = w.document.body) {
  const a = w.document.createElement('a');
  for (const [k, v] of Object.entries(attributs)) a.setAttribute(k, v);
  const s = w.document.createElement('span');
  a.appendChild(s);
  parent.appendChild(a);
  return s;  // clicks land on the link's content
}

test('titres : le premier toujours, puis seulement quand il change, chaque seconde', () => {
  const w = page();
  w.document.dispatchEvent(new Evenement('DOMContentLoaded'));
  w.document.title = 'Caisse';
  w.appelerEcouteurs(new Evenement('load'), 'cible');
  w.avancer(3000);
  w.document.title = 'Caisse — commande 12';
  w.avancer(1000);
  w.avancer(1000);
  const titres = w.appels.filter(([c]) => c === 'onglet_titre').map(([, a]) => a.titre);
  assert.deepEqual(titres, ['', 'Caisse', 'Caisse — commande 12']);
});

test('clics : Ctrl, Cmd, _blank et clic du milieu vont vers un onglet ; le reste est laissé à la page', () => {
  const cas = [
    { attributs: { href: '/commande/3' }, ev: { ctrlKey: true }, url: 'https://orla.kaldo.test/commande/3' },
    { attributs: { href: 'https://ailleurs.example/x' }, ev: { metaKey: true }, url: 'https://ailleurs.example/x' },
    { attributs: { href: 'a?b=1', target: '_blank' }, ev: {}, url: 'https://orla.kaldo.test/a?b=1' },
    { attributs: { href: '/p' }, ev: { button: 1 }, type: 'auxclick', url: 'https://orla.kaldo.test/p' },
    { attributs: { href: '/p' }, ev: {}, url: null },                                  // plain click
    { attributs: { href: '/f.pdf', download: '' }, ev: { ctrlKey: true }, url: null }, // a normal download
    { attributs: { href: 'javascript:void(0)' }, ev: { ctrlKey: true }, url: null },
    { attributs: { href: 'mailto:a@b.c' }, ev: { ctrlKey: true }, url: null },
    { attributs: { href: '' }, ev: { ctrlKey: true }, url: null },
    { attributs: { href: '/p' }, ev: { button: 2 }, type: 'auxclick', url: null },
  ];
  for (const c of cas) {
    const w = page();
    const cible = lien(w, c.attributs);
    const ev = new Evenement(c.type || 'click', c.ev);
    cible.dispatchEvent(ev);
    const ouverts = w.appels.filter(([n]) => n === 'onglet_ouvrir_url').map(([, a]) => a.url);
    assert.deepEqual(ouverts, c.url ? [c.url] : [], JSON.stringify(c));
    assert.equal(ev.defaultPrevented, c.url !== null, JSON.stringify(c));
  }
  // Already handled by the page: left alone.
  const w = page();
  const cible = lien(w, { href: '/x' });
  const ev = new Evenement('click', { ctrlKey: true });
  ev.defaultPrevented = true;
  cible.dispatchEvent(ev);
  assert.equal(w.appels.filter(([n]) => n === 'onglet_ouvrir_url').length, 0);
});

test('objets locaux : blob: et data: sont téléchargés dans la page sous le nom « export »', () => {
  const w = page();
  const cible = lien(w, { href: 'blob:https://orla.kaldo.test/1234' });
  cible.dispatchEvent(new Evenement('click', { ctrlKey: true }));
  const r = w.open('data:text/csv,a;b');
  assert.equal(r, null);
  assert.equal(w.appels.filter(([n]) => n === 'onglet_ouvrir_url').length, 0);
  const clics = w.__clics.map((a) => [a.getAttribute('href'), a.download, a.parentNode === w.document.body]);
  assert.deepEqual(clics, [['blob:https://orla.kaldo.test/1234', 'export', true], ['data:text/csv,a;b', 'export', true]]);
  w.avancer(0);
  assert.ok(w.__clics.every((a) => a.parentNode === null), 'the hidden links are removed');
});

test('window.open : une adresse donne un onglet et null, sans adresse la fonction d\'origine', () => {
  const w = page();
  assert.equal(w.open('/ticket/9', '_blank'), null);
  assert.equal(JSON.stringify(w.appels.at(-1)), JSON.stringify(['onglet_ouvrir_url', { url: 'https://orla.kaldo.test/ticket/9' }]));
  assert.equal(w.open('http://[::1'), null);  // cannot be resolved: nothing
  assert.equal(w.appels.length, 1);
  const origine = w.open();
  assert.equal(origine.fenetre, true);
  assert.equal(w.appels.length, 1);
});

test('clavier : Ctrl+T, Ctrl+Maj+T et Cmd+W ; Ctrl+Alt+T ne fait rien', () => {
  const cas = [
    [{ key: 't', ctrlKey: true }, 'onglet_nouveau'],
    [{ key: 'T', ctrlKey: true, shiftKey: true }, 'onglet_nouveau'],
    [{ key: 'w', metaKey: true }, 'onglet_fermer_actif'],
    [{ key: 't', ctrlKey: true, altKey: true }, null],
    [{ key: 't' }, null],
  ];
  for (const [init, commande] of cas) {
    const w = page();
    const ev = new Evenement('keydown', init);
    w.document.body.dispatchEvent(ev);
    assert.deepEqual(w.appels.map(([n]) => n), commande ? [commande] : [], JSON.stringify(init));
    assert.equal(ev.defaultPrevented, commande !== null);
  }
});

test('un appel refusé laisse une ligne « KALDO onglets: » dans la console ; sans pont, rien', async () => {
  const w = page({ invoke: () => Promise.reject('Command onglet_titre not allowed by ACL') });
  w.document.dispatchEvent(new Evenement('DOMContentLoaded'));
  await attendre();
  assert.deepEqual(w.console.journal, ['KALDO onglets: onglet_titre Command onglet_titre not allowed by ACL']);
  const s = page({ sansPont: true });
  s.document.dispatchEvent(new Evenement('DOMContentLoaded'));
  lien(s, { href: '/x' }).dispatchEvent(new Evenement('click', { ctrlKey: true }));
  await attendre();
  assert.deepEqual(s.console.journal, []);
});
