// WhatsApp page script: envoyer (checks, existence check, send, outcomes,
// time-outs) and deconnecter.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { charger, enJson, fauxWpp, jamais, differe, erreurWa, verifierConformite } from './wa/harnais.mjs';

afterEach(verifierConformite);

const reponses = (page) => page.evenements().filter((e) => e.type === 'accuse' || e.type === 'echec');
const appelsWa = (page, nom) => page.wpp.appels.filter((a) => a[0] === nom);

async function envoyer(page, cmd) {
  page.oublier();
  page.kaldo.envoyer(cmd);
  await page.horloge.vider();
  return reponses(page);
}

test('checks made before any WA-JS call', async () => {
  const cas = [
    // [name, command, expected answers]
    ['no command', undefined, []],
    ['no id', { to: '33612345678', texte: 'x' }, []],
    ['empty id', { id: '', to: '33612345678', texte: 'x' }, []],
    ['7 digits', { id: 'a', to: '+33 6 12 34', texte: 'x' }, [{ type: 'echec', id: 'a', code: 'numero_invalide', detail: null }]],
    ['16 digits', { id: 'a', to: '1234567890123456', texte: 'x' }, [{ type: 'echec', id: 'a', code: 'numero_invalide', detail: null }]],
    ['no number', { id: 'a', texte: 'x' }, [{ type: 'echec', id: 'a', code: 'numero_invalide', detail: null }]],
    ['empty text, no file', { id: 'a', to: '33612345678', texte: '', fichier: null }, [{ type: 'echec', id: 'a', code: 'texte_invalide', detail: 'message vide' }]],
    ['text not a string, file without data', { id: 'a', to: '33612345678', texte: 12, fichier: { nom: 'x.pdf', base64: '' } },
      [{ type: 'echec', id: 'a', code: 'texte_invalide', detail: 'message vide' }]],
  ];
  const page = charger();
  for (const [nom, cmd, attendu] of cas) {
    assert.deepEqual(await envoyer(page, cmd), attendu, nom);
  }
  assert.deepEqual(page.wpp.appels, [], 'WA-JS never called');

  page.wpp.etat.mode = 'QR';
  assert.deepEqual(await envoyer(page, { id: 'q', to: '33612345678', texte: 'x' }),
    [{ type: 'echec', id: 'q', code: 'pas_pret', detail: 'état qr' }]);
});

test('a text send: number digits, options, accuse with the WhatsApp id in either form', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  assert.deepEqual(await envoyer(page, { id: 'e1', to: '+33 6 12 34 56 78', texte: '  ', fichier: null }),
    [{ type: 'accuse', id: 'e1', wa_id: 'true_33612345678@c.us_3EB0', ack: 1 }], 'whitespace-only text is sent');
  assert.deepEqual(appelsWa(page, 'queryExists'), [['queryExists', '33612345678@c.us']]);
  const [, chat, texte, options] = appelsWa(page, 'sendTextMessage')[0];
  assert.equal(chat, '33612345678@c.us');
  assert.equal(texte, '  ');
  assert.deepEqual(enJson(options), { createChat: true, linkPreview: false, markIsRead: false, detectMentioned: false, waitForAck: true });

  wpp.envoi = () => Promise.resolve({ id: { _serialized: 'true_33612345678@c.us_OBJ' }, ack: 2 });
  assert.deepEqual(await envoyer(page, { id: 'e2', to: '33612345678', texte: 'x' }),
    [{ type: 'accuse', id: 'e2', wa_id: 'true_33612345678@c.us_OBJ', ack: 2 }]);
  wpp.envoi = () => Promise.resolve({ ack: 3 });
  assert.deepEqual(await envoyer(page, { id: 'e3', to: '33612345678', texte: 'x' }),
    [{ type: 'accuse', id: 'e3', wa_id: '', ack: 3 }]);
});

