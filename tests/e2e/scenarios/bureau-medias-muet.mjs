// The gateway's host behind a line of 1 Mbit/s (a throttling proxy, shared
// by the link and the uploads): a video of 16 MiB, some 135 s on the line,
// reaches the gateway once with its bytes while orders stream in; then a
// gateway that takes an upload and reads nothing of it, nor answers: the
// upload is given up after 30 s without moving, twice, with its line and its
// report, and the next medium goes. The link keeps its one connection and
// every order is sent once and reported once.
import { arrive_une_fois, ligne_lente, octets_media, ordres_pendant, station_ligne_lente } from './bureau-medias-ligne-lente.mjs';
import { chaque_ordre_envoye_une_fois } from './whatsapp-hors-ligne.mjs';

const VIDEO = { type: 'video', taille: 16 << 20, graine: 5 };
const SOURD = { type: 'document', taille: 2000000, graine: 7 };
const APRES = { type: 'image', taille: 100000, graine: 11 };

export default {
  description: 'passerelle derrière une ligne de 1 Mbit/s : vidéo de 16 Mio reçue une fois ; téléversement sans lecteur abandonné, le suivant passe',
  async executer(t) {
    const ligne = await ligne_lente(t, 1000000);
    let g = null;
    try {
      const s = await station_ligne_lente(t, ligne, { VIDEO, SOURD, APRES });
      g = s.g;
      // The deaf endpoint: the request is taken, nothing of its body read,
      // never answered (ahead of the test server, which reads every body).
      const sourds = [];
      const https = t.serveur.https;
      const auparavant = https.listeners('request');
      https.removeAllListeners('request');
      https.on('request', (req, res) => {
        if (req.method === 'PUT' && req.url === '/device/media/SOURD') {
          sourds.push(Date.now());
          req.pause();
          return;
        }
        for (const l of auparavant) l.call(https, req, res);
      });

      const debut = Date.now();
      g.socket.emit('wa.media.request', { requestId: 'VIDEO', id: 'false_33611111111@c.us_VIDEO' });
      const textes = await ordres_pendant(t, g, 'GV', 10000, () => s.televersements.VIDEO || s.echecs.VIDEO, 300000);
      const duree = (Date.now() - debut) / 1000;
      console.log(`e2e : vidéo téléversée (ou abandonnée) en ${duree.toFixed(0)} s, ${textes.length} ordres pendant`);
      t.verifier(duree > 120, `vidéo reçue en ${duree} s : la ligne n'a pas été ralentie`);
      arrive_une_fois(t, s.televersements, 'VIDEO', octets_media(VIDEO.taille, VIDEO.graine));

      // The deaf gateway, then the next medium, asked at once.
      g.socket.emit('wa.media.request', { requestId: 'SOURD', id: 'false_33611111111@c.us_SOURD' });
      g.socket.emit('wa.media.request', { requestId: 'APRES', id: 'false_33611111111@c.us_APRES' });
      textes.push(...await ordres_pendant(t, g, 'GS', 10000, () => s.televersements.APRES || s.echecs.APRES, 200000));
      t.verifier(sourds.length === 2, `${sourds.length} tentatives sur la passerelle sourde`);
      const rapports = s.echecs.SOURD ?? [];
      t.verifier(JSON.stringify(rapports.map((r) => r.erreur)) === '["telechargement"]',
        `rapports : ${JSON.stringify(s.echecs)}`);
      // Each attempt is given up 30 s after the line stopped carrying it (the
      // buffers on its way take a few seconds to fill), the second 2 s after
      // the first; the report follows.
      const durees = [sourds[1] - sourds[0] - 2000, rapports[0].quand - sourds[1]];
      console.log(`e2e : tentatives sourdes abandonnées après ${durees.map((d) => (d / 1000).toFixed(1)).join(' s et ')} s`);
      for (const d of durees) t.verifier(d >= 30000 && d < 30000 + t.borne(10000), `tentative sourde : ${d} ms`);
      t.verifier(!s.televersements.SOURD, 'la passerelle sourde a reçu le média');
      arrive_une_fois(t, s.televersements, 'APRES', octets_media(APRES.taille, APRES.graine));

      await chaque_ordre_envoye_une_fois(t, g, textes, 120000);
      t.verifier(g.connexions === 1, `${g.connexions} connexions à la passerelle`);
      const lignes = s.p.lignes().filter((l) => l.startsWith('Bureau : média') || l.startsWith('Bureau : échec de média')
        || l.startsWith('Bureau : connexion perdue'));
      t.verifier(JSON.stringify(lignes) === JSON.stringify(['Bureau : média non envoyé (réseau (aucun progrès depuis 30 s))']),
        `lignes : ${lignes.join(' | ')}`);
    } finally {
      g?.fermer();
      ligne.arreter();
    }
  },
};
