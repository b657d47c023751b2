// The tab bar page: rendering a snapshot (titles as text only), the
// commands of its elements and the limit banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Evenement, executer, fenetre, scriptDePage, attendre } from './onglets-dom-factice.mjs';

const racine = process.env.KALDO_SOURCES || path.resolve(import.meta.dirname, '../..');
const source = scriptDePage(fs.readFileSync(path.join(racine, 'dist/onglets.html'), 'utf8'));

async function barre(etat) {
  const w = fenetre({ adresse: 'kaldo://localhost/onglets.html', invoke: (c) => Promise.resolve(c === 'onglets_etat' ? etat : null) });
  executer(w, source);
  await w.__kaldoBarre.pret;
  return { w, $: (id) => w.document.getElementById(id) };
}

const snapshot = {
  onglets: [
    { label: 'onglet1', titre: '<img src=x onerror=alert(1)>', actif: false },
    { label: 'onglet2', titre: '', actif: true },
  ],
  peut_ajouter: false,
  whatsapp: { actif: true, visible: false, pret: true },
  maj_prete: '0.6.0',
};

test('rendu : titres en texte, position par défaut, bouton « + » et éléments', async () => {
  const { w, $ } = await barre(snapshot);
  assert.deepEqual(w.appels.map(([c]) => c), ['barre_calibre', 'onglets_etat']);
  assert.equal(w.appels[0][1].hauteurUtile, 40);
  const onglets = $('onglets').childNodes;
  assert.equal(onglets.length, 2);
  assert.equal(onglets[0].childNodes[0].textContent, '<img src=x onerror=alert(1)>');
  assert.equal(onglets[0].childNodes[0].childNodes.every((n) => n.nodeType === 3), true);
  assert.equal(onglets[0].title, '<img src=x onerror=alert(1)>');
  assert.equal(onglets[1].childNodes[0].textContent, 'Onglet 2');
  assert.equal(onglets[1].classList.contains('actif'), true);
  assert.equal($('ajouter').disabled, true);
  assert.equal($('whatsapp').hidden, false);
  assert.equal($('whatsapp').title, 'WhatsApp — prêt (clic : afficher)');
  assert.equal($('revenir').hidden, true);
  assert.equal($('maj').hidden, false);
  assert.equal($('maj').title, 'KALDO 0.6.0 est prêt : redémarrer l\'application pour l\'appliquer');
  // WhatsApp shown: no tab looks active, the return button appears.
  w.ecoutes['onglets-maj']({ payload: { ...snapshot, whatsapp: { actif: true, visible: true, pret: false } } });
  assert.equal($('onglets').childNodes[1].classList.contains('actif'), false);
  assert.equal($('revenir').hidden, false);
  assert.equal($('whatsapp').title, 'WhatsApp — pas prêt (clic : revenir à KALDO)');
  // Missing whatsapp object: all false.
  w.ecoutes['onglets-maj']({ payload: { onglets: [], peut_ajouter: true, maj_prete: null } });
  assert.equal($('whatsapp').hidden, true);
  assert.equal($('ajouter').disabled, false);
  assert.equal($('maj').hidden, true);
});

test('commandes : activer à l\'appui, fermer au clic sans activer, nouvel onglet', async () => {
  const { w, $ } = await barre(snapshot);
  w.appels.length = 0;
  const [premier] = $('onglets').childNodes;
  premier.dispatchEvent(new Evenement('mousedown', { button: 0 }));
  const croix = premier.childNodes[1];
  croix.dispatchEvent(new Evenement('mousedown', { button: 0 }));
  croix.dispatchEvent(new Evenement('click'));
  $('ajouter').dispatchEvent(new Evenement('click'));
  assert.equal(JSON.stringify(w.appels), JSON.stringify([
    ['onglet_activer', { label: 'onglet1' }],
    ['onglet_fermer', { label: 'onglet1' }],
    ['onglet_nouveau', {}],
  ]));
});

test('bandeau de plafond : 2,2 s après le dernier événement ; barre compacte', async () => {
  const { w, $ } = await barre(snapshot);
  w.ecoutes['plafond-onglets']({ payload: 3 });
  assert.equal($('plafond').textContent, '3 onglets au maximum — fermez-en un');
  assert.equal($('plafond').classList.contains('visible'), true);
  w.avancer(2000);
  w.ecoutes['plafond-onglets']({ payload: 3 });
  w.avancer(2000);
  assert.equal($('plafond').classList.contains('visible'), true);
  w.avancer(300);
  assert.equal($('plafond').classList.contains('visible'), false);
  w.ecoutes['barre-compacte']({ payload: true });
  assert.equal(w.document.body.classList.contains('compacte'), true);
  w.ecoutes['barre-compacte']({ payload: 'true' });
  assert.equal(w.document.body.classList.contains('compacte'), false);
  await attendre();
});
