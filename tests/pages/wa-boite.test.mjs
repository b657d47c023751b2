// WhatsApp page script: the shared inbox, live capture and store read
// (`synchroniser`).
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { charger, fauxWpp, message, discussion, differe, verifierConformite, T0 } from './wa/harnais.mjs';

afterEach(verifierConformite);

const DEBUT = T0 / 1000;
const JOUR = 86400;
const syncs = (page, source) => page.evenements('sync').filter((e) => !source || e.source === source);
const items = (page, source) => syncs(page, source).flatMap((e) => e.items);

test('live capture: discussion first, then the message, grouped for 300 ms', async () => {
  const page = charger();
  page.declencher('chat.new_message', message({ id: 'A', body: 'Bonjour', notifyName: 'Léa' }));
  page.declencher('chat.new_message', message({ id: 'B', fromMe: true, body: 'Merci', ack: 2.9 }));
  page.declencher('chat.new_message', message({ chat: '33700000000@c.us', id: 'C', fromMe: true, type: 'image', caption: '' }));
  await page.horloge.avancer(299);
  assert.deepEqual(syncs(page), []);
  await page.horloge.avancer(1);
  assert.deepEqual(syncs(page), [{ type: 'sync', source: 'direct', items: [
    { type: 'discussion', chatId: '33612345678@c.us', tel: '+33612345678', nom: 'Léa' },
    { type: 'message', id: 'false_33612345678@c.us_A', chatId: '33612345678@c.us', fromMe: false, t: DEBUT, typeContenu: 'chat', texte: 'Bonjour' },
    { type: 'message', id: 'true_33612345678@c.us_B', chatId: '33612345678@c.us', fromMe: true, t: DEBUT, typeContenu: 'chat', texte: 'Merci', ack: 2 },
    { type: 'discussion', chatId: '33700000000@c.us', tel: '+33700000000' },
    { type: 'message', id: 'true_33700000000@c.us_C', chatId: '33700000000@c.us', fromMe: true, t: DEBUT, typeContenu: 'image' },
  ] }]);
});

test('live capture: what gives no item', async () => {
  const cas = [
    ['group', message({ chat: '120363025@g.us', id: 'G' })],
    ['history being loaded', message({ id: 'H', isNewMsg: false })],
    ['601 s before start', message({ id: 'V', t: DEBUT - 601 })],
    ['protocol message', message({ id: 'P', type: 'protocol' })],
    ['revoked', message({ id: 'R', type: 'revoked' })],
    ['time 0', message({ id: 'Z', t: 0 })],
  ];
  for (const [nom, msg] of cas) {
    const page = charger();
    page.declencher('chat.new_message', msg);
    await page.horloge.avancer(1000);
    assert.deepEqual(syncs(page), [], nom);
  }
});

test('live queue: 100 items an event, at most 5000 waiting (oldest dropped)', async () => {
  const page = charger();
  const ids = (n, p) => Array.from({ length: n }, (_, i) => `true_33612345678@c.us_${p}${i}`);
  page.declencher('chat.msg_ack_change', { ids: ids(250, 'A'), ack: 2 });
  await page.horloge.avancer(300);
  assert.deepEqual(syncs(page).map((e) => e.items.length), [100, 100, 50]);

  page.oublier();
  page.declencher('chat.msg_ack_change', { ids: ids(5100, 'B'), ack: 2 });
  await page.horloge.avancer(300);
  const tous = items(page);
  assert.equal(tous.length, 5000);
  assert.equal(tous[0].id, 'true_33612345678@c.us_B100');
  assert.equal(syncs(page).length, 50);
});

test('acknowledgement changes: own messages of individual chats, once per level', async () => {
  const page = charger();
  const k = 'true_33612345678@c.us_3EB0';
  page.declencher('chat.msg_ack_change', { ids: [{ _serialized: k }, 'false_33612345678@c.us_X', 'true_120363025@g.us_Y', 'true_1@lid_Z'], ack: 2 });
  page.declencher('chat.msg_ack_change', { ids: [k], ack: 2 });
  page.declencher('chat.msg_ack_change', { ids: [k], ack: 3.5 });
  page.declencher('chat.msg_ack_change', { ids: [k], ack: 'x' });
  page.declencher('chat.msg_ack_change', { ids: k, ack: 4 });
  page.declencher('chat.msg_revoke', { refId: { _serialized: 'false_33612345678@c.us_R' } });
  page.declencher('chat.msg_revoke', { refId: 'true_120363025@g.us_S' });
  await page.horloge.avancer(300);
  assert.deepEqual(items(page), [
    { type: 'statut', id: k, ack: 2 },
    { type: 'statut', id: 'true_1@lid_Z', ack: 2 },
    { type: 'statut', id: k, ack: 3 },
    { type: 'supprime', id: 'false_33612345678@c.us_R' },
  ]);
});

