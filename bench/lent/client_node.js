// The same run as bench_lent with node's socket.io-client: the same outbox
// rule (every report not yet acknowledged emitted again at each connection,
// acknowledged ones never again), one new report every `interval`, the same
// back-off, a new client for each attempt (its own reconnection is off).
// Acknowledgement waits are kept for the connection's life, as ours keeps a
// final report's past its 15 s.
//   node client_node.js <address> <CA file> <reports file> <websocket|polling> <seconds> [initial] [drain s]
//     [interval ms]
const fs = require('fs');
const path = require('path');
const { io } = require(path.join(__dirname, '../../node_modules/socket.io-client'));

const [adresse, fichierCa, fichierRapports, transport, secondesTexte, initiauxTexte, vidangeTexte, intervalleTexte] =
  process.argv.slice(2);
const ca = fs.readFileSync(fichierCa);
const rapports = JSON.parse(fs.readFileSync(fichierRapports, 'utf8'));
const initiaux = +(initiauxTexte || 1500);
const intervalle = Math.max(1, +(intervalleTexte || 2000));
const debut = Date.now();
const finProduction = debut + 1000 * +secondesTexte;
const finTotale = finProduction + 1000 * +(vidangeTexte || 60);
const dire = (...m) => console.error(`${((Date.now() - debut) / 1000).toFixed(1)}s`, ...m);
const genre = (t) => String(t).replace(/[0-9]/g, '#').slice(0, 90);
const dormir = (ms) => new Promise((ok) => setTimeout(ok, ms));

const acquitte = new Array(rapports.length).fill(false);
let acquittes = 0;
let accusesDoubles = 0;
let produits = initiaux;
let prochaine = debut + intervalle;
const produire = () => {
  const nouveaux = [];
  const maintenant = Date.now();
  while (prochaine <= maintenant && prochaine <= finProduction && produits < rapports.length) {
    nouveaux.push(produits++);
    prochaine += intervalle;
  }
  return nouveaux;
};
// Every report made and acknowledged, or the drain over.
const fini = () => Date.now() >= finTotale || (Date.now() >= finProduction
  && (prochaine > finProduction || produits === rapports.length) && acquittes === produits);
const dus = () => { const d = []; for (let i = 0; i < produits; i++) if (!acquitte[i]) d.push(i); return d; };

(async () => {
  const pertes = {};
  const echecs = {};
  let connexions = 0;
  let emissions = 0;
  let n = 0;
  while (!fini()) {
    const t = { ouverte: false, echec: null };
    const socket = io(adresse, {
      transports: [transport], ca, reconnection: false, forceNew: true, timeout: 20000,
      auth: { appVersion: '0.5.0', kind: 'bureau', protocol: 3, token: 'banc' },
    });
    socket.on('connect', () => { t.ouverte = true; });
    socket.on('connect_error', (e) => { t.echec = t.echec || `erreur : ${e.message}`; });
    socket.on('disconnect', (raison) => { t.echec = t.echec || `fermeture : ${raison}`; });
    const debutConnexion = Date.now();
    while (!t.ouverte && !t.echec && Date.now() - debutConnexion < 20000) { await dormir(100); produire(); }
    let dureeConnexion = 0;
    if (!t.ouverte) {
      const echec = t.echec || 'délai de connexion dépassé';
      socket.close();
      dire('ÉCHEC', echec);
      echecs[genre(echec)] = (echecs[genre(echec)] || 0) + 1;
    } else {
      connexions++;
      const aEmettre = dus();
      dire('CONNEXION', socket.io.engine.transport.name, `${aEmettre.length} rapports dus`);
      const depuis = Date.now();
      let perte = null;
      while (!fini()) {
        if (t.echec) { perte = t.echec; break; }
        aEmettre.push(...produire());
        while (aEmettre.length) {
          const i = aEmettre.shift();
          socket.emit('message.ack', rapports[i], (r) => {
            const v = Array.isArray(r) ? r[0] : r;
            if (!v || v.ok !== true) return;
            if (acquitte[i]) { accusesDoubles++; return; }
            acquitte[i] = true;
            acquittes++;
          });
          emissions++;
        }
        await dormir(50);
      }
      dureeConnexion = (Date.now() - depuis) / 1000;
      // The end of the run, told to the server ahead of the goodbye (its
      // answer awaited a while, so that the goodbye is not counted as a loss).
      if (!perte) await new Promise((ok) => socket.timeout(5000).emit('banc.fin', ok));
      socket.close();
      if (!perte) break;
      dire(`PERTE après ${Math.floor(dureeConnexion)} s : ${perte}`);
      pertes[genre(perte)] = (pertes[genre(perte)] || 0) + 1;
    }
    if (dureeConnexion >= 10) n = 0;
    const base = Math.min(1000 * 2 ** Math.min(n, 6), 60000);
    const attente = base + Math.floor(Math.random() * (Math.floor(base / 4) + 1));
    n++;
    const reprise = Date.now() + attente;
    while (Date.now() < reprise && !fini()) { await dormir(100); produire(); }
  }
  produire();
  console.log(JSON.stringify({
    client: 'node socket.io-client', transport, connexions, pertes, echecs_connexion: echecs, rapports: produits,
    acquittes, non_acquittes: produits - acquittes, accuses_doubles: accusesDoubles, emissions, file_pleine: 0,
    duree_s: Math.floor((Date.now() - debut) / 1000),
  }));
  // Let the DISCONNECT go out before leaving.
  setTimeout(() => process.exit(0), 200);
})();
