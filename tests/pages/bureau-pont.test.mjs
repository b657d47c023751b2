// The desk bridge in a document of a tab: only on https subdomains of the
// product domain, defined once and frozen, each function's promise resolving
// with the command's object or a replacement.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const racine = process.env.KALDO_SOURCES || path.resolve(import.meta.dirname, '../..');
const modele = fs.readFileSync(path.join(racine, 'scripts/bureau-pont.js'), 'utf8');

function source(version = '"0.5.0"') {
  return modele.replaceAll('__DOMAINE_WEB__', '"kaldo.test"').replaceAll('__VERSION_APP__', version);
}

// A document at `adresse`; `invoke` answers the bridge's calls (none: the
// shell's bridge is missing). `fenetre` replaces the window object.
function documentDe(adresse, { invoke, fenetre, version } = {}) {
  const u = new URL(adresse);
  const erreurs = [];
  const appels = [];
  const ctx = { location: { protocol: u.protocol, hostname: u.hostname, href: u.href },
                console: { error: (...a) => erreurs.push(a.map(String).join(' ')) } };
  vm.createContext(ctx);
  ctx.window = fenetre || ctx;
  if (invoke) {
    ctx.window.__KALDO_INTERNE__ = { invoke: (commande, args) => { appels.push([commande, args]); return invoke(commande, args); } };
  }
  const executer = () => vm.runInContext(source(version), ctx);
  executer();
  return { ctx, bureau: ctx.window.__KALDO_BUREAU__, appels, erreurs, executer };
}

test('défini seulement sur les sous-domaines https du domaine du produit', () => {
  const cas = [
    ['https://orla.kaldo.test/caisse', true],
    ['https://a.b.kaldo.test/', true],
    ['https://orla.kaldo.test:8443/', true],
    ['https://kaldo.test/', false],
    ['http://orla.kaldo.test/', false],
    ['https://orlakaldo.test/', false],
    ['https://orla.kaldo.test.ailleurs.example/', false],
    ['https://aide.tolvane.test/', false],
    ['kaldo://localhost/index.html', false],
  ];
  for (const [adresse, defini] of cas) {
    const d = documentDe(adresse, { invoke: async () => ({ ok: true }) });
    assert.equal(d.bureau !== undefined, defini, adresse);
  }
});

test('objet gelé, propriété fixe et cachée, posé une fois par document', () => {
  const d = documentDe('https://orla.kaldo.test/', { invoke: async () => ({ ok: true }) });
  const b = d.bureau;
  assert.equal(b.version, 4);
  assert.equal(b.versionApp, '0.5.0');
  assert.ok(Object.isFrozen(b));
  const p = Object.getOwnPropertyDescriptor(d.ctx, '__KALDO_BUREAU__');
  assert.deepEqual([p.writable, p.configurable, p.enumerable], [false, false, false]);
  assert.deepEqual(Object.keys(b), ['version', 'appairerWhatsapp', 'whatsapp', 'etatWhatsapp', 'versionApp',
    'majPrete', 'redemarrerPourMaj']);
  // A second run in the same document keeps the first object, silently.
  d.executer();
  assert.equal(d.ctx.__KALDO_BUREAU__, b);
  assert.deepEqual(d.erreurs, []);
  // Another document (a reload) gets its own.
  assert.notEqual(documentDe('https://orla.kaldo.test/', { invoke: async () => ({ ok: true }) }).bureau, b);
  assert.equal(documentDe('https://orla.kaldo.test/', { version: 'null' }).bureau.versionApp, null);
  // A window that refuses the property: the console says so, nothing throws.
  const fige = Object.preventExtensions({});
  const e = documentDe('https://orla.kaldo.test/', { fenetre: fige });
  assert.equal(e.bureau, undefined);
  assert.equal(e.erreurs.length, 1);
  assert.ok(e.erreurs[0].startsWith('KALDO bureau: pont non posé'), e.erreurs[0]);
});

