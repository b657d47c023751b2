// A desk already paired starts against the test gateway (the real socket.io
// server behind passerelle.tolvane.test): it connects with its token, says
// its state, takes an order, sends it through the stand-in WhatsApp page and
// reports it sent; the gateway's acknowledgement is kept in the registry.
import fs from 'node:fs';
import path from 'node:path';
import { Server } from 'socket.io';
import { page_wa_servir } from './whatsapp-station.mjs';

// The shop orla.kaldo.test chosen and a desk identity paired with the test
// gateway, as a pairing would have left them; answers the data folder.
export function poste_appaire_ecrire() {
  const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
  const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
  fs.mkdirSync(config, { recursive: true, mode: 0o700 });
  fs.mkdirSync(donnees, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(config, 'config.json'), JSON.stringify({ subdomain: 'orla.kaldo.test' }));
  fs.writeFileSync(path.join(donnees, 'bureau.json'), JSON.stringify({
    u: 'https://passerelle.tolvane.test', token: 'jeton-e2e', device_id: 'poste-1', name: 'Caisse',
    shop_name: null, magasin: 'orla.kaldo.test',
  }));
  return donnees;
}

// A test gateway that behaves as the shop's: it acknowledges every report,
// and sends again every order that has no final outcome, `repetition_ms`
// after a refusal ("try again") on the connection that heard it, and at each
// new connection of the desk unless `a_la_connexion` is false (then an order
// goes again only once a refusal of it was heard). `options`: the socket.io
// server's. `ordres` by attemptId: { donnee, refus: [codes], finaux: [states] };
// `recus`: { nom, donnee, connexion } (connections numbered from 1);
// `connexions_a`: when each connection came; `fins`: { connexion, raison, a }.
export function passerelle_repetitive(t, { repetition_ms = 1000, a_la_connexion = true, options = {} } = {}) {
  const FINAUX = new Set(['SENT', 'FAILED', 'NO_WHATSAPP']);
  const g = { recus: [], connexions: 0, connexions_a: [], fins: [], ordres: new Map(), socket: null,
              io: new Server(t.serveur.https, options) };
  const minuteries = new Set();
  const emettre = (o, socket = g.socket) => { if (socket?.connected) socket.emit('message.send', o.donnee); };
  const repeter = (o, ms, socket) => {
    const m = setTimeout(() => { minuteries.delete(m); if (!o.finaux.length) emettre(o, socket); }, ms);
    minuteries.add(m);
  };
  g.io.on('connection', (socket) => {
    g.socket = socket;
    g.connexions += 1;
    g.connexions_a.push(Date.now());
    const connexion = g.connexions;
    socket.on('disconnect', (raison) => g.fins.push({ connexion, raison, a: Date.now() }));
    socket.onAny((nom, ...args) => {
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
      const d = args[0];
      g.recus.push({ nom, donnee: d, connexion });
      if (ack) ack({ ok: true });
      const o = d && g.ordres.get(d.attemptId);
      if (!o) return;
      if (nom === 'message.refused') {
        o.refus.push(d.code);
        repeter(o, repetition_ms, socket);
      } else if (nom === 'message.ack' && FINAUX.has(d.state)) {
        o.finaux.push(d.state);
      }
    });
    if (a_la_connexion) for (const o of g.ordres.values()) if (!o.finaux.length) emettre(o);
  });
  // Sends a new order (once connected).
  g.envoyer = (donnee) => {
    const o = { donnee, refus: [], finaux: [] };
    g.ordres.set(donnee.attemptId, o);
    emettre(o);
  };
  g.pret = () => g.recus.some((r) => r.nom === 'device.state' && r.donnee.whatsappReady);
  g.fermer = () => {
    for (const m of minuteries) clearTimeout(m);
    g.io.close();
  };
  return g;
}

export default {
  description: 'poste appairé : connexion à la passerelle, état, ordre envoyé par la page et rapporté',
  async executer(t) {
    const donnees = poste_appaire_ecrire();

    const recus = [];
    let auth = null;
    let ordre_envoye = false;
    const io = new Server(t.serveur.https);
    io.on('connection', (socket) => {
      auth = socket.handshake.auth;
      socket.onAny((nom, ...args) => {
        const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        recus.push({ nom, donnee: args[0] });
        if (ack) ack({ ok: true });
        if (nom === 'device.state' && args[0].whatsappReady && !ordre_envoye) {
          ordre_envoye = true;
          socket.emit('message.send', { attemptId: 'E2E-1#1', phoneNumber: '+33 6 12 34 56 78',
            content: 'Bonjour de la passerelle', clientMessageId: 'c-1' });
        }
      });
    });

    page_wa_servir(t);
    const p = t.lancer([], { KALDO_WHATSAPP: '1' });
    try {
      await t.attendre(() => auth !== null && recus.length > 0, 30000, 'la connexion du poste');
      t.verifier(JSON.stringify(auth) === JSON.stringify({ appVersion: auth.appVersion, kind: 'bureau', protocol: 3, token: 'jeton-e2e' })
        && typeof auth.appVersion === 'string', `authentification : ${JSON.stringify(auth)}`);
      t.verifier(recus.length > 0 && recus[0].nom === 'device.state', `d'abord l'état : ${JSON.stringify(recus[0])}`);
      const envoi = await t.serveur.rapport('envoi-1', 40000);
      t.verifier(envoi.valeur.texte === 'Bonjour de la passerelle', `envoi : ${JSON.stringify(envoi.valeur)}`);
      await t.attendre(() => recus.some((r) => r.nom === 'message.ack' && r.donnee.state === 'SENT'), 20000,
        'le rapport SENT');
      const ack = recus.find((r) => r.nom === 'message.ack');
      t.verifier(ack.donnee.attemptId === 'E2E-1#1' && ack.donnee.messageId === 'E2E-1'
        && typeof ack.donnee.waMessageId === 'string' && ack.donnee.waMessageId.includes('3EB0ESSAI'),
      `rapport : ${JSON.stringify(ack.donnee)}`);
      const registre = path.join(donnees, 'bureau-ordres.json');
      await t.attendre(() => fs.existsSync(registre) && fs.readFileSync(registre, 'utf8').includes('"ack_serveur":true'),
        10000, 'l’accusé de la passerelle dans le registre');
      const o = JSON.parse(fs.readFileSync(registre, 'utf8'))['E2E-1#1'];
      t.verifier(o.etat === 'envoye' && o.cmid === 'c-1', `registre : ${JSON.stringify(o)}`);
      t.verifier(p.lignes().includes('Bureau : connecté à la passerelle'), 'la ligne de connexion');
      // The engine shows its gateway, connected, in the test console.
      const INDEX = 'kaldo://localhost/index.html';
      const CONSOLE = 'kaldo://localhost/whatsapp-test.html';
      const brut = await t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('wa_etat')");
      const etat = typeof brut === 'string' ? JSON.parse(brut) : brut;
      t.verifier(etat.passerelle === 'vartelo' && etat.passerelle_connectee === true, `wa_etat : ${JSON.stringify(etat)}`);
      await t.inspecteur.naviguer(INDEX, CONSOLE);
      // (An evaluation that meets the page's own loading is refused: asked again.)
      await t.attendre(async () => t.inspecteur.evaluer(CONSOLE,
        "document.readyState === 'complete' && document.body.innerText.includes('E2E-1#1')").catch(() => false),
      15000, 'la console montrant l’ordre de la passerelle dans son journal');
      await t.pause(500);
      await t.capture('console-bureau');
    } finally {
      io.close();
    }
  },
};
