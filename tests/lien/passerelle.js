// Test gateway: the real socket.io server over HTTPS on 127.0.0.1, driven by
// JSON lines on a named pipe, telling what it receives on standard output.
// node passerelle.js <key> <cert> '<options JSON>' <command pipe>
//   options.refuser: a token refused with next(new Error(options.texte_refus))
//   options.fermer: how many first connections are closed right away
//   options.accuser: acknowledge with {ok:true} (default true)
// Command lines (from the pipe): {"emettre":name,"donnee":value} | {"accuser":bool} |
//   {"reponse":{event:answer}} | {"deconnecter":true} |
//   {"rafale":n} (n orders "message.send" R0..Rn-1 back to back; optional
//   "prefixe" put before each attemptId, "numero" instead of the valid number)
// Output: "PORT n", "CONNEXION k <auth JSON>", "RECU <event> <JSON>",
//   "FIN k <reason>".
const https = require('https');
const fs = require('fs');
const readline = require('readline');
const { Server } = require('socket.io');

const [cle, cert, optionsTexte, commandes] = process.argv.slice(2);
const options = JSON.parse(optionsTexte || '{}');
const serveur = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) });
const io = new Server(serveur, { transports: ['websocket', 'polling'] });
const dire = (...m) => console.log(m.join(' '));

let accuser = options.accuser !== false;
const reponses = {};
let courante = null;
let connexions = 0;

io.use((socket, next) => {
  const auth = socket.handshake.auth || {};
  if (options.refuser && auth.token === options.refuser) {
    dire('REFUS', JSON.stringify(auth));
    return next(new Error(options.texte_refus || 'invalid token'));
  }
  next();
});

io.on('connection', (socket) => {
  const k = ++connexions;
  dire('CONNEXION', k, JSON.stringify(socket.handshake.auth));
  if (k <= (options.fermer || 0)) {
    socket.disconnect(true);
    return;
  }
  courante = socket;
  socket.on('disconnect', (raison) => {
    if (courante === socket) courante = null;
    dire('FIN', k, raison);
  });
  socket.onAny((nom, ...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    dire('RECU', nom, JSON.stringify(args.length === 1 ? args[0] : args));
    if (!ack) return;
    if (reponses[nom] !== undefined) ack(reponses[nom]);
    else if (accuser) ack({ ok: true });
  });
});

readline.createInterface({ input: fs.createReadStream(commandes) }).on('line', (ligne) => {
  const c = JSON.parse(ligne);
  if (c.accuser !== undefined) accuser = c.accuser;
  if (c.reponse) Object.assign(reponses, c.reponse);
  if (c.emettre && courante) courante.emit(c.emettre, c.donnee);
  if (c.deconnecter && courante) courante.disconnect(true);
  for (let i = 0; courante && i < (c.rafale || 0); i++)
    courante.emit('message.send', {
      attemptId: (c.prefixe || '') + 'R' + i, phoneNumber: c.numero || '0612345678', content: 'Rafale ' + i,
    });
  dire('FAIT', ligne);
});

serveur.listen(0, '127.0.0.1', () => dire('PORT', serveur.address().port));
