// Test peer: the real socket.io server over HTTPS on 127.0.0.1.
// node serveur_sio.js <key> <cert> '<options JSON>'
// Prints "PORT n" once listening, then one line per thing the tests check.
const https = require('https');
const fs = require('fs');
const { Server } = require('socket.io');

const [cle, cert, optionsTexte] = process.argv.slice(2);
const options = JSON.parse(optionsTexte || '{}');
const http = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) });
const io = new Server(http, {
  transports: options.transports || ['polling', 'websocket'],
  pingInterval: options.pingInterval || 25000,
  pingTimeout: options.pingTimeout || 20000,
  maxHttpBufferSize: options.maxHttpBufferSize || 1e6,
});
const dire = (...m) => console.log(m.join(' '));
let tls = 0;  // TLS connections accepted so far
http.on('secureConnection', () => { tls++; });

io.use((socket, next) => {
  if (socket.handshake.auth && socket.handshake.auth.token === 'refuse') return next(new Error('invalid token'));
  next();
});

io.on('connection', (socket) => {
  dire('AUTH', JSON.stringify(socket.handshake.auth));
  dire('TRANSPORT', socket.conn.transport.name);
  socket.conn.on('packet', (p) => { if (p.type === 'pong') dire('PONG', 'recu'); });
  socket.on('disconnect', (raison) => dire('DECONNEXION', raison));
  let rafale = 0;
  socket.onAny((nom, ...args) => {
    if (nom !== 'rafale' && nom !== 'lest') dire('RECU', nom, JSON.stringify(args.filter((a) => typeof a !== 'function')));
  });
  socket.on('echo', (donnee, ack) => {
    socket.emit('echo', donnee);
    if (typeof ack === 'function') ack({ ok: true, recu: donnee });
  });
  socket.on('retenir', () => {});
  // Reports as the desk tells them: acknowledged.
  for (const nom of ['message.refused', 'message.ack'])
    socket.on(nom, (_, ack) => { if (typeof ack === 'function') ack({ ok: true }); });
  // Ballast: only its number is printed.
  socket.on('lest', (d) => dire('LEST', d.i));
  // Acknowledgements held until "libere", then all given in order, followed by
  // the event "liberes".
  let retenus = [];
  socket.on('retenu', (i, ack) => retenus.push(() => ack(i)));
  socket.on('libere', () => { const r = retenus; retenus = []; r.forEach((f) => f()); socket.emit('liberes', r.length); });
  socket.on('accuse-tardif', (ms, ack) => {
    setTimeout(() => { ack({ ok: true, tardif: true }); socket.emit('tardif-envoye', 1); }, ms);
  });
  socket.on('deconnecte-moi', () => socket.disconnect(true));
  socket.on('ferme-transport', () => socket.conn.close());
  socket.on('binaire', (_, ack) => {
    socket.emit('binaire', Buffer.from([1, 2, 3]), { nom: 'x' });
    socket.emit('apres', 'ok');
    if (typeof ack === 'function') ack(Buffer.from([4, 5]));
  });
  socket.on('dis-salut', () => socket.emit('salut', { de: 'serveur' }, 2));
  // Benchmark: counts a burst, acknowledges its end with the count.
  socket.on('rafale', () => { rafale++; });
  socket.on('fin-rafale', (...a) => { a[a.length - 1](rafale); rafale = 0; });
  socket.on('aller-retour', (d, ack) => ack(d));
  socket.on('connexions', (_, ack) => ack(tls));
});

http.listen(0, '127.0.0.1', () => dire('PORT', http.address().port));