test('acknowledgement memory forgets the oldest key beyond 2000', async () => {
  const page = charger();
  const cle = (i) => `true_33612345678@c.us_K${i}`;
  page.declencher('chat.msg_ack_change', { ids: [cle(0)], ack: 2 });
  page.declencher('chat.msg_ack_change', { ids: Array.from({ length: 1999 }, (_, i) => cle(i + 1)), ack: 2 });
  page.declencher('chat.msg_ack_change', { ids: [cle(0)], ack: 2 });
  await page.horloge.avancer(300);
  assert.equal(items(page).length, 2000, 'key 0 still remembered');
  page.declencher('chat.msg_ack_change', { ids: [cle(2000)], ack: 2 });
  page.declencher('chat.msg_ack_change', { ids: [cle(0)], ack: 2 });
  await page.horloge.avancer(300);
  assert.equal(items(page).length, 2002);
});

test('discussion items: name, time, phone, LID look-up', async () => {
  const wpp = fauxWpp();
  wpp.lid.set('123@lid', { phoneNumber: { id: '33611111111' }, contact: { name: 'Carnet', pushname: 'Pseudo' } });
  wpp.lid.set('456@lid', { contact: { pushname: 'Pseudo seul' } });
  const cas = [
    [discussion('33612345678@c.us', { t: 1765789200.8, name: 'Léa', formattedTitle: 'F' }),
      { chatId: '33612345678@c.us', t: 1765789200, tel: '+33612345678', nom: 'Léa' }],
    [discussion('33612345679@c.us', { name: '  ', formattedTitle: '  Titre  ' }),
      { chatId: '33612345679@c.us', tel: '+33612345679', nom: 'Titre' }],
    [discussion('33612345670@c.us', { t: 0, contact: { pushname: 'P', formattedName: 'F' } }),
      { chatId: '33612345670@c.us', tel: '+33612345670', nom: 'P' }],
    [discussion('123456@c.us', { contact: {} }), { chatId: '123456@c.us' }],
    [discussion('123@lid', {}), { chatId: '123@lid', tel: '+33611111111', nom: 'Carnet' }],
    [discussion('456@lid', { name: 'Nom du chat' }), { chatId: '456@lid', nom: 'Nom du chat' }],
    [discussion('456@lid', {}), { chatId: '456@lid', nom: 'Pseudo seul' }],
    [discussion('789@lid', { name: 'x'.repeat(199) + '😀' }), { chatId: '789@lid', nom: 'x'.repeat(199) }],
    [discussion('120363025@g.us', { name: 'Groupe' }), null],
  ];
  for (const [chat, attendu] of cas) {
    const p = charger({ wpp });
    p.declencher('chat.new_chat', chat);
    p.declencher('chat.new_chat', chat);
    await p.horloge.avancer(300);
    assert.deepEqual(items(p), attendu ? [{ type: 'discussion', ...attendu }] : [], chat.id._serialized);
  }
});

// A store of `nb` chats, chat i last active i hours ago with `parChat` messages.
function magasin(nb, parChat, { pas = 3600 } = {}) {
  const chats = [];
  for (let i = 0; i < nb; i++) {
    const id = `336${String(i).padStart(8, '0')}@c.us`;
    const msgs = [];
    for (let j = 0; j < parChat; j++) {
      msgs.push(message({ chat: id, id: `M${i}x${j}`, fromMe: j % 2 === 1, t: DEBUT - i * pas - j, body: `m${j}`, ack: 3, isNewMsg: false }));
    }
    chats.push(discussion(id, { t: DEBUT - i * pas, name: 'Client ' + i, msgs }));
  }
  return chats;
}

