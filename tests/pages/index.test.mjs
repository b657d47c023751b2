// The shop-choice page: reading what the user typed, the two modes, the
// submit with its busy state, and what the page shows from the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Evenement, executer, fenetre, scriptDePage, attendre } from './onglets-dom-factice.mjs';

const racine = process.env.KALDO_SOURCES || path.resolve(import.meta.dirname, '../..');
const source = scriptDePage(fs.readFileSync(path.join(racine, 'dist/index.html'), 'utf8'));

async function page({ reponses = {}, sansPont = false } = {}) {
  const w = fenetre({
    adresse: 'kaldo://localhost/index.html',
    sansPont,
    invoke: (c, a) => {
      const r = reponses[c];
      if (typeof r === 'function') return r(a);
      if (r instanceof Error) return Promise.reject(r.message);
      return r === undefined ? Promise.resolve(null) : Promise.resolve(r);
    },
  });
  executer(w, source);
  await w.__kaldoChoixMagasin.pret;
  const $ = (id) => w.document.getElementById(id);
  return { w, $, api: w.__kaldoChoixMagasin };
}

function saisir(w, $, valeur, { colle = false } = {}) {
  const champ = $('magasin');
  if (colle) champ.dispatchEvent(new Evenement('paste'));
  champ.value = valeur;
  champ.selectionStart = valeur.length;
  champ.dispatchEvent(new Evenement('input'));
}

function envoyer($) {
  $('formulaire').dispatchEvent(new Evenement('submit'));
}

test('analyse du nom court et de l\'adresse complète', async () => {
  const { api } = await page();
  const court = [
    ['Orla', { nom: 'orla' }],
    ['Crêperie du Port', { nom: 'creperieduport' }],
    ['https://orla.kaldo.test/caisse?x', { nom: 'orla' }],
    ['boutique.example', { autre: 'boutique.example' }],
    ['a.b.kaldo.test', { autre: 'a.b.kaldo.test' }],
    ['', { erreur: 'Indiquez le nom de votre magasin (par exemple orla).' }],
    ['kaldo.test', { erreur: 'Indiquez le nom de votre magasin, pas seulement kaldo.test (par exemple orla).' }],
    ['www', { erreur: '« www » n\'est pas un magasin : indiquez le nom de votre magasin (par exemple orla).' }],
    ['-orla', { erreur: '« -orla » n\'est pas un nom de magasin valide : lettres, chiffres et tirets uniquement, sans tiret au début ni à la fin (par exemple orla).' }],
  ];
  for (const [texte, attendu] of court) assert.equal(JSON.stringify(api.analyserCourt(texte)), JSON.stringify(attendu), texte);
  const complet = [
    [' Boutique.Example./x ', { hote: 'boutique.example' }],
    ['', { erreur: 'Indiquez l\'adresse de votre magasin (par exemple orla.kaldo.test).' }],
    ['www.kaldo.test', { erreur: 'Indiquez l\'adresse de votre magasin, pas celle du site KALDO (par exemple orla.kaldo.test).' }],
    ['bou_tique.example', { erreur: '« bou_tique.example » n\'est pas une adresse valide (par exemple orla.kaldo.test).' }],
    ['a..b', { erreur: '« a..b » n\'est pas une adresse valide (par exemple orla.kaldo.test).' }],
    ['x'.repeat(64) + '.example', { erreur: '« ' + 'x'.repeat(64) + '.example » n\'est pas une adresse valide (par exemple orla.kaldo.test).' }],
  ];
  for (const [texte, attendu] of complet) assert.equal(JSON.stringify(api.analyserComplet(texte)), JSON.stringify(attendu), texte);
});

test('saisie : filtre, collage d\'une adresse du domaine ou d\'ailleurs, aperçu', async () => {
  const { w, $, api } = await page();
  saisir(w, $, 'Orla Été');
  assert.equal($('magasin').value, 'orlaete');
  assert.equal($('apercu').textContent, 'Vous serez connecté à : https://orlaete.kaldo.test');
  saisir(w, $, 'https://orla.kaldo.test/caisse', { colle: true });
  assert.equal($('magasin').value, 'orla');
  assert.equal(api.etat.mode, 'court');
  saisir(w, $, 'https://boutique.example/accueil', { colle: true });
  assert.equal(api.etat.mode, 'complet');
  assert.equal($('magasin').value, 'boutique.example');
  assert.equal($('statut').textContent, 'Adresse hors kaldo.test : saisie en adresse complète.');
  saisir(w, $, '');
  assert.equal($('apercu').textContent, 'Adresse complète, par exemple orla.kaldo.test ou orla.tolvane.test.');
  // Back to the name: the toggle keeps what it can.
  saisir(w, $, 'orla.kaldo.test');
  $('bascule').dispatchEvent(new Evenement('click'));
  assert.equal(api.etat.mode, 'court');
  assert.equal($('magasin').value, 'orla');
});

