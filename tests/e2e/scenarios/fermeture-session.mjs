// A log-out or a shutdown as the session does it: SIGTERM and SIGHUP together,
// SIGHUP a second after SIGTERM, SIGTERM twice, or the display going first
// (Xvfb killed, last since it ends the display for good). On a slow disk
// (every fsync 400 ms), a paired desk has just taken an order from the gateway
// whose registry is not on disk yet: the program ends through its exit, with
// code 0, one line saying why, and the order in its registry. And a log-out
// that comes as the page is asked to send, the page answering 1.5 s later:
// the gateway hears the order sent, and acknowledges it, before the program
// ends, well within the forced end.
import fs from 'node:fs';
import path from 'node:path';
import { Server } from 'socket.io';
import { poste_appaire_ecrire } from './bureau-passerelle.mjs';
import { page_wa, page_wa_servir } from './whatsapp-station.mjs';

const LENTEUR_MS = 400;

function xvfb() {
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      if (fs.readFileSync(`/proc/${e}/comm`, 'utf8').trim() === 'Xvfb') return Number(e);
    } catch { /* gone meanwhile */ }
  }
  return null;
}

// The stand-in page whose send answers `ms` after the call, which it reports
// as "appel-<n>" at once.
function page_lente_servir(t, n, ms) {
  const envoi = "return { id: 'true_' + chat + '_3EB0ESSAI', ack: 1 };";
  t.serveur.page('web.whatsapp.com', '/', (req, res) => {
    const html = page_wa(`lente-${n}`);
    t.verifier(html.includes(envoi), 'page de test : envoi introuvable');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      .end(html.replace(envoi, `rapporter('appel-${n}', true);
      await new Promise(function (ok) { setTimeout(ok, ${ms}); });
      ${envoi}`));
  });
}

const signal = (p, s) => p.proc.kill(s);
const cas = [
  { nom: 'SIGTERM et SIGHUP aussitôt', ligne: /^KALDO : sortie demandée par SIG(TERM|HUP)$/,
    finir: async (p) => { signal(p, 'SIGTERM'); signal(p, 'SIGHUP'); } },
  { nom: "SIGTERM et SIGHUP à l'appel de la page, qui répond 1,5 s après", ligne: /^KALDO : sortie demandée par SIG(TERM|HUP)$/,
    reponse_ms: 1500, finir: async (p) => { signal(p, 'SIGTERM'); signal(p, 'SIGHUP'); } },
  { nom: 'SIGHUP une seconde après SIGTERM', ligne: /^KALDO : sortie demandée par SIGTERM$/,
    finir: async (p, t) => { signal(p, 'SIGTERM'); await t.pause(1000); if (p.proc.exitCode === null) signal(p, 'SIGHUP'); } },
  { nom: 'SIGTERM deux fois', ligne: /^KALDO : sortie demandée par SIGTERM$/,
    finir: async (p) => { signal(p, 'SIGTERM'); signal(p, 'SIGTERM'); } },
  { nom: "l'affichage fermé", ligne: /^KALDO : sortie demandée par la fermeture de l'affichage$/,
    finir: async (p, t) => {
      const x = xvfb();
      t.verifier(x !== null, 'Xvfb introuvable');
      process.kill(x, 'SIGKILL');
    } },
];

export default {
  description: 'fin de session sur disque lent : signaux répétés ou affichage fermé, sortie ordinaire, ordre enregistré',
  async executer(t) {
    const lent = process.env.KALDO_FSYNC_LENT;
    t.verifier(lent && fs.existsSync(lent), `bibliothèque du disque lent introuvable : ${lent}`);
    const donnees = poste_appaire_ecrire();
    const registre = path.join(donnees, 'bureau-ordres.json');
    const dans_le_registre = (id) => fs.existsSync(registre) && fs.readFileSync(registre, 'utf8').includes(`"${id}"`);

    let pret = null;
    // The order reports the gateway heard: state and instant.
    const rapports = [];
    const io = new Server(t.serveur.https);
    io.on('connection', (socket) => {
      socket.onAny((nom, ...args) => {
        const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        if (nom === 'message.ack') rapports.push({ ...args[0], a: Date.now() });
        if (ack) ack({ ok: true });
        if (nom === 'device.state' && args[0].whatsappReady && pret) pret(socket);
      });
    });
    try {
      for (const [i, c] of cas.entries()) {
        const id = `E2E-FIN-${i}#1`;
        if (c.reponse_ms) page_lente_servir(t, i, c.reponse_ms);
        else page_wa_servir(t);
        const prise = new Promise((ok) => { pret = ok; });
        const p = t.lancer([], { KALDO_WHATSAPP: '1', LD_PRELOAD: lent, KALDO_FSYNC_LENT_MS: String(LENTEUR_MS) });
        const socket = await Promise.race([prise, t.pause(t.borne(60000)).then(() => null)]);
        t.verifier(socket, `${c.nom} : le poste n'est pas prêt`);
        pret = null;
        socket.emit('message.send', { attemptId: id, phoneNumber: '+33 6 12 34 56 78', content: 'Avant la fin' });
        if (c.reponse_ms) {
          await t.serveur.rapport(`appel-${i}`, 30000);
        } else {
          await t.pause(200);
          t.verifier(!dans_le_registre(id), `${c.nom} : l'ordre est déjà sur le disque, le disque n'est pas lent`);
        }
        const debut = Date.now();
        await c.finir(p, t);
        const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
        const a_la_fin = Date.now();
        const lignes = p.lignes();
        t.verifier(fin && fin.code === 0 && fin.signal === null,
          `${c.nom} : fin ${JSON.stringify(fin)} ; lignes ${lignes.join(' | ')}`);
        const sorties = lignes.filter((l) => l.startsWith('KALDO : sortie'));
        t.verifier(sorties.length === 1 && c.ligne.test(sorties[0]), `${c.nom} : lignes de sortie ${JSON.stringify(sorties)}`);
        t.verifier(dans_le_registre(id), `${c.nom} : l'ordre ${id} n'est pas dans le registre`);
        let entendu = '';
        if (c.reponse_ms) {
          const envoye = rapports.find((r) => r.attemptId === id && r.state === 'SENT');
          t.verifier(envoye && envoye.a <= a_la_fin,
            `${c.nom} : la passerelle n'a pas su l'ordre envoyé avant la fin : ${JSON.stringify(rapports)} ; lignes ${lignes.join(' | ')}`);
          t.verifier(!rapports.some((r) => r.attemptId === id && r.state !== 'SENT'), `${c.nom} : ${JSON.stringify(rapports)}`);
          const ordre = JSON.parse(fs.readFileSync(registre, 'utf8'))[id];
          t.verifier(ordre && ordre.etat === 'envoye' && ordre.ack_serveur === true, `${c.nom} : registre ${JSON.stringify(ordre)}`);
          t.verifier(!lignes.some((l) => l.startsWith('KALDO : sortie forcée')), `${c.nom} : sortie forcée en ${a_la_fin - debut} ms`);
          entendu = `, envoi entendu par la passerelle ${envoye.a - debut} ms après le signal`;
        }
        console.log(`${c.nom} : code 0 en ${a_la_fin - debut} ms, ordre enregistré${entendu}`);
        await p.arreter();
      }
    } finally {
      io.close();
    }
  },
};