test('chaque fonction appelle sa commande avec ses arguments', async () => {
  const d = documentDe('https://orla.kaldo.test/', { invoke: async () => ({ ok: true }) });
  const b = d.bureau;
  const cas = [
    [() => b.appairerWhatsapp({ qr: '{"v":1}' }), ['bureau_appairer', { qr: '{"v":1}' }]],
    [() => b.appairerWhatsapp(), ['bureau_appairer', { qr: '' }]],
    [() => b.appairerWhatsapp(null), ['bureau_appairer', { qr: '' }]],
    [() => b.appairerWhatsapp(0), ['bureau_appairer', { qr: '' }]],
    [() => b.appairerWhatsapp({ qr: 12 }), ['bureau_appairer', { qr: '' }]],
    [() => b.appairerWhatsapp('{"qr":"x"}'), ['bureau_appairer', { qr: '' }]],
    [() => b.whatsapp('afficher'), ['bureau_whatsapp', { action: 'afficher' }]],
    [() => b.whatsapp(12), ['bureau_whatsapp', { action: '12' }]],
    [() => b.whatsapp(), ['bureau_whatsapp', { action: 'undefined' }]],
    [() => b.etatWhatsapp(), ['bureau_whatsapp', { action: 'etat' }]],
    [() => b.majPrete(), ['bureau_whatsapp', { action: 'maj_prete' }]],
    [() => b.redemarrerPourMaj(), ['bureau_whatsapp', { action: 'redemarrer_maj' }]],
  ];
  for (const [appel, attendu] of cas) {
    d.appels.length = 0;
    assert.deepEqual(await appel(), { ok: true });
    assert.deepEqual(JSON.parse(JSON.stringify(d.appels)), [attendu], String(appel));
  }
});

test('les promesses se résolvent toujours : réponse transmise ou remplacée', async () => {
  const objet = { ok: false, error: 'qr_invalide' };
  const cas = [
    [async () => objet, objet],
    [async () => ({ ok: true, actif: false }), { ok: true, actif: false }],
    [async () => null, { ok: false, error: 'reponse_invalide' }],
    [async () => undefined, { ok: false, error: 'reponse_invalide' }],
    [async () => 'ok', { ok: false, error: 'reponse_invalide' }],
    [async () => ({ ok: 'true' }), { ok: false, error: 'reponse_invalide' }],
    [async () => ({}), { ok: false, error: 'reponse_invalide' }],
    [async () => { throw 'Command bureau_whatsapp not allowed by ACL'; }, { ok: false, error: 'erreur_pont' }],
    [() => { throw new Error('cassé'); }, { ok: false, error: 'erreur_pont' }],
  ];
  for (const [invoke, attendu] of cas) {
    const d = documentDe('https://orla.kaldo.test/', { invoke });
    const r = await d.bureau.etatWhatsapp();
    assert.deepEqual(JSON.parse(JSON.stringify(r)), attendu, String(invoke));
    const echec = attendu.error === 'erreur_pont';
    assert.equal(d.erreurs.length, echec ? 1 : 0, String(invoke));
    if (echec) assert.ok(d.erreurs[0].startsWith('KALDO bureau: '), d.erreurs[0]);
  }
  // The very object of the command, not a copy.
  const d = documentDe('https://orla.kaldo.test/', { invoke: async () => objet });
  assert.equal(await d.bureau.whatsapp('etat'), objet);
  // No shell bridge, an argument that cannot become text: resolved all the same.
  const sans = documentDe('https://orla.kaldo.test/');
  assert.deepEqual(JSON.parse(JSON.stringify(await sans.bureau.appairerWhatsapp({ qr: 'x' }))),
    { ok: false, error: 'erreur_pont' });
  assert.equal(sans.erreurs.length, 1);
  const e = documentDe('https://orla.kaldo.test/', { invoke: async () => ({ ok: true }) });
  assert.deepEqual(JSON.parse(JSON.stringify(await e.bureau.whatsapp({ toString() { throw new Error('illisible'); } }))), { ok: false, error: 'erreur_pont' });
  assert.deepEqual(e.appels, []);
});
