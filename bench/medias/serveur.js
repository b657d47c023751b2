// The gateway's side of the media bench: the npm socket.io server over HTTPS
// on 127.0.0.1 (ping every 25 s, 20 s to answer), which acknowledges every
// "message.ack", and the media endpoint: a PUT to /device/media/<id> is read
// as it comes, hashed, and answered 200.
//   node serveur.js <key> <cert>
// Prints "PORT n" once listening, "CONNEXION" at each connection, one line
// "TELEVERSE {...}" per upload (its length, SHA-256, first and last byte),
// and on SIGTERM one line "BILAN {...}": connections and disconnections, the
// longest wait from a ping sent to its pong, the reports received and the
// longest gap between two of them, while an upload ran and overall.
const https = require('https');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { Server } = require(path.join(__dirname, '../../node_modules/socket.io'));

const [cle, cert] = process.argv.slice(2);
const debut = Date.now();
const maintenant = () => (Date.now() - debut) / 1000;
let televersements = 0;  // running
const bilan = {
  connexions: 0, deconnexions: {}, pong_max_s: 0, pongs: 0, pong_max_pendant_s: 0,
  rapports: 0, rapports_pendant: 0, ecart_rapports_max_s: 0, ecart_rapports_max_pendant_s: 0, medias: [],
};

const http = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const m = /^\/device\/media\/([^/]+)(\/echec)?$/.exec(req.url);
  if (!m) return;  // socket.io's own
  const somme = crypto.createHash('sha256');
  let octets = 0, premier = null;
  if (!m[2]) televersements++;
  req.on('data', (d) => { if (premier === null) premier = maintenant(); octets += d.length; somme.update(d); });
  req.on('end', () => {
    if (!m[2]) televersements--;
    const t = { id: m[1], methode: req.method, echec: Boolean(m[2]), octets, sha256: somme.digest('hex'),
                premier_s: premier, dernier_s: maintenant() };
    bilan.medias.push(t);
    console.log('TELEVERSE', JSON.stringify(t));
    res.writeHead(200).end();
  });
  req.on('close', () => { if (!req.complete && !m[2]) televersements--; });
});
// An upload may take longer than node's 300 s for a whole request.
http.requestTimeout = 0;
const io = new Server(http, { pingInterval: 25000, pingTimeout: 20000 });
let dernierRapport = null;
io.on('connection', (socket) => {
  bilan.connexions++;
  console.log('CONNEXION', maintenant().toFixed(1), socket.conn.transport.name);
  let ping = null;
  socket.conn.on('packetCreate', (p) => { if (p.type === 'ping') ping = { t: Date.now(), pendant: televersements > 0 }; });
  socket.conn.on('packet', (p) => {
    if (p.type !== 'pong' || !ping) return;
    const s = (Date.now() - ping.t) / 1000;
    bilan.pongs++;
    bilan.pong_max_s = Math.max(bilan.pong_max_s, s);
    if (ping.pendant || televersements > 0) bilan.pong_max_pendant_s = Math.max(bilan.pong_max_pendant_s, s);
    ping = null;
  });
  socket.on('disconnect', (raison) => {
    bilan.deconnexions[raison] = (bilan.deconnexions[raison] || 0) + 1;
    console.log('DECONNEXION', maintenant().toFixed(1), raison);
  });
  socket.on('message.ack', (p, ack) => {
    const t = maintenant();
    bilan.rapports++;
    if (televersements > 0) bilan.rapports_pendant++;
    if (dernierRapport !== null) {
      bilan.ecart_rapports_max_s = Math.max(bilan.ecart_rapports_max_s, t - dernierRapport);
      if (televersements > 0) bilan.ecart_rapports_max_pendant_s = Math.max(bilan.ecart_rapports_max_pendant_s, t - dernierRapport);
    }
    dernierRapport = t;
    if (typeof ack === 'function') ack({ ok: true });
  });
  socket.on('banc.fin', (...a) => { const ack = a.find((x) => typeof x === 'function'); if (ack) ack(); });
});
process.on('SIGTERM', () => { console.log('BILAN', JSON.stringify(bilan)); process.exit(0); });
http.listen(0, '127.0.0.1', () => console.log('PORT', http.address().port));
