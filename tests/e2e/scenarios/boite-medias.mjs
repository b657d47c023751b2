// A paired desk against the test gateway, with a stand-in WhatsApp page that
// holds two chats and a photo: "wa.sync.request" brings the conversations in
// acknowledged "wa.lot" batches, and "wa.media.request" ends with the photo's
// bytes, equal to the page's, uploaded with the device token.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Server } from 'socket.io';
import { poste_appaire_ecrire } from './bureau-passerelle.mjs';
import { page_wa } from './whatsapp-station.mjs';

const TAILLE_PHOTO = 500000;

// The chats and the photo, added to the stand-in page's WPP.
const CONVERSATIONS = `<script>
(function () {
  var W = window.WPP;
  if (!W) return;
  var t = Math.floor(Date.now() / 1000) - 3600;
  function msg(chat, cle, de_moi, dt, extra) {
    var m = { id: { _serialized: (de_moi ? 'true_' : 'false_') + chat + '_' + cle, remote: chat, fromMe: de_moi },
              t: t + dt, type: 'chat', body: 'message ' + cle };
    for (var k in extra) m[k] = extra[k];
    return m;
  }
  var lea = '33611111111@c.us', marc = '33622222222@c.us';
  var chats = [
    { id: { _serialized: lea, server: 'c.us', user: '33611111111' }, name: 'Léa', t: t + 30,
      msgs: { models: [msg(lea, 'L1', false, 10), msg(lea, 'L2', true, 20),
                       msg(lea, 'PHOTO1', false, 30, { type: 'image', body: undefined, caption: 'la vitrine',
                         mimetype: 'image/png', filename: 'vitrine été.png', size: ${TAILLE_PHOTO} })] } },
    { id: { _serialized: marc, server: 'c.us', user: '33622222222' }, name: 'Marc', t: t + 5,
      msgs: { models: [msg(marc, 'M1', false, 5)] } },
  ];
  var octets = new Uint8Array(${TAILLE_PHOTO});
  for (var i = 0; i < octets.length; i++) octets[i] = (i * 7 + (i >> 9)) & 255;
  W.chat.list = async function () { return chats; };
  W.chat.downloadMedia = async function () { return new Blob([octets], { type: 'image/png' }); };
})();
</script>`;

function octets_photo() {
  const b = Buffer.alloc(TAILLE_PHOTO);
  for (let i = 0; i < b.length; i++) b[i] = (i * 7 + (i >> 9)) & 255;
  return b;
}

export default {
  description: 'poste appairé : boîte partagée en lots acquittés, média téléversé à l’identique',
  async executer(t) {
    const donnees = poste_appaire_ecrire();

    const lots = [];
    let demande = false;
    let televerse = null;
    const io = new Server(t.serveur.https);
    io.on('connection', (socket) => {
      socket.onAny((nom, ...args) => {
        const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        if (nom === 'wa.lot') lots.push(args[0]);
        if (ack) ack(nom === 'wa.lot' ? { ok: true, seq: args[0].seq } : { ok: true });
        if (nom === 'device.state' && args[0].whatsappReady && !demande) {
          demande = true;
          socket.emit('wa.sync.request', {});
        }
      });
    });
    t.serveur.page('passerelle.tolvane.test', '/device/media/med-1', (req, res, corps) => {
      televerse = { methode: req.method, jeton: req.headers['x-device-token'], type: req.headers['content-type'],
                    nom: req.headers['x-media-nom'], corps };
      res.writeHead(200).end();
    });
    t.serveur.page('web.whatsapp.com', '/', (req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
        .end(page_wa(1) + CONVERSATIONS);
    });
    const p = t.lancer([], { KALDO_WHATSAPP: '1' });
    try {
      await t.attendre(() => lots.length > 0, 40000, 'le premier lot de la boîte partagée');
      const items = lots.flatMap((l) => l.items);
      t.verifier(lots[0].seq === 1, `numéro du premier lot : ${JSON.stringify(lots[0])}`);
      const ids = items.filter((i) => i.type === 'message').map((i) => i.id).sort();
      t.verifier(JSON.stringify(ids) === JSON.stringify(['false_33611111111@c.us_L1', 'false_33611111111@c.us_PHOTO1',
        'false_33622222222@c.us_M1', 'true_33611111111@c.us_L2']), `messages : ${JSON.stringify(items)}`);
      t.verifier(items.some((i) => i.type === 'discussion' && i.chatId === '33611111111@c.us'),
        `discussions : ${JSON.stringify(items)}`);
      const curseur = path.join(donnees, 'wa-sync.json');
      await t.attendre(() => fs.existsSync(curseur) && fs.readFileSync(curseur, 'utf8').includes('PHOTO1'), 10000,
        'le curseur de la boîte partagée après l’accusé');

      const socket = [...io.sockets.sockets.values()][0];
      socket.emit('wa.media.request', { requestId: 'med-1', id: 'false_33611111111@c.us_PHOTO1' });
      await t.attendre(() => televerse !== null, 40000, 'le téléversement du média');
      const attendu = octets_photo();
      const somme = (b) => crypto.createHash('sha256').update(b).digest('hex');
      t.verifier(televerse.methode === 'PUT' && televerse.jeton === 'jeton-e2e' && televerse.type === 'image/png'
        && televerse.nom === 'vitrine%20%C3%A9t%C3%A9.png', `en-têtes : ${JSON.stringify({ ...televerse, corps: undefined })}`);
      t.verifier(televerse.corps.length === TAILLE_PHOTO && somme(televerse.corps) === somme(attendu),
        `octets reçus : ${televerse.corps.length}`);
      t.verifier(!p.lignes().some((l) => l.startsWith('Bureau : média') || l.startsWith('Bureau : échec de média')),
        `lignes : ${p.lignes().join(' | ')}`);
    } finally {
      io.close();
    }
  },
};