test('initial import: newest chats, their newest messages oldest first, marked historical', async () => {
  const wpp = fauxWpp();
  wpp.chats = [
    ...magasin(3, 5),
    discussion('33699999999@c.us', { t: undefined, msgs: [message({ chat: '33699999999@c.us', id: 'SANS', t: DEBUT - 2 * JOUR })] }),
    discussion('33688888888@c.us', { t: DEBUT - 3 * JOUR, msgs: [] }),
    discussion('120363025@g.us', { t: DEBUT, msgs: [message({ chat: '120363025@g.us', id: 'G' })] }),
  ];
  const page = charger({ wpp });
  page.kaldo.synchroniser({ depuis: null, discussions: 2, messages: 3, jours: 30, max: 1 });
  await page.horloge.avancer(1000);
  assert.deepEqual(syncs(page).map((e) => e.source), ['initial']);
  const recu = items(page);
  assert.deepEqual(recu.map((i) => i.type === 'discussion' ? i.chatId : i.id), [
    '33600000000@c.us', 'false_33600000000@c.us_M0x2', 'true_33600000000@c.us_M0x1', 'false_33600000000@c.us_M0x0',
    '33600000001@c.us', 'false_33600000001@c.us_M1x2', 'true_33600000001@c.us_M1x1', 'false_33600000001@c.us_M1x0',
  ]);
  assert.ok(recu.filter((i) => i.type === 'message').every((i) => i.historique === true));
  assert.deepEqual(recu[2], { type: 'message', id: 'true_33600000000@c.us_M0x1', chatId: '33600000000@c.us', fromMe: true,
    t: DEBUT - 1, typeContenu: 'chat', texte: 'm1', ack: 3, historique: true });

  const jours = charger({ wpp });
  jours.kaldo.synchroniser({ jours: 2 });
  await jours.horloge.avancer(1000);
  assert.deepEqual(items(jours).filter((i) => i.type === 'discussion').map((i) => i.chatId),
    ['33600000000@c.us', '33600000001@c.us', '33600000002@c.us', '33699999999@c.us'],
    'a chat without time takes its newest message; older than the day floor is left out');
});

test('store reads go 100 items an event with 50 ms between events', async () => {
  const wpp = fauxWpp();
  wpp.chats = magasin(10, 30);
  const page = charger({ wpp });
  page.kaldo.synchroniser({ depuis: null, discussions: 50, messages: 30 });
  await page.horloge.vider();
  assert.equal(syncs(page).length, 1);
  await page.horloge.avancer(49);
  assert.equal(syncs(page).length, 1);
  await page.horloge.avancer(1);
  assert.equal(syncs(page).length, 2);
  await page.horloge.avancer(1000);
  assert.deepEqual(syncs(page).map((e) => e.items.length), [100, 100, 100, 10]);
});

test('resume: from the later of depuis and the day floor, oldest first, up to max items', async () => {
  const wpp = fauxWpp();
  wpp.chats = magasin(3, 4, { pas: 10 });
  wpp.chats[0].msgs.getModelsArray().push(message({ id: 'FUTUR', t: DEBUT + 301 }));
  const page = charger({ wpp });
  page.kaldo.synchroniser({ depuis: DEBUT - 21, max: 4 });
  await page.horloge.avancer(1000);
  assert.deepEqual(syncs(page).map((e) => e.source), ['reprise']);
  assert.deepEqual(items(page).map((i) => i.type === 'discussion' ? i.chatId : i.id), [
    '33600000002@c.us', 'true_33600000002@c.us_M2x1', 'false_33600000002@c.us_M2x0',
    '33600000001@c.us', 'true_33600000001@c.us_M1x3', 'false_33600000001@c.us_M1x2',
  ]);
  assert.ok(items(page).every((i) => !('historique' in i)));

  const tout = charger({ wpp });
  tout.kaldo.synchroniser({ depuis: DEBUT - 21 });
  await tout.horloge.avancer(1000);
  assert.equal(items(tout).filter((i) => i.type === 'message').length, 10);
  assert.ok(!items(tout).some((i) => i.id === 'false_33612345678@c.us_FUTUR'), 'more than 300 s ahead is left out');

  const ancien = charger({ wpp });
  wpp.chats.push(discussion('33655555555@c.us', { msgs: [message({ chat: '33655555555@c.us', id: 'VIEUX', t: DEBUT - 8 * JOUR })] }));
  ancien.kaldo.synchroniser({ depuis: 5, jours: 7 });
  await ancien.horloge.avancer(1000);
  assert.ok(!items(ancien).some((i) => i.id === 'false_33655555555@c.us_VIEUX'), 'an old depuis uses the day floor');
  assert.equal(items(ancien).filter((i) => i.type === 'message').length, 12);
});

