// WhatsApp page script: media download `telecharger`, in Base64 chunks.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { charger, fauxWpp, message, discussion, jamais, differe, erreurWa, verifierConformite } from './wa/harnais.mjs';

afterEach(verifierConformite);

const CHAT = '33612345678@c.us';
const CLE = `false_${CHAT}_MEDIA`;
const medias = (page) => page.evenements().filter((e) => e.type.startsWith('media_'));
const echecs = (page) => page.evenements('media_echec');

function stationAvecMedia(octets, { type = 'image', ...champs } = {}) {
  const wpp = fauxWpp();
  const msg = message({ id: 'MEDIA', type, size: octets ? octets.length : undefined, ...champs });
  wpp.chats = [discussion(CHAT, { msgs: [message({ id: 'AUTRE' }), msg] }), discussion('120363025@g.us', {})];
  if (octets) wpp.telechargement = () => Promise.resolve(new Blob([octets], { type: champs.typeBlob || '' }));
  return wpp;
}

async function telecharger(page, consigne) {
  page.kaldo.telecharger(consigne);
  await page.horloge.avancer(0);
}

test('chunks of 196608 bytes decode back to the media; only the last may end with "="', async () => {
  for (const taille of [1, 196608, 196609, 500000]) {
    const octets = randomBytes(taille);
    const page = charger({ wpp: stationAvecMedia(octets, { mimetype: 'image/jpeg', filename: 'photo.jpg' }) });
    await telecharger(page, { requestId: 'r' + taille, id: CLE });
    const ev = medias(page);
    const morceaux = ev.filter((e) => e.type === 'media_morceau');
    const attendus = Math.ceil(taille / 196608);
    assert.deepEqual(ev[0], { type: 'media_debut', request_id: 'r' + taille, mime: 'image/jpeg', nom: 'photo.jpg', taille });
    assert.deepEqual(morceaux.map((m) => m.index), [...Array(attendus).keys()], `${taille}`);
    assert.deepEqual(ev.at(-1), { type: 'media_fin', request_id: 'r' + taille });
    assert.equal(ev.length, attendus + 2);
    for (const m of morceaux.slice(0, -1)) assert.equal(m.base64.length, 262144);
    assert.ok(morceaux.slice(0, -1).every((m) => !m.base64.endsWith('=')));
    const relu = Buffer.concat(morceaux.map((m) => Buffer.from(m.base64, 'base64')));
    assert.ok(relu.equals(octets), `${taille} bytes decode back`);
    if (taille === 196608) assert.ok(!morceaux[0].base64.endsWith('='));
    if (taille === 196609) assert.equal(Buffer.from(morceaux[1].base64, 'base64').length, 1);
    assert.deepEqual(page.wpp.appels.filter((a) => a[0] === 'downloadMedia'), [['downloadMedia', CLE]]);
  }
});

test('MIME type and name: download type, else message type, else octet-stream', async () => {
  const cas = [
    [{ typeBlob: 'image/png', mimetype: 'image/jpeg' }, 'image/png', null],
    [{ mimetype: 'audio/ogg', filename: '' }, 'audio/ogg', null],
    [{ type: 'document', filename: 'devis.pdf' }, 'application/octet-stream', 'devis.pdf'],
  ];
  for (const [champs, mime, nom] of cas) {
    const page = charger({ wpp: stationAvecMedia(Buffer.from('abc'), champs) });
    await telecharger(page, { requestId: 'r', id: CLE });
    assert.deepEqual(medias(page)[0], { type: 'media_debut', request_id: 'r', mime, nom, taille: 3 });
  }
});

