// WhatsApp page script: live incoming messages and the catch-up `rattraper`.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { charger, fauxWpp, message, discussion, jamais, verifierConformite, T0 } from './wa/harnais.mjs';

afterEach(verifierConformite);

const DEBUT = T0 / 1000;
const entrants = (page) => page.evenements('entrant');

test('live incoming: which messages are reported', async () => {
  const cas = [
    // [name, message, reported]
    ['individual chat', message({ id: 'A' }), true],
    ['chat addressed by LID', message({ chat: '123456789012@lid', id: 'B' }), true],
    ['group', message({ chat: '120363025@g.us', id: 'C' }), false],
    ['status update', message({ chat: 'status@broadcast', id: 'D' }), false],
    ['sent by this account', message({ id: 'E', fromMe: true }), false],
    ['history being loaded', message({ id: 'F', isNewMsg: false }), false],
    ['isNewMsg missing', message({ id: 'G', isNewMsg: undefined }), true],
    ['600 s before start', message({ id: 'H', t: DEBUT - 600 }), true],
    ['601 s before start', message({ id: 'I', t: DEBUT - 601 }), false],
    ['no time: now', message({ id: 'J', t: null }), true],
    ['no id', { t: DEBUT, type: 'chat', body: 'x' }, false],
  ];
  for (const [nom, msg, signale] of cas) {
    const page = charger();
    page.declencher('chat.new_message', msg);
    await page.horloge.vider();
    assert.equal(entrants(page).length, signale ? 1 : 0, nom);
  }
});

test('entrant event content: sender, name, text, time, type', async () => {
  const wpp = fauxWpp();
  wpp.lid.set('123456789012@lid', { phoneNumber: { id: '33700000001', server: 'c.us' }, contact: { pushname: 'Marc', name: 'M. Dupont' } });
  wpp.lid.set('999@lid', { contact: { name: 'Zoé' } });
  const page = charger({ wpp });
  const cas = [
    [message({ id: 'A', body: 'Bonjour', notifyName: 'Léa', t: DEBUT + 5.7 }),
      { id: 'false_33612345678@c.us_A', de: '+33612345678', nom: 'Léa', texte: 'Bonjour', horodatage: DEBUT + 5, type_message: 'chat' }],
    [message({ id: 'B', body: undefined }),
      { id: 'false_33612345678@c.us_B', de: '+33612345678', nom: null, texte: '', horodatage: DEBUT, type_message: 'chat' }],
    [message({ id: 'C', type: 'image' }),
      { id: 'false_33612345678@c.us_C', de: '+33612345678', nom: null, texte: '[image]', horodatage: DEBUT, type_message: 'image' }],
    [message({ id: 'D', type: 'video', caption: 'Le colis' }),
      { id: 'false_33612345678@c.us_D', de: '+33612345678', nom: null, texte: 'Le colis', horodatage: DEBUT, type_message: 'video' }],
    [message({ id: 'E', type: null }),
      { id: 'false_33612345678@c.us_E', de: '+33612345678', nom: null, texte: '[message]', horodatage: DEBUT, type_message: null }],
    [message({ chat: '123456789012@lid', id: 'F', body: 'lid' }),
      { id: 'false_123456789012@lid_F', de: '+33700000001', nom: 'Marc', texte: 'lid', horodatage: DEBUT, type_message: 'chat' }],
    [message({ chat: '999@lid', id: 'G', body: 'sans numéro', notifyName: 'Z' }),
      { id: 'false_999@lid_G', de: null, nom: 'Z', texte: 'sans numéro', horodatage: DEBUT, type_message: 'chat' }],
    [message({ chat: '555@lid', id: 'H', body: 'cache vide' }),
      { id: 'false_555@lid_H', de: null, nom: null, texte: 'cache vide', horodatage: DEBUT, type_message: 'chat' }],
  ];
  for (const [msg, attendu] of cas) {
    page.oublier();
    page.declencher('chat.new_message', msg);
    await page.horloge.vider();
    assert.deepEqual(entrants(page), [{ type: 'entrant', ...attendu }], attendu.id);
  }
});