test('instructions wait for pret; a waiting initial import is never replaced by a resume', async () => {
  const wpp = fauxWpp();
  wpp.chats = magasin(1, 2);
  wpp.etat.mode = 'QR';
  const page = charger({ wpp });
  page.kaldo.synchroniser({ depuis: null });
  page.kaldo.synchroniser({ depuis: DEBUT - 10 });
  await page.horloge.avancer(2000);
  assert.deepEqual(syncs(page), []);
  page.rendrePret();
  page.declencher('conn.main_ready');
  await page.horloge.avancer(1000);
  assert.deepEqual(syncs(page).map((e) => e.source), ['initial']);

  const autre = charger({ wpp });
  wpp.etat.mode = 'QR';
  autre.kaldo.synchroniser({ depuis: DEBUT - 10 });
  autre.kaldo.synchroniser({ depuis: null });
  autre.kaldo.synchroniser({ depuis: DEBUT - 5 });
  autre.rendrePret();
  await autre.horloge.avancer(3000);
  assert.deepEqual(syncs(autre).map((e) => e.source), ['initial'], 'read by the 3 s re-evaluation');
});

test('an instruction given during a read runs after it', async () => {
  const wpp = fauxWpp();
  wpp.chats = magasin(1, 2);
  const liste = differe();
  wpp.chat.list = () => liste.promesse;
  const page = charger({ wpp });
  page.kaldo.synchroniser({ depuis: null });
  page.kaldo.synchroniser({ depuis: DEBUT - 10 });
  page.kaldo.synchroniser({ depuis: DEBUT - 20 });
  await page.horloge.vider();
  wpp.chat.list = () => Promise.resolve(wpp.chats);
  liste.resoudre(wpp.chats);
  await page.horloge.avancer(1000);
  assert.deepEqual(syncs(page).map((e) => e.source), ['initial', 'reprise']);
  assert.equal(items(page).filter((i) => i.id === 'false_33600000000@c.us_M0x0').length, 2);
});

test('a failing read is logged and frees the next instruction', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  wpp.chat.list = () => Promise.reject(new Error('store fermé'));
  page.kaldo.synchroniser({});
  await page.horloge.avancer(100);
  assert.ok(page.journal.includes('KALDO WA: synchronisation interrompue store fermé'));
  wpp.chats = magasin(1, 1);
  wpp.chat.list = () => Promise.resolve(wpp.chats);
  page.kaldo.synchroniser({});
  await page.horloge.avancer(100);
  assert.equal(items(page).length, 2);
});

test('a store read announces its chats again, so live capture skips them but not the others', async () => {
  const wpp = fauxWpp();
  wpp.chats = magasin(1, 1);
  const page = charger({ wpp });
  page.declencher('chat.new_message', message({ chat: '33600000000@c.us', id: 'L1' }));
  await page.horloge.avancer(300);
  page.oublier();
  page.kaldo.synchroniser({});
  await page.horloge.avancer(300);
  page.oublier();
  page.declencher('chat.new_message', message({ chat: '33600000000@c.us', id: 'L2' }));
  page.declencher('chat.new_message', message({ chat: '33677777777@c.us', id: 'L3' }));
  await page.horloge.avancer(300);
  assert.deepEqual(items(page).map((i) => i.type), ['message', 'discussion', 'message']);
});

test('shared-inbox texts are cut to 4000 units on a code-point boundary', async () => {
  const page = charger();
  page.declencher('chat.new_message', message({ id: 'A', body: 'x'.repeat(3999) + '👍🏽' }));
  page.declencher('chat.new_message', message({ id: 'B', type: 'document', caption: '€'.repeat(4100) }));
  await page.horloge.avancer(300);
  const textes = items(page).filter((i) => i.type === 'message').map((i) => i.texte);
  assert.deepEqual(textes, ['x'.repeat(3999), '€'.repeat(4000)]);
});
