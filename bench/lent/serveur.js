// The gateway's side of the slow-link bench: the npm socket.io server over
// HTTPS on 127.0.0.1 (both transports, ping every 25 s, 20 s to answer), which
// acknowledges every "message.ack" with {ok: true} and counts the reports it
// received by attemptId, and the long-polling requests it was sent.
//   node serveur.js <key> <cert>
// Prints "PORT n" once listening, one line per connection and per
// disconnection (with its reason, as the server tells it), and on SIGTERM one
// line "BILAN {...}" before it exits. The client's "banc.fin" on a connection,
// or SIGUSR1 once the client has ended, says the run is over: the
// disconnections after it (the goodbye, however it reached the server) are
// counted apart.
const https = require('https');
const fs = require('fs');
const path = require('path');
const { Server } = require(path.join(__dirname, '../../node_modules/socket.io'));

const [cle, cert] = process.argv.slice(2);
const http = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) });
const io = new Server(http, { transports: ['polling', 'websocket'], pingInterval: 25000, pingTimeout: 20000 });
const debut = Date.now();
const dire = (...m) => console.log(`${((Date.now() - debut) / 1000).toFixed(1)}s`, ...m);

// Long-polling requests by method (GET, POST), however they were answered.
const polls = {};
http.on('request', (req) => {
  if (!req.url.startsWith('/socket.io/') || !/[?&]transport=polling(&|$)/.test(req.url)) return;
  polls[req.method] = (polls[req.method] || 0) + 1;
});

const recus = new Map();  // attemptId -> times received
let connexions = 0;
const raisons = {};  // disconnection reason -> count
const apresFin = {};  // the same, once the client has ended
let clientFini = false;
process.on('SIGUSR1', () => { clientFini = true; dire('FIN DU CLIENT'); });
io.on('connection', (socket) => {
  connexions++;
  dire('CONNEXION', socket.id, socket.conn.transport.name);
  socket.conn.on('upgrade', (t) => dire('PASSAGE', socket.id, t.name));
  socket.on('disconnect', (raison) => {
    const o = clientFini || socket.data.fin ? apresFin : raisons;
    o[raison] = (o[raison] || 0) + 1;
    dire('DECONNEXION', socket.id, raison);
  });
  socket.on('banc.fin', (...a) => {
    socket.data.fin = true;
    const ack = a.find((x) => typeof x === 'function');
    if (ack) ack();
  });
  socket.on('message.ack', (p, ack) => {
    if (p && typeof p.attemptId === 'string') recus.set(p.attemptId, (recus.get(p.attemptId) || 0) + 1);
    if (typeof ack === 'function') ack({ ok: true });
  });
});

process.on('SIGTERM', () => {
  let doubles = 0;
  let plusDeDeux = 0;
  let total = 0;
  for (const n of recus.values()) {
    total += n;
    if (n > 1) doubles++;
    if (n > 2) plusDeDeux++;
  }
  console.log('BILAN', JSON.stringify({
    connexions, deconnexions: raisons, deconnexions_apres_fin: apresFin, distincts: recus.size, recus: total,
    doubles, plus_de_deux: plusDeDeux, polls,
  }));
  process.exit(0);
});
http.listen(0, '127.0.0.1', () => console.log('PORT', http.address().port));