test('a LID look-up that never answers does not hold the message back', async () => {
  const wpp = fauxWpp();
  wpp.lid.set('123@lid', jamais);
  const page = charger({ wpp });
  page.declencher('chat.new_message', message({ chat: '123@lid', id: 'A', notifyName: 'Ana' }));
  await page.horloge.avancer(5000);
  assert.deepEqual(entrants(page).map((e) => [e.de, e.nom]), [[null, 'Ana']]);
});

test('entrant texts are cut to 4000 units on a code-point boundary', async () => {
  const page = charger();
  const cas = [
    ['a'.repeat(3999) + '😀' + 'z', 'a'.repeat(3999)],
    ['a'.repeat(3998) + '😀' + 'z', 'a'.repeat(3998) + '😀'],
    ['é'.repeat(4001), 'é'.repeat(4000)],
  ];
  cas.forEach(([corps], i) => page.declencher('chat.new_message', message({ id: 'T' + i, body: corps })));
  await page.horloge.vider();
  assert.deepEqual(entrants(page).map((e) => e.texte), cas.map(([, attendu]) => attendu));
});

test('deduplication: one event per key, the key forgotten after 500 newer ones', async () => {
  const page = charger();
  const premier = message({ id: 'PREMIER' });
  page.declencher('chat.new_message', premier);
  page.declencher('chat.new_message', message({ id: 'PREMIER' }));
  await page.horloge.vider();
  assert.equal(entrants(page).length, 1);

  for (let i = 0; i < 499; i++) page.declencher('chat.new_message', message({ id: 'N' + i }));
  page.declencher('chat.new_message', premier);
  await page.horloge.vider();
  assert.equal(entrants(page).length, 500, 'still remembered after 499 newer keys');

  page.declencher('chat.new_message', message({ id: 'N499' }));
  page.declencher('chat.new_message', premier);
  await page.horloge.vider();
  assert.equal(entrants(page).length, 502);
  assert.equal(entrants(page).at(-1).id, 'false_33612345678@c.us_PREMIER');
});

// Chats for the catch-up, with `n` received messages one second apart.
function boite(n, { debutT = DEBUT - 3600, chat = '33612345678@c.us' } = {}) {
  const msgs = [];
  for (let i = 0; i < n; i++) msgs.push(message({ chat, id: 'R' + i, t: debutT + i, body: 'm' + i, isNewMsg: false }));
  return discussion(chat, { t: debutT + n, msgs });
}

test('catch-up: 250 candidates give the oldest 200, in order, with a pause every 20 events', async () => {
  const wpp = fauxWpp();
  const chat = boite(250);
  chat.msgs.getModelsArray = () => [...boite(250).msgs.getModelsArray()].reverse();
  wpp.chats = [chat];
  const page = charger({ wpp });
  const fin = page.kaldo.rattraper({ depuis: 0, vus: [], max: 1000, fenetreS: 604800 });
  await page.horloge.vider();
  assert.equal(entrants(page).length, 20, 'first pause after 20 events');
  await page.horloge.avancer(49);
  assert.equal(entrants(page).length, 20);
  await page.horloge.avancer(1);
  assert.equal(entrants(page).length, 40);
  await page.horloge.avancer(1000);
  assert.equal(await fin, 200);
  const ids = entrants(page).map((e) => e.id);
  assert.deepEqual(ids, Array.from({ length: 200 }, (_, i) => 'false_33612345678@c.us_R' + i));
  assert.deepEqual(wpp.appels.filter((a) => a[0] === 'list').map((a) => JSON.stringify(a[1])), ['{}']);
});

