// WhatsApp page script: installation, state reading and reporting, heartbeat,
// info, and the WA-JS connection events.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { charger, enJson, fauxWpp, verifierConformite } from './wa/harnais.mjs';

afterEach(verifierConformite);

const etats = (page) => page.evenements('etat').map((e) => [e.etat, e.raison]);

test('installs only on the WhatsApp Web host and only once per document', () => {
  const ailleurs = charger({ hote: 'web.whatsapp.com.example.org' });
  assert.equal(ailleurs.kaldo, undefined);
  assert.deepEqual(ailleurs.evenements(), []);

  const page = charger();
  const objet = page.kaldo;
  assert.deepEqual(Object.keys(objet), ['version', 'envoyer', 'etat', 'deconnecter', 'rattraper', 'synchroniser', 'telecharger']);
  assert.equal(objet.version, 5);
  const abonnements = [...page.wpp.ecouteurs.values()].flat().length;
  page.executer();
  assert.equal(page.kaldo, objet);
  assert.equal([...page.wpp.ecouteurs.values()].flat().length, abonnements, 'no second subscription');
  assert.deepEqual(etats(page), [['pret', null]]);
});

test('a document where WA-JS never installed reports wajs_absent, then heartbeats, never info', async () => {
  const page = charger({ wpp: null });
  const premiers = etats(page);
  assert.ok(premiers.length >= 1 && premiers.length <= 2);
  for (const e of premiers) assert.deepEqual(e, ['deconnecte', 'wajs_absent']);
  assert.deepEqual(enJson(page.kaldo.etat()), { etat: 'deconnecte', raison: 'wajs_absent' });

  await page.horloge.avancer(30000);
  assert.equal(etats(page).length, premiers.length, 'unchanged state is not reported again');
  assert.deepEqual(page.evenements('battement'), [
    { type: 'battement', etat: 'deconnecte' },
    { type: 'battement', etat: 'deconnecte' },
    { type: 'battement', etat: 'deconnecte' },
  ]);
  assert.deepEqual(page.evenements('info'), []);
});

test('state table, first matching rule wins', () => {
  const boum = new Error('boum');
  const cas = [
    // [name, WPP changes, expected state, expected reason]
    ['not injected', { isInjected: false }, 'deconnecte', 'chargement'],
    ['not ready', { isReady: false }, 'deconnecte', 'chargement'],
    ['TOS_BLOCK', { mode: 'TOS_BLOCK' }, 'restreint', 'tos_block'],
    ['SMB_TOS_BLOCK', { mode: 'SMB_TOS_BLOCK' }, 'restreint', 'tos_block'],
    ['CONFLICT', { mode: 'CONFLICT' }, 'deconnecte', 'conflit'],
    ['PROXYBLOCK', { mode: 'PROXYBLOCK' }, 'deconnecte', 'proxyblock'],
    ['DEPRECATED_VERSION', { mode: 'DEPRECATED_VERSION' }, 'deconnecte', 'version_obsolete'],
    ['OFFLINE', { mode: 'OFFLINE' }, 'deconnecte', 'hors_ligne'],
    ['QR', { mode: 'QR' }, 'qr', null],
    ['SYNCING while authenticated', { mode: 'SYNCING' }, 'connecte', 'synchronisation'],
    ['mode unreadable, not authenticated', { mode: boum, authentifie: false }, 'qr', null],
    ['mode unreadable, ready', { mode: boum }, 'pret', null],
    ['main not ready', { principal: false }, 'connecte', null],
    ['offline flag', { enLigne: false }, 'connecte', null],
    ['authentication unreadable', { authentifie: boum }, 'deconnecte', 'etat_illisible'],
  ];
  for (const [nom, changes, etat, raison] of cas) {
    const wpp = fauxWpp();
    for (const [k, v] of Object.entries(changes)) {
      if (k in wpp.etat) wpp.etat[k] = v;
      else wpp[k] = v;
    }
    const page = charger({ wpp });
    assert.deepEqual(enJson(page.kaldo.etat()), { etat, raison }, nom);
    assert.deepEqual(etats(page), [[etat, raison]], nom);
  }
});

test('state changes are reported once each, by the 3 s timer or at once on WA-JS events', async () => {
  const wpp = fauxWpp();
  wpp.etat.mode = 'QR';
  wpp.etat.authentifie = false;
  const page = charger({ wpp });
  assert.deepEqual(etats(page), [['qr', null]]);

  wpp.etat.mode = 'MAIN';
  wpp.etat.authentifie = true;
  wpp.etat.principal = false;
  page.declencher('conn.authenticated');
  assert.deepEqual(etats(page), [['qr', null], ['connecte', null]]);

  wpp.etat.principal = true;
  await page.horloge.avancer(2999);
  assert.equal(etats(page).length, 2);
  await page.horloge.avancer(1);
  assert.deepEqual(etats(page).at(-1), ['pret', null]);
  await page.horloge.avancer(9000);
  assert.equal(etats(page).length, 3);
  assert.deepEqual(page.evenements('battement').map((e) => e.etat), ['pret']);
});