test('envoi réussi : occupé, vérification, puis la page part vers le magasin', async () => {
  let fin;
  const { w, $, api } = await page({ reponses: { save_shop_config: () => new Promise((r) => { fin = r; }) } });
  saisir(w, $, 'orla');
  envoyer($);
  assert.equal(JSON.stringify(w.appels.at(-1)), JSON.stringify(['save_shop_config', { subdomain: 'orla.kaldo.test' }]));
  assert.equal($('statut').textContent, 'Vérification de orla.kaldo.test…');
  assert.equal($('envoyer').disabled, true);
  assert.equal($('magasin').readOnly, true);
  assert.equal($('envoyer').textContent, 'Connexion…');
  envoyer($);  // busy: ignored
  $('bascule').dispatchEvent(new Evenement('click'));
  assert.equal(w.appels.filter(([c]) => c === 'save_shop_config').length, 1);
  assert.equal(api.etat.mode, 'court');
  fin('https://orla.kaldo.test');
  await attendre();
  assert.equal($('statut').textContent, 'Magasin enregistré, ouverture…');
  assert.equal(w.location.href, 'https://orla.kaldo.test');
});

test('envoi refusé : le texte de l\'hôte, affiché comme texte ; sinon le texte de repli', async () => {
  const cas = [
    ['« <b>x</b> » n\'est pas un sous-domaine valide.', '« <b>x</b> » n\'est pas un sous-domaine valide.'],
    [new Error(''), 'Impossible d\'enregistrer ce magasin. Vérifiez l\'adresse puis réessayez.'],
  ];
  for (const [refus, attendu] of cas) {
    const { w, $ } = await page({ reponses: { save_shop_config: () => Promise.reject(refus instanceof Error ? refus : refus) } });
    saisir(w, $, 'boutique.example');
    envoyer($);
    await attendre();
    assert.equal($('erreur').textContent, attendu);
    assert.equal($('erreur').hidden, false);
    assert.equal($('erreur').childNodes.every((n) => n.nodeType === 3), true, 'text only');
    assert.equal($('envoyer').disabled, false);
    assert.equal($('statut').textContent, '');
  }
  const { w, $ } = await page({ sansPont: true });
  saisir(w, $, 'orla');
  envoyer($);
  await attendre();
  assert.equal($('erreur').textContent, 'Impossible d\'enregistrer ce magasin. Vérifiez l\'adresse puis réessayez.');
  // A typing error never reaches the host.
  const p = await page();
  saisir(p.w, p.$, 'www');
  envoyer(p.$);
  assert.equal(p.w.appels.filter(([c]) => c === 'save_shop_config').length, 0);
  assert.match(p.$('erreur').textContent, /« www »/);
});

test('au chargement : version et magasin enregistré, en texte', async () => {
  const a = await page({ reponses: { version_app: '0.5.0', get_shop_config: 'Orla.kaldo.test' } });
  assert.equal(a.$('version').textContent, 'KALDO Desktop 0.5.0');
  assert.equal(a.$('magasin').value, 'orla');
  assert.equal(a.api.etat.mode, 'court');
  assert.equal(a.$('intro').textContent, 'Magasin actuel : orla.kaldo.test. Validez pour y revenir, ou indiquez-en un autre.');
  const b = await page({ reponses: { get_shop_config: '<img src=x onerror=alert(1)>.example' } });
  assert.equal(b.api.etat.mode, 'complet');
  assert.equal(b.$('magasin').value, '<img src=x onerror=alert(1)>.example');
  const gras = b.$('intro').childNodes[1];
  assert.equal(gras.tagName, 'STRONG');
  assert.equal(gras.childNodes.every((n) => n.nodeType === 3), true);
  const c = await page({ reponses: { version_app: new Error('x'), get_shop_config: null } });
  assert.equal(c.$('version').textContent, '');
  assert.equal(c.$('intro').textContent, '');  // never set: the static text is in the markup
});
