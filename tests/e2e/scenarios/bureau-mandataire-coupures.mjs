// The gateway behind a TCP proxy (mandataire.mjs) that acknowledges the
// station's bytes without the gateway having read them. While refusals
// (orders refused for now: WhatsApp offline) and receipts that are not final
// (DELIVERED, READ from the stand-in page) sit in the proxy, the connection
// is closed on both sides, reset, or frozen until the station gives it up;
// over WebSocket, and over long-polling (the gateway refusing WebSocket).
// The station connects again and tells the gateway every one of them, in the
// order it made them, and each order is sent by WhatsApp once.
import fs from 'node:fs';
import path from 'node:path';
import { Mandataire } from '../mandataire.mjs';
import { passerelle_repetitive, poste_appaire_ecrire } from './bureau-passerelle.mjs';
import { page_wa, modeFluxPoser } from './whatsapp-station.mjs';
import { chaque_ordre_envoye_une_fois, ordre, reglages_rapides_ecrire } from './whatsapp-hors-ligne.mjs';

const WA = 'https://web.whatsapp.com/';
// The gateway pings every 4 s and gives up 20 s later; the station gives it
// up after 24 s without a word. A hold stays well within either.
const BATTEMENT = { pingInterval: 4000, pingTimeout: 20000 };

const cas = [
  { transport: 'websocket', coupure: 'fermer' },
  { transport: 'websocket', coupure: 'reinitialiser' },
  { transport: 'websocket', coupure: 'geler' },
  { transport: 'polling', coupure: 'fermer' },
  { transport: 'polling', coupure: 'reinitialiser' },
  { transport: 'polling', coupure: 'geler' },
];

// The stand-in page, each send with a WhatsApp id of its own (made of its
// text), so that each message has its receipts.
function page_ids_propres_servir(t) {
  const envoi = "return { id: 'true_' + chat + '_3EB0ESSAI', ack: 1 };";
  t.serveur.page('web.whatsapp.com', '/', (req, res) => {
    const html = page_wa(1);
    t.verifier(html.includes(envoi), 'page de test : envoi introuvable');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      .end(html.replace(envoi,
        "return { id: 'true_' + chat + '_3EB0' + String(texte).replace(/[^A-Za-z0-9]/g, '').toUpperCase(), ack: 1 };"));
  });
}

// What the gateway heard, as the key of what the station made: a refusal of
// an order, or a receipt of a message.
function cle(r) {
  if (r.nom === 'message.refused') return `refus ${r.donnee.attemptId}`;
  if (r.nom === 'message.ack' && ['DELIVERED', 'READ'].includes(r.donnee.state)) return `${r.donnee.state} ${r.donnee.attemptId}`;
  return null;
}

