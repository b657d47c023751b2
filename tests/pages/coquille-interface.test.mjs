// The shell's page-side scripts: the global object over the backend's
// transport, events, and the component scripts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const racine = process.env.KALDO_SOURCES || process.cwd();
const lire = (nom) => fs.readFileSync(path.join(racine, 'scripts', nom + '.js'), 'utf8');
const SCRIPTS = ['coquille-interface', 'coquille-demarrage', 'coquille-dialogue', 'coquille-maj'];

// A page: `window` with the engine's native dialogs, an optional transport
// that records messages and answers with `repondre`, and the four scripts.
function page({ transport = true, repondre = () => Promise.resolve(null), scripts = SCRIPTS, avant } = {}) {
  const envoyes = [];
  const alerte = () => 'native-alert';
  const confirmation = () => true;
  const window = { alert: alerte, confirm: confirmation, console: { error() {} } };
  window.window = window;
  if (avant) avant(window);
  if (transport) {
    window.__KALDO_INTERNE__ = Object.assign(window.__KALDO_INTERNE__ || {}, {
      envoyer(texte) {
        const m = JSON.parse(texte);
        envoyes.push(m);
        return repondre(m);
      },
    });
  }
  const ctx = vm.createContext(window);
  for (const s of scripts) vm.runInContext(lire(s), ctx);
  return { window, envoyes, alerte, confirmation };
}

test('invoke: one message per call, the answer passed through', async () => {
  const p = page({
    repondre: (m) => (m.commande === 'refus' ? Promise.reject('Command refus not allowed by ACL') : Promise.resolve({ vu: m })),
  });
  const k = p.window.__KALDO__;
  assert.deepEqual(await k.invoke('version_app'), { vu: { commande: 'version_app', arguments: {} } });
  assert.deepEqual(await k.core.invoke('onglet_titre', { titre: 'Caisse' }),
    { vu: { commande: 'onglet_titre', arguments: { titre: 'Caisse' } } });
  await assert.rejects(k.invoke('refus'), (e) => e === 'Command refus not allowed by ACL');
  // Raw bytes travel as base64, not as an argument object.
  await k.invoke('barre_calibre', new Uint8Array([0, 1, 2, 255]));
  assert.deepEqual(p.envoyes.at(-1), { commande: 'barre_calibre', octets: 'AAEC/w==' });
  // The internal bridge is the same call.
  await p.window.__KALDO_INTERNE__.invoke('version_app');
  assert.equal(p.envoyes.length, 5);
});

test('invoke: no transport, a throwing transport, unserialisable arguments', async () => {
  const sans = page({ transport: false });
  await assert.rejects(sans.window.__KALDO__.invoke('version_app'), (e) => e === 'pont de commandes absent');

  const casse = page({ repondre: () => { throw new Error('coupé'); } });
  await assert.rejects(casse.window.__KALDO__.invoke('version_app'), (e) => e === 'coupé');

  const p = page();
  const cycle = {};
  cycle.moi = cycle;
  await assert.rejects(p.window.__KALDO__.invoke('x', cycle), /arguments non transmissibles/);
  assert.equal(p.envoyes.length, 0);

  // A transport defined after the scripts, the other way the backend may do it.
  const tard = page({ transport: false });
  tard.window.__KALDO_TRANSPORT__ = (t) => Promise.resolve(JSON.parse(t).commande);
  assert.equal(await tard.window.__KALDO__.invoke('wa_etat'), 'wa_etat');
});

test('events: listen through the host, delivery to the listeners, unlisten', async () => {
  let refuser = false;
  const p = page({ repondre: (m) => (refuser ? Promise.reject('refus') : Promise.resolve(null)) });
  const k = p.window.__KALDO__;
  const recus = [];
  const fin = await k.event.listen('onglets-maj', (e) => recus.push(['a', e.event, e.payload]));
  await k.event.listen('onglets-maj', (e) => recus.push(['b', e.payload]));
  assert.deepEqual(p.envoyes[0], { commande: 'plugin:event|listen', arguments: { evenement: 'onglets-maj', id: 1 } });

  const recevoir = p.window.__KALDO_INTERNE__.recevoir;
  recevoir({ evenement: 'onglets-maj', charge: { onglets: [] } });
  recevoir({ evenement: 'autre', charge: 1 });
  assert.deepEqual(recus, [['a', 'onglets-maj', { onglets: [] }], ['b', { onglets: [] }]]);

  await fin();
  assert.deepEqual(p.envoyes.at(-1), { commande: 'plugin:event|unlisten', arguments: { evenement: 'onglets-maj', id: 1 } });
  recevoir({ evenement: 'onglets-maj', charge: 2 });
  assert.deepEqual(recus.at(-1), ['b', 2]);
  assert.equal(recus.length, 3);

  // A refused subscription leaves no listener behind.
  refuser = true;
  await assert.rejects(k.event.listen('plafond-onglets', () => recus.push('jamais')), (e) => e === 'refus');
  recevoir({ evenement: 'plafond-onglets', charge: 3 });
  assert.equal(recus.length, 3);

  refuser = false;
  await k.event.emitTo('barre', 'x', undefined);
  assert.deepEqual(p.envoyes.at(-1), { commande: 'plugin:event|emit_to', arguments: { cible: 'barre', evenement: 'x', charge: null } });
});

test('components: namespaces only on the global object; native alert and confirm kept', async () => {
  const p = page();
  const k = p.window.__KALDO__;
  assert.equal(p.window.alert, p.alerte);
  assert.equal(p.window.confirm, p.confirmation);
  await k.autostart.enable();
  await k.dialog.message('Bonjour');
  await k.updater.check();
  assert.deepEqual(p.envoyes.map((m) => m.commande), ['plugin:autostart|enable', 'plugin:dialog|message', 'plugin:updater|check']);

  // Without the global object the three scripts leave the page as it is.
  const nue = page({ scripts: ['coquille-demarrage', 'coquille-dialogue', 'coquille-maj'] });
  assert.equal(nue.window.__KALDO__, undefined);
  assert.equal(nue.window.alert, nue.alerte);
  assert.equal(nue.window.confirm, nue.confirmation);
});
