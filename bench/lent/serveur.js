// The gateway's side of the slow-link bench: the npm socket.io server over
// HTTPS on 127.0.0.1 (both transports, ping every 25 s, 20 s to answer), which
// acknowledges every "message.ack" with {ok: true} and counts the reports it
// received by attemptId.
//   node serveur.js <key> <cert>
// Prints "PORT n" once listening, one line per connection and per
// disconnection (with its reason, as the server tells it), and on SIGTERM one
// line "BILAN {...}" before it exits.
const https = require('https');
const fs = require('fs');
const path = require('path');
const { Server } = require(path.join(__dirname, '../../node_modules/socket.io'));

const [cle, cert] = process.argv.slice(2);
const http = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) });
const io = new Server(http, { transports: ['polling', 'websocket'], pingInterval: 25000, pingTimeout: 20000 });
const debut = Date.now();
const dire = (...m) => console.log(`${((Date.now() - debut) / 1000).toFixed(1)}s`, ...m);

const recus = new Map();  // attemptId -> times received
let connexions = 0;
const raisons = {};  // disconnection reason -> count
io.on('connection', (socket) => {
  connexions++;
  dire('CONNEXION', socket.id, socket.conn.transport.name);
  socket.conn.on('upgrade', (t) => dire('PASSAGE', socket.id, t.name));
  socket.on('disconnect', (raison) => {
    raisons[raison] = (raisons[raison] || 0) + 1;
    dire('DECONNEXION', socket.id, raison);
  });
  socket.on('message.ack', (p, ack) => {
    if (p && typeof p.attemptId === 'string') recus.set(p.attemptId, (recus.get(p.attemptId) || 0) + 1);
    if (typeof ack === 'function') ack({ ok: true });
  });
});

process.on('SIGTERM', () => {
  let doubles = 0;
  let total = 0;
  for (const n of recus.values()) { total += n; if (n > 1) doubles++; }
  console.log('BILAN', JSON.stringify({ connexions, deconnexions: raisons, distincts: recus.size, recus: total, doubles }));
  process.exit(0);
});
http.listen(0, '127.0.0.1', () => console.log('PORT', http.address().port));