export default {
  description: 'mandataire TCP devant la passerelle : refus et accusés en vol à la coupure, redits ensuite',
  async executer(t) {
    const donnees = poste_appaire_ecrire();
    reglages_rapides_ecrire();
    const m = new Mandataire(t.noms.passerelle);
    await m.demarrer(t.serveur);
    // Idle connections are kept: a POST held by the proxy must not see its
    // connection closed by the server before the cut.
    t.serveur.https.keepAliveTimeout = 600000;
    let polling_seul = false;
    const g = passerelle_repetitive(t, {
      a_la_connexion: false,
      options: {
        ...BATTEMENT,
        allowRequest: (req, ok) => ok(null, !(polling_seul && new URL(req.url, 'http://x').searchParams.get('transport') === 'websocket')),
      },
    });
    page_ids_propres_servir(t);
    const transport = () => g.socket?.conn?.transport?.name;
    const etat_sur = (n) => g.recus.filter((r) => r.connexion === n && r.nom === 'device.state').at(-1)?.donnee;
    const pret_sur = (n) => etat_sur(n)?.whatsappReady === true;
    const wa_id = (o) => g.recus.find((r) => r.nom === 'message.ack' && r.donnee.attemptId === o.attemptId
      && r.donnee.state === 'SENT')?.donnee.waMessageId;
    const index = () => {
      try { return JSON.parse(fs.readFileSync(path.join(donnees, 'bureau-wa-ids.json'), 'utf8')); } catch { return {}; }
    };
    const textes = [];
    const envoyer = (o) => { textes.push(o.content); g.envoyer(o); };
    // Once each order has been reported sent; else what the gateway and
    // the engine say of them.
    const envoyes = async (ordres, quoi) => {
      try {
        await t.attendre(() => ordres.every((o) => g.ordres.get(o.attemptId).finaux.length > 0 && wa_id(o)), 60000, quoi);
      } catch (e) {
        const vu = ordres.map((o) => ({ ordre: o.attemptId, refus: g.ordres.get(o.attemptId).refus,
          entendu: g.recus.filter((r) => r.donnee?.attemptId === o.attemptId).map((r) => [r.connexion, r.nom, r.donnee.state ?? r.donnee.code]) }));
        const moteur = await t.inspecteur.evaluer('kaldo://localhost/index.html', "window.__KALDO__.invoke('wa_etat')").catch((x) => String(x));
        throw new Error(`${e.message} ; passerelle : ${JSON.stringify(vu)} ; moteur : ${JSON.stringify(moteur)}`);
      }
    };

    const p = t.lancer([], { KALDO_WHATSAPP: '1' });
    const lignes = [];
    try {
      await t.attendre(() => pret_sur(g.connexions), 40000, 'le poste connecté, WhatsApp prêt');
      // The messages whose receipts the first case makes; each case's
      // refused orders, sent once it is over, are the next one's.
      let sources = [ordre('D', 1), ordre('D', 2)];
      sources.forEach(envoyer);
      await envoyes(sources, 'les deux premiers envois');

      for (const [i, c] of cas.entries()) {
        const nom = `${c.transport}, ${c.coupure}`;
        if (transport() !== c.transport) {
          polling_seul = c.transport === 'polling';
          const n = g.connexions;
          g.socket.disconnect(true);
          await t.attendre(() => g.connexions > n && transport() === c.transport && pret_sur(g.connexions), 90000,
            `${nom} : le poste reconnecté en ${c.transport}`);
        }
        const cx = g.connexions;
        await modeFluxPoser(t, 'OFFLINE');
        await t.attendre(() => etat_sur(cx)?.whatsappReady === false, 20000, `${nom} : WhatsApp hors ligne, dit à la passerelle`);

        // Held from here: over long-polling, all but the long GET's
        // connection (the oldest), through which the orders still come.
        const ouvertes = m.ouvertes();
        const get = c.transport === 'polling' ? ouvertes[0] : null;
        t.verifier(ouvertes.length >= (get ? 2 : 1),
          `${nom} : connexions ouvertes vers la passerelle : ${ouvertes.length}`);
        m.retenir(get);
        // Over WebSocket each order goes once the refusal of the one before
        // is in the proxy: each refusal, made alone, is one record there.
        // Over long-polling both go at once, the first POST held, and the
        // GET that follows the one bringing the last order says the station
        // has them: it hands what a GET brought to the socket before it
        // asks again, and the cut reaches the socket after that.
        const refuses = [ordre(`R${i}`, 1), ordre(`R${i}`, 2)];
        for (const [k, o] of refuses.entries()) {
          envoyer(o);
          if (!get) await t.attendre(() => m.retenus().messages > k, 10000, `${nom} : le refus ${k + 1} dans le mandataire`);
        }
        if (get) {
          await t.attendre(() => g.socket.conn.writeBuffer.length === 0, 10000, `${nom} : les ordres partis`);
          const vus = get.enregistrements;
          await t.attendre(() => get.enregistrements > vus, 10000, `${nom} : le GET suivant les ordres`);
        }
        // Four receipts, made together once the refusals are.
        const ids = sources.map(wa_id);
        await t.inspecteur.evaluer(WA, `(window.WPP.emit('chat.msg_ack_change', { ids: ${JSON.stringify(ids)}, ack: 2 }),
          window.WPP.emit('chat.msg_ack_change', { ids: ${JSON.stringify(ids)}, ack: 3 }), true)`);
        await t.attendre(() => ids.every((id) => index()[id]?.ack === 3), 10000, `${nom} : les accusés enregistrés`);
        const produits = [
          ...refuses.map((o) => `refus ${o.attemptId}`),
          ...['DELIVERED', 'READ'].flatMap((s) => sources.map((o) => `${s} ${o.attemptId}`)),
        ];
        // (Over WebSocket, the first of them in the proxy: those behind it
        // may go with it in one record, or wait in the station.)
        if (!get) await t.attendre(() => m.retenus().messages > refuses.length, 10000, `${nom} : un accusé dans le mandataire`);
        t.verifier(!g.fins.some((f) => f.connexion === cx), `${nom} : la passerelle a perdu la connexion avant la coupure`);

        const retenus = m.retenus();
        const debut = Date.now();
        const coupees = m.couper(c.coupure);
        await t.attendre(() => g.connexions > cx, 120000, `${nom} : la reconnexion`);
        const reconnexion = g.connexions_a[cx] - debut;
        let abandon = '';
        if (c.coupure === 'geler') {
          await t.attendre(() => coupees.every((l) => l.finie), 30000, `${nom} : la connexion gelée abandonnée par le poste`);
          abandon = `, abandonnée en ${Math.max(...coupees.map((l) => l.abandon_a)) - debut} ms`;
        }
        await modeFluxPoser(t, 'MAIN');

        // Every refusal and receipt told across the next connection, in the
        // order made (over long-polling, each kind in its order: what tells
        // the receipts is not seen beside the refusals there).
        const entendus = (n) => g.recus.filter((r) => r.connexion === n).map(cle).filter((k) => produits.includes(k));
        await t.attendre(() => produits.every((k) => entendus(cx).includes(k) || entendus(cx + 1).includes(k)), 60000,
          `${nom} : chaque refus et accusé redit (${JSON.stringify(produits)})`);
        const avant = entendus(cx), apres = entendus(cx + 1);
        const premiers = [...new Set([...avant, ...apres])];
        const genre = (k) => k.split(' ')[0] === 'refus';
        const vus = get ? [...premiers.filter(genre), ...premiers.filter((k) => !genre(k))] : premiers;
        t.verifier(JSON.stringify(vus) === JSON.stringify(produits),
          `${nom} : ordre entendu ${JSON.stringify(premiers)}, fait ${JSON.stringify(produits)}`);
        const en_vol = produits.filter((k) => !avant.includes(k));
        t.verifier(en_vol.length === produits.length, `${nom} : entendus avant la coupure : ${JSON.stringify(avant)}`);
        const fois = (k) => [...avant, ...apres].filter((x) => x === k).length;
        const deux = en_vol.filter((k) => fois(k) > 1);
        await envoyes(refuses, `${nom} : les ordres refusés envoyés une fois WhatsApp revenu`);
        t.verifier(pret_sur(g.connexions), `${nom} : WhatsApp prêt sur la nouvelle connexion`);
        const ligne = `${nom} : en vol ${en_vol.filter(genre).length} refus et ${en_vol.filter((k) => !genre(k)).length} accusés`
          + ` (${retenus.messages} enregistrements, ${retenus.octets} octets retenus par le mandataire) ; dits une fois : ${en_vol.length - deux.length},`
          + ` deux fois ou plus : ${deux.length}${abandon} ; reconnecté en ${reconnexion} ms (${transport()})`;
        console.log(ligne);
        lignes.push(ligne);
        sources = refuses;
      }
      await chaque_ordre_envoye_une_fois(t, g, textes, 60000);
      t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
      console.log(lignes.join('\n'));
    } finally {
      g.fermer();
      m.arreter();
    }
  },
};