test('outcomes by acknowledgement level and by failure', async () => {
  const cas = [
    ['ack 0', () => Promise.resolve({ id: 'w', ack: 0 }), 'incertain', "pas d'accusé serveur (ack 0)"],
    ['ack missing', () => Promise.resolve({ id: 'w' }), 'incertain', "pas d'accusé serveur (ack 0)"],
    ['ack -1', () => Promise.resolve({ id: 'w', ack: -1 }), 'erreur_wa', 'ack -1'],
    ['rejected with a message', () => Promise.reject(new Error('chat introuvable')), 'erreur_wa', 'chat introuvable'],
    ['rejected with a code only', () => Promise.reject({ code: 'not_found' }), 'erreur_wa', 'not_found'],
    ['rejected with a bare value', () => Promise.reject('hors service'), 'erreur_wa', 'hors service'],
    ['throws at once', () => { throw new TypeError('sendTextMessage is not a function'); }, 'erreur_wa', 'sendTextMessage is not a function'],
  ];
  const wpp = fauxWpp();
  const page = charger({ wpp });
  for (const [nom, envoi, code, detail] of cas) {
    wpp.envoi = envoi;
    assert.deepEqual(await envoyer(page, { id: nom, to: '33612345678', texte: 'x' }),
      [{ type: 'echec', id: nom, code, detail }], nom);
  }
});

test('a number found on the second query is sent; two empty answers give pas_whatsapp after 2.5 s', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  wpp.reponsesExistence = [null, { wid: { _serialized: '33612345678@c.us' } }];
  page.kaldo.envoyer({ id: 'a', to: '33612345678', texte: 'x' });
  await page.horloge.avancer(2499);
  assert.equal(appelsWa(page, 'queryExists').length, 1);
  assert.deepEqual(reponses(page), []);
  await page.horloge.avancer(1);
  assert.equal(appelsWa(page, 'queryExists').length, 2);
  assert.deepEqual(reponses(page), [{ type: 'accuse', id: 'a', wa_id: 'true_33612345678@c.us_3EB0', ack: 1 }]);

  page.oublier();
  wpp.reponsesExistence = [{ biz: false }];
  page.kaldo.envoyer({ id: 'b', to: '33600000000', texte: 'x' });
  await page.horloge.avancer(2500);
  assert.deepEqual(reponses(page), [{ type: 'echec', id: 'b', code: 'pas_whatsapp', detail: null }]);
  assert.equal(appelsWa(page, 'sendTextMessage').length, 1, 'nothing sent to an unknown number');
});

test('time-outs give incertain with the operation label', async () => {
  const cas = [
    // [name, set-up, command, wait before the answer (ms), label]
    ['text send', (w) => { w.envoi = jamais; }, { texte: 'x' }, 60000, 'sendTextMessage'],
    ['file send', (w) => { w.envoi = jamais; }, { texte: '', fichier: { nom: 'a.pdf', mimetype: 'application/pdf', base64: 'JVBERg==' } }, 120000, 'sendFileMessage'],
    ['existence check', (w) => { w.reponsesExistence = jamais; }, { texte: 'x' }, 20000, 'queryExists'],
  ];
  for (const [nom, preparer, cmd, ms, etiquette] of cas) {
    const wpp = fauxWpp();
    preparer(wpp);
    const page = charger({ wpp });
    page.kaldo.envoyer({ id: nom, to: '33612345678', ...cmd });
    await page.horloge.avancer(ms - 1);
    assert.deepEqual(reponses(page), [], nom);
    await page.horloge.avancer(1);
    assert.deepEqual(reponses(page), [{ type: 'echec', id: nom, code: 'incertain', detail: 'delai:' + etiquette }], nom);
  }
});

test('a late answer after the host gave up is still emitted, once', async () => {
  const wpp = fauxWpp();
  const tard = differe();
  wpp.envoi = () => tard.promesse;
  const page = charger({ wpp });
  page.kaldo.envoyer({ id: 'a', to: '33612345678', texte: 'x' });
  await page.horloge.avancer(30000);
  tard.resoudre({ id: 'w', ack: 1 });
  await page.horloge.avancer(60000);
  assert.deepEqual(reponses(page), [{ type: 'accuse', id: 'a', wa_id: 'w', ack: 1 }]);
});