test('failures, each answered by one media_echec', async () => {
  const grand = { size: 16777217, slice() { return new Blob(['x']); }, type: '' };
  const cas = [
    // [name, set-up of the station, instruction, wait (ms), erreur, detail, downloaded]
    ['not ready', (w) => { w.etat.mode = 'QR'; }, {}, 0, 'telechargement', 'pas_pret', false],
    ['no downloadMedia', (w) => { delete w.chat.downloadMedia; }, {}, 0, 'telechargement', 'pas_pret', false],
    ['unknown key', () => {}, { id: `false_${CHAT}_INCONNU` }, 0, 'introuvable', null, false],
    ['not a message key', () => {}, { id: 'n_importe_quoi' }, 0, 'introuvable', null, false],
    ['group message', () => {}, { id: 'false_120363025@g.us_MEDIA' }, 0, 'introuvable', null, false],
    ['no key', () => {}, { id: undefined }, 0, 'introuvable', null, false],
    ['text message', (w) => { w.chats[0].msgs.getModelsArray()[1].type = 'chat'; }, {}, 0, 'type_non_pris_en_charge', 'chat', false],
    ['announced at 20 MB', (w) => { w.chats[0].msgs.getModelsArray()[1].size = 20000000; }, {}, 0, 'trop_gros', null, false],
    ['no media', (w) => { w.telechargement = () => Promise.reject(erreurWa('message_not_contains_media', 'Message not contains media')); }, {}, 0, 'type_non_pris_en_charge', 'message_not_contains_media', true],
    ['media gone', (w) => { w.telechargement = () => Promise.reject(erreurWa('media_not_found')); }, {}, 0, 'introuvable', 'media_not_found', true],
    ['message gone', (w) => { w.telechargement = () => Promise.reject(erreurWa('msg_not_found')); }, {}, 0, 'introuvable', 'msg_not_found', true],
    ['other failure', (w) => { w.telechargement = () => Promise.reject(new Error('réseau coupé')); }, {}, 0, 'telechargement', 'réseau coupé', true],
    ['download hangs', (w) => { w.telechargement = jamais; }, {}, 90000, 'telechargement', 'delai:downloadMedia', true],
    ['not a blob', (w) => { w.telechargement = () => Promise.resolve({ size: 3 }); }, {}, 0, 'telechargement', 'blob_invalide', true],
    ['downloaded above 16 MiB, size not announced', (w) => {
      w.chats[0].msgs.getModelsArray()[1].size = undefined;
      w.telechargement = () => Promise.resolve(grand);
    }, {}, 0, 'trop_gros', null, true],
    ['empty', (w) => { w.telechargement = () => Promise.resolve(new Blob([])); }, {}, 0, 'telechargement', 'vide', true],
  ];
  for (const [nom, preparer, consigne, ms, erreur, detail, telecharge] of cas) {
    const wpp = stationAvecMedia(Buffer.from('abc'));
    preparer(wpp);
    const page = charger({ wpp });
    page.kaldo.telecharger({ requestId: 'r', id: CLE, ...consigne });
    await page.horloge.avancer(ms);
    assert.deepEqual(medias(page), [{ type: 'media_echec', request_id: 'r', erreur, detail }], nom);
    assert.equal(wpp.appels.some((a) => a[0] === 'downloadMedia'), telecharge, nom);
  }
  const page = charger({ wpp: stationAvecMedia(Buffer.from('abc')) });
  await telecharger(page, { id: CLE });
  await telecharger(page, { requestId: '', id: CLE });
  assert.deepEqual(medias(page), [], 'no request id, no event');
});

test('each media event waits for the host; a second request meanwhile is busy', async () => {
  const octets = randomBytes(196609);
  const wpp = stationAvecMedia(octets);
  const page = charger({ wpp });
  const attentes = [];
  const invoke = page.pont.invoke;
  page.pont.invoke = (nom, args) => {
    const r = invoke(nom, args);
    if (args.payload.type === 'media_echec') return r;
    const d = differe();
    attentes.push(d);
    return d.promesse;
  };
  page.kaldo.telecharger({ requestId: 'r1', id: CLE });
  await page.horloge.vider();
  assert.deepEqual(medias(page).map((e) => e.type), ['media_debut']);
  await telecharger(page, { requestId: 'r2', id: CLE });
  assert.deepEqual(echecs(page), [{ type: 'media_echec', request_id: 'r2', erreur: 'telechargement', detail: 'occupe' }]);
  attentes.shift().resoudre(null);
  await page.horloge.vider();
  assert.deepEqual(medias(page).filter((e) => e.request_id === 'r1').map((e) => e.type), ['media_debut', 'media_morceau']);
  attentes.shift().resoudre(null);
  await page.horloge.vider();
  attentes.shift().resoudre(null);
  await page.horloge.vider();
  attentes.shift().resoudre(null);
  await page.horloge.vider();
  assert.deepEqual(medias(page).filter((e) => e.request_id === 'r1').map((e) => e.type),
    ['media_debut', 'media_morceau', 'media_morceau', 'media_fin']);
  assert.equal(echecs(page).length, 1, 'the first transfer went on');
});

test('a refused media event aborts the transfer and frees the next one', async () => {
  const octets = randomBytes(400000);
  const wpp = stationAvecMedia(octets);
  const page = charger({ wpp });
  page.pont.refus = (p) => (p.type === 'media_morceau' && p.index === 1 ? 'événement invalide' : undefined);
  await telecharger(page, { requestId: 'r1', id: CLE });
  assert.deepEqual(medias(page).map((e) => e.type + (e.index !== undefined ? e.index : '')),
    ['media_debut', 'media_morceau0', 'media_morceau1', 'media_echec']);
  assert.deepEqual(echecs(page), [{ type: 'media_echec', request_id: 'r1', erreur: 'telechargement', detail: 'événement invalide' }]);

  page.pont.refus = null;
  page.oublier();
  await telecharger(page, { requestId: 'r2', id: CLE });
  assert.equal(medias(page).at(-1).type, 'media_fin');
});

test('a page without the internal bridge uses the global page interface', async () => {
  const wpp = stationAvecMedia(Buffer.from('abc'));
  const page = charger({ wpp, pont: null });
  const appels = [];
  page.fenetre.__KALDO__ = { core: { invoke: (nom, args) => { appels.push([nom, args.payload.type]); return Promise.resolve(); } } };
  await telecharger(page, { requestId: 'r', id: CLE });
  assert.deepEqual(appels, [['wa_evenement', 'media_debut'], ['wa_evenement', 'media_morceau'], ['wa_evenement', 'media_fin']]);
});
