// The gateway's host behind a slow line (a throttling proxy, shared by the
// link and the uploads): a photo of 1.5 MB at 64 kbit/s, some three minutes
// on the line, reaches the gateway once with its bytes while orders stream
// in; the link keeps its one connection and every order is sent once and
// reported once.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { passerelle_repetitive, poste_appaire_ecrire } from './bureau-passerelle.mjs';
import { chaque_ordre_envoye_une_fois, ordre, reglages_rapides_ecrire } from './whatsapp-hors-ligne.mjs';
import { page_wa } from './whatsapp-station.mjs';

// A medium's bytes, the same on the page and at the gateway.
export function octets_media(taille, graine) {
  const b = Buffer.alloc(taille);
  for (let i = 0; i < taille; i++) b[i] = (i * 7 + (i >> 9) + graine) & 255;
  return b;
}
export const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// The stand-in page's chat holding the media: { cle: { type, taille, graine } }.
function page_medias(medias) {
  return `<script>
(function () {
  var W = window.WPP;
  if (!W) return;
  var chat = '33611111111@c.us';
  var medias = ${JSON.stringify(medias)};
  var msgs = Object.keys(medias).map(function (cle, n) {
    var m = medias[cle];
    return { id: { _serialized: 'false_' + chat + '_' + cle, remote: chat, fromMe: false }, t: 1700000000 + n,
             type: m.type, mimetype: 'application/octet-stream', size: m.taille };
  });
  W.chat.list = async function () {
    return [{ id: { _serialized: chat, server: 'c.us', user: '33611111111' }, name: 'Léa', t: 1700000100,
              msgs: { models: msgs } }];
  };
  W.chat.downloadMedia = async function (id) {
    var m = medias[String(id).split('_').pop()];
    var o = new Uint8Array(m.taille);
    for (var i = 0; i < o.length; i++) o[i] = (i * 7 + (i >> 9) + m.graine) & 255;
    return new Blob([o], { type: 'application/octet-stream' });
  };
})();
</script>`;
}

