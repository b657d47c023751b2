// The same run with node's socket.io-client (WebSocket transport).
//   node client_node.js <address> <CA file> [round trips] [burst]
const fs = require('fs');
const path = require('path');
const { io } = require(path.join(__dirname, '../../node_modules/socket.io-client'));

const [adresse, fichierCa, nTexte, rafaleTexte] = process.argv.slice(2);
const n = +(nTexte || 5000);
const rafale = +(rafaleTexte || 10000);
const socket = io(adresse, {
  transports: ['websocket'], ca: fs.readFileSync(fichierCa), auth: { token: 'banc' }, reconnection: false,
});
const champKio = (fichier, cle) => {
  const l = fs.readFileSync(fichier, 'utf8').split('\n').find((x) => x.startsWith(cle));
  return l ? parseInt(l.slice(cle.length), 10) : -1;
};
const charge = { messageId: 'M1', attemptId: 'M1#1', state: 'SENT' };
const accuse = (ev, d) => new Promise((ok) => socket.timeout(10000).emit(ev, d, (err, r) => ok(r)));

socket.on('connect', async () => {
  for (let i = 0; i < 200; i++) await accuse('aller-retour', charge);
  const us = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await accuse('aller-retour', charge);
    us.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  us.sort((a, b) => a - b);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < rafale; i++) socket.emit('rafale', charge);
  const recus = await new Promise((ok) => socket.timeout(30000).emit('fin-rafale', (err, r) => ok(r)));
  const msRafale = Number(process.hrtime.bigint() - t0) / 1e6;
  const r = {
    client: 'node socket.io-client', allers_retours: n, mediane_us: +us[Math.floor(us.length / 2)].toFixed(1),
    p99_us: +us[Math.floor(us.length * 0.99)].toFixed(1), rafale, recus, rafale_ms: +msRafale.toFixed(1),
    rss_kio: champKio('/proc/self/status', 'VmRSS:'), rss_max_kio: champKio('/proc/self/status', 'VmHWM:'),
    pss_kio: champKio('/proc/self/smaps_rollup', 'Pss:'),
  };
  console.log(JSON.stringify(r));
  socket.disconnect();
  process.exit(0);
});
socket.on('connect_error', (e) => { console.error(e.message); process.exit(1); });