test('a file send: data address and options', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  assert.equal((await envoyer(page, { id: 'f', to: '33612345678', texte: 'Votre facture',
    fichier: { nom: 'facture.pdf', mimetype: 'application/pdf', base64: 'JVBERi0=' } }))[0].type, 'accuse');
  const [, chat, contenu, options] = appelsWa(page, 'sendFileMessage')[0];
  assert.equal(chat, '33612345678@c.us');
  assert.equal(contenu, 'data:application/pdf;base64,JVBERi0=');
  assert.deepEqual(enJson(options), { createChat: true, linkPreview: false, markIsRead: false, detectMentioned: false,
    waitForAck: true, type: 'auto-detect', filename: 'facture.pdf', mimetype: 'application/pdf', caption: 'Votre facture' });

  await envoyer(page, { id: 'g', to: '33612345678', texte: '', fichier: { base64: 'AAAA' } });
  const [, , contenu2, options2] = appelsWa(page, 'sendFileMessage')[1];
  assert.equal(contenu2, 'data:application/octet-stream;base64,AAAA');
  assert.equal('caption' in options2, false);
  assert.equal('filename' in options2, false);
});

test('error texts are cut to 300 units without splitting an emoji', async () => {
  const wpp = fauxWpp();
  const page = charger({ wpp });
  const long = 'a'.repeat(299) + '😀' + 'b'.repeat(50);
  wpp.envoi = () => Promise.reject(new Error(long));
  const [e] = await envoyer(page, { id: 'a', to: '33612345678', texte: 'x' });
  assert.equal(e.detail, 'a'.repeat(299));
  wpp.envoi = () => Promise.reject(new Error('c'.repeat(400)));
  const [f] = await envoyer(page, { id: 'b', to: '33612345678', texte: 'x' });
  assert.equal(f.detail, 'c'.repeat(300));
});

test('deconnecter: one answer per logout, whatever WA-JS does', async () => {
  const cas = [
    // [name, set-up, wait (ms), expected ok, expected detail]
    ['logout done', () => {}, 0, true, null],
    ['logout answers false', (w) => { w.deconnexion = () => Promise.resolve(false); }, 0, false, 'logout_refuse'],
    ['logout answers undefined', (w) => { w.deconnexion = () => Promise.resolve(undefined); }, 0, true, null],
    ['logout fails', (w) => { w.deconnexion = () => Promise.reject(erreurWa('not_logged')); }, 0, false, 'not_logged'],
    ['logout hangs', (w) => { w.deconnexion = jamais; }, 8000, false, 'delai:logout'],
    ['no logout function', (w) => { delete w.conn.logout; }, 0, false, 'wajs_absent'],
  ];
  for (const [nom, preparer, ms, ok, detail] of cas) {
    const wpp = fauxWpp();
    preparer(wpp);
    const page = charger({ wpp });
    page.kaldo.deconnecter();
    await page.horloge.avancer(ms);
    assert.deepEqual(page.evenements('fin_deconnexion'), [{ type: 'fin_deconnexion', ok, detail }], nom);
  }
  const sansWpp = charger({ wpp: null });
  sansWpp.kaldo.deconnecter();
  await sansWpp.horloge.vider();
  assert.deepEqual(sansWpp.evenements('fin_deconnexion'), [{ type: 'fin_deconnexion', ok: false, detail: 'wajs_absent' }]);
});

test('two deconnecter calls in a row give one fin_deconnexion; a later one runs again', async () => {
  const wpp = fauxWpp();
  const fin = differe();
  wpp.deconnexion = () => fin.promesse;
  const page = charger({ wpp });
  page.kaldo.deconnecter();
  page.kaldo.deconnecter();
  await page.horloge.avancer(1000);
  fin.resoudre(true);
  await page.horloge.vider();
  assert.equal(page.evenements('fin_deconnexion').length, 1);
  assert.equal(appelsWa(page, 'logout').length, 1);
  wpp.deconnexion = null;
  page.kaldo.deconnecter();
  await page.horloge.vider();
  assert.equal(page.evenements('fin_deconnexion').length, 2);
});