// The throttling proxy in front of the test server's port 443, at `debit`
// bit/s each way; resolves with { port, arreter }.
export async function ligne_lente(t, debit) {
  const proc = spawn(process.env.KALDO_PROXY_LENT, ['443', String(debit)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let sortie = '';
  proc.stdout.on('data', (m) => { sortie += m; });
  const port = await t.attendre(() => /^PORT (\d+)$/m.exec(sortie)?.[1], 10000, 'le port du proxy');
  return { port, journal: () => sortie, arreter: () => proc.kill() };
}

// A paired desk whose gateway is behind `ligne`, WhatsApp on with `medias` in
// its chat, one send every 5 s; once connected, WhatsApp ready:
// { g, p, televersements, echecs } (by requestId: the PUTs' bodies, the
// failure reports' codes and when they came).
export async function station_ligne_lente(t, ligne, medias) {
  const donnees = poste_appaire_ecrire();
  const fichier = path.join(donnees, 'bureau.json');
  const identite = JSON.parse(fs.readFileSync(fichier, 'utf8'));
  identite.u = `https://passerelle.tolvane.test:${ligne.port}`;
  fs.writeFileSync(fichier, JSON.stringify(identite));
  reglages_rapides_ecrire();
  // An upload may take longer than node's 300 s for a whole request.
  t.serveur.https.requestTimeout = 0;
  const g = passerelle_repetitive(t);
  const televersements = {}, echecs = {};
  for (const cle of Object.keys(medias)) {
    t.serveur.page('passerelle.tolvane.test', `/device/media/${cle}`, (req, res, corps) => {
      (televersements[cle] ??= []).push({ methode: req.method, jeton: req.headers['x-device-token'], corps });
      res.writeHead(200).end();
    });
    t.serveur.page('passerelle.tolvane.test', `/device/media/${cle}/echec`, (req, res, corps) => {
      (echecs[cle] ??= []).push({ erreur: JSON.parse(corps.toString('utf8')).erreur, quand: Date.now() });
      res.writeHead(200).end();
    });
  }
  t.serveur.page('web.whatsapp.com', '/', (req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      .end(page_wa(1) + page_medias(medias));
  });
  // The gateway's host, configured as the product takes it, with the proxy's port.
  const p = t.lancer([], { KALDO_WHATSAPP: '1', KALDO_PASSERELLE_HOTE: `passerelle.tolvane.test:${ligne.port}` });
  try {
    await t.attendre(() => g.pret(), 60000, 'le poste connecté, WhatsApp prêt');
  } catch (e) {
    g.fermer();
    throw e;
  }
  return { g, p, televersements, echecs };
}

// Sends `prefixe` orders, one every `ms`, until `fini()` (the medium's
// upload or its failure report); resolves with their texts.
export async function ordres_pendant(t, g, prefixe, ms, fini, borne_ms) {
  const textes = [];
  const depuis = Date.now();
  for (let n = 1; !fini(); n++) {
    t.verifier(Date.now() - depuis < t.borne(borne_ms), `attendu en ${t.borne(borne_ms)} ms : la fin du téléversement`);
    const o = ordre(prefixe, n);
    textes.push(o.content);
    g.envoyer(o);
    await t.pause(ms);
  }
  return textes;
}

// The medium `cle` reached the gateway once, whole, with the device token.
export function arrive_une_fois(t, televersements, cle, attendu) {
  const recus = televersements[cle] ?? [];
  t.verifier(recus.length === 1, `${cle} reçu ${recus.length} fois`);
  const r = recus[0];
  t.verifier(r.methode === 'PUT' && r.jeton === 'jeton-e2e', `${cle} : ${r.methode} ${r.jeton}`);
  t.verifier(r.corps.length === attendu.length && sha256(r.corps) === sha256(attendu),
    `${cle} : ${r.corps.length} octets reçus sur ${attendu.length}`);
}

const PHOTO = { type: 'image', taille: 1500000, graine: 3 };

export default {
  description: 'passerelle derrière une ligne de 64 kbit/s : photo de 1,5 Mo reçue une fois, intacte, ordres servis',
  async executer(t) {
    const ligne = await ligne_lente(t, 64000);
    let g = null;
    try {
      const s = await station_ligne_lente(t, ligne, { PHOTO });
      g = s.g;
      const debut = Date.now();
      g.socket.emit('wa.media.request', { requestId: 'PHOTO', id: 'false_33611111111@c.us_PHOTO' });
      // Some 190 s on the line; an order every 10 s meanwhile.
      const textes = await ordres_pendant(t, g, 'LL', 10000, () => s.televersements.PHOTO || s.echecs.PHOTO, 400000);
      const duree = (Date.now() - debut) / 1000;
      console.log(`e2e : photo téléversée (ou abandonnée) en ${duree.toFixed(0)} s, ${textes.length} ordres pendant`);
      // Carried at the line's pace, not cut at some total time.
      t.verifier(duree > 150, `photo reçue en ${duree} s : la ligne n'a pas été ralentie`);
      arrive_une_fois(t, s.televersements, 'PHOTO', octets_media(PHOTO.taille, PHOTO.graine));
      await chaque_ordre_envoye_une_fois(t, g, textes, 120000);
      t.verifier(g.connexions === 1, `${g.connexions} connexions à la passerelle`);
      const lignes = s.p.lignes();
      t.verifier(!lignes.some((l) => l.startsWith('Bureau : média') || l.startsWith('Bureau : échec de média')
        || l.startsWith('Bureau : connexion perdue')), `lignes : ${lignes.join(' | ')}`);
      t.verifier(!s.echecs.PHOTO, `échec signalé : ${JSON.stringify(s.echecs)}`);
    } finally {
      g?.fermer();
      ligne.arreter();
    }
  },
};