test('forced reasons apply to deconnecte only; logout events', () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  page.declencher('conn.needs_update');
  assert.deepEqual(etats(page), [['pret', null]], 'needs_update while pret changes nothing');

  wpp.etat.mode = 'CONFLICT';
  page.declencher('conn.needs_update');
  assert.deepEqual(etats(page).at(-1), ['deconnecte', 'maj_whatsapp_requise']);

  wpp.etat.mode = 'OFFLINE';
  page.declencher('conn.logout');
  page.declencher('conn.logout_reason', 'user_initiated');
  assert.deepEqual(page.evenements('deconnexion'), [
    { type: 'deconnexion', raison: 'logout' },
    { type: 'deconnexion', raison: 'user_initiated' },
  ]);
  assert.deepEqual(etats(page).slice(-2), [
    ['deconnecte', 'deconnecte_par_whatsapp'],
    ['deconnecte', 'logout_user_initiated'],
  ]);
});

test('a locked account is a sticky restriction, not a logout', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  page.declencher('conn.logout_reason', 'account_locked');
  assert.deepEqual(etats(page), [['pret', null], ['restreint', 'account_locked']]);
  assert.deepEqual(page.evenements('deconnexion'), []);
  page.rendrePret();
  page.declencher('conn.main_ready');
  await page.horloge.avancer(10000);
  assert.deepEqual(etats(page).length, 2);
  assert.deepEqual(enJson(page.kaldo.etat()), { etat: 'restreint', raison: 'account_locked' });
  assert.deepEqual(page.evenements('battement').at(-1), { type: 'battement', etat: 'restreint' });

  const rechargee = charger({ wpp });
  assert.deepEqual(etats(rechargee), [['pret', null]], 'a new document starts unlocked');
});

test('info goes out once, at the first ready moment, with null for what cannot be read', async () => {
  const wpp = fauxWpp();
  wpp.isReady = false;
  wpp.conn.getBuildConstants = () => { throw new Error('absent'); };
  const page = charger({ wpp });
  await page.horloge.avancer(6000);
  assert.deepEqual(page.evenements('info'), []);

  wpp.isReady = true;
  page.declencher('conn.main_ready');
  await page.horloge.avancer(9000);
  assert.deepEqual(page.evenements('info'), [
    { type: 'info', wajs: '4.6.0', waweb: null, ua: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' },
  ]);
  const ordre = page.evenements().map((e) => e.type);
  assert.ok(ordre.indexOf('info') < ordre.lastIndexOf('etat'), 'main_ready sends info before re-evaluating');
});

test('one refused subscription leaves the others working', () => {
  const wpp = fauxWpp({ ecouteRefusee: ['conn.logout'] });
  const page = charger({ wpp });
  assert.ok(page.journal.some((l) => l.startsWith('KALDO WA: écoute impossible conn.logout')));
  assert.ok(wpp.ecouteurs.has('conn.logout_reason'));
  assert.equal(wpp.ecouteurs.get('chat.new_message').length, 2);
});

test('WPP replaced after install is read afresh at every call', () => {
  const page = charger();
  const nouveau = fauxWpp();
  nouveau.etat.mode = 'QR';
  page.fenetre.WPP = nouveau;
  assert.deepEqual(enJson(page.kaldo.etat()), { etat: 'qr', raison: null });
  delete page.fenetre.WPP;
  assert.deepEqual(enJson(page.kaldo.etat()), { etat: 'deconnecte', raison: 'wajs_absent' });
});

test('emission failures only reach the console; no bridge means silence', async () => {
  const page = charger();
  page.pont.refus = () => 'événement invalide';
  page.declencher('conn.logout');
  await page.horloge.vider();
  assert.ok(page.journal.includes('KALDO WA: wa_evenement refusé événement invalide'));

  const lancee = charger();
  lancee.pont.invoke = () => { throw new Error('transport fermé'); };
  lancee.declencher('conn.logout');
  assert.ok(lancee.journal.includes('KALDO WA: émission impossible transport fermé'));

  const muette = charger({ pont: null });
  await muette.horloge.avancer(20000);
  assert.equal(muette.kaldo.version, 5);
});