test('catch-up selection: window, floor, future slack, delivered and seen keys, chats', async () => {
  const wpp = fauxWpp();
  const c = '33612345678@c.us';
  wpp.chats = [
    discussion(c, { msgs: [
      message({ id: 'VIEUX', t: DEBUT - 172801 }),        // beyond 48 h even if asked for a week
      message({ id: 'FENETRE', t: DEBUT - 172800 }),
      message({ id: 'LIVRE', t: DEBUT - 100 }),
      message({ id: 'VU', t: DEBUT - 90 }),
      message({ id: 'SANST', t: 'x' }),
      message({ id: 'ENVOYE', fromMe: true, t: DEBUT - 80 }),
      message({ id: 'FUTUROK', t: DEBUT + 300 }),
      message({ id: 'FUTUR', t: DEBUT + 301 }),
    ] }),
    discussion('120363025@g.us', { msgs: [message({ chat: '120363025@g.us', id: 'GROUPE', t: DEBUT - 10 })] }),
  ];
  const page = charger({ wpp });
  page.declencher('chat.new_message', message({ id: 'VU', t: DEBUT - 90 }));
  await page.horloge.vider();
  page.oublier();
  assert.equal(await page.kaldo.rattraper({ depuis: 0, vus: ['false_33612345678@c.us_LIVRE', 7], max: 1000, fenetreS: 604800 }), 2);
  assert.deepEqual(entrants(page).map((e) => e.id.split('_').at(-1)), ['FENETRE', 'FUTUROK']);

  const autre = charger({ wpp });
  await autre.kaldo.rattraper({ depuis: DEBUT - 95, max: 1 });
  assert.deepEqual(entrants(autre).map((e) => e.id.split('_').at(-1)), ['VU'], 'depuis is the floor, max the limit');

  const defauts = charger({ wpp });
  await defauts.kaldo.rattraper('pas un objet');
  assert.deepEqual(entrants(defauts).map((e) => e.id.split('_').at(-1)), ['FENETRE', 'LIVRE', 'VU', 'FUTUROK'], 'defaults: 48 h');
});

test('catch-up does nothing unless ready, and drops a second call while one runs', async () => {
  const wpp = fauxWpp();
  wpp.chats = [boite(30)];
  wpp.etat.mode = 'QR';
  const page = charger({ wpp });
  assert.equal(await page.kaldo.rattraper({}), 0);
  assert.equal(wpp.appels.filter((a) => a[0] === 'list').length, 0);

  page.rendrePret();
  const premier = page.kaldo.rattraper({});
  const second = page.kaldo.rattraper({});
  assert.equal(await second, 0);
  await page.horloge.avancer(1000);
  assert.equal(await premier, 30);
  assert.equal(entrants(page).length, 30);
  assert.equal(await page.kaldo.rattraper({}), 0, 'everything already seen');
});

test('a message reported live during a catch-up pause is not sent twice', async () => {
  const wpp = fauxWpp();
  wpp.chats = [boite(25)];
  const page = charger({ wpp });
  const fin = page.kaldo.rattraper({});
  await page.horloge.vider();
  assert.equal(entrants(page).length, 20);
  const r22 = wpp.chats[0].msgs.getModelsArray()[22];
  page.declencher('chat.new_message', { ...r22, isNewMsg: true, t: DEBUT });
  await page.horloge.avancer(100);
  assert.equal(await fin, 24);
  const ids = entrants(page).map((e) => e.id);
  assert.equal(ids.length, 25);
  assert.equal(new Set(ids).size, 25);
});

test('a failing store read ends the catch-up and frees it', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  wpp.chat.list = () => Promise.reject(new Error('store indisponible'));
  assert.equal(await page.kaldo.rattraper({}), 0);
  assert.ok(page.journal.includes('KALDO WA: rattrapage interrompu store indisponible'));
  wpp.chat.list = () => Promise.resolve([boite(2)]);
  assert.equal(await page.kaldo.rattraper({}), 2);
});
