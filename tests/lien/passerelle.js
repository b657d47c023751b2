// Test gateway: the real socket.io server over HTTPS on 127.0.0.1, driven by
// JSON lines on a named pipe, telling what it receives on standard output.
// node passerelle.js <key> <cert> '<options JSON>' <command pipe>
//   options.refuser: a token refused with next(new Error(options.texte_refus))
//   options.fermer: how many first connections are closed right away
//   options.accuser: acknowledge with {ok:true} (default true)
//   options.delai_accuse_ms: each acknowledgement given that long after its event
//     (also a command: {"delai_accuse_ms":n})
//   options.ordres: n orders "message.send" E0..En-1 that the gateway keeps
//     sending, as a real one does (at each connection and every 300 ms, each at
//     most once a second), until it got their final report; a refused order
//     is sent again. {"bilan":true} then prints, after "FAIT", "BILAN <JSON>": per order its
//     final states and the instants of its refusals (CLOCK_MONOTONIC, ns).
// Command lines (from the pipe): {"emettre":name,"donnee":value} | {"accuser":bool} |
//   {"reponse":{event:answer}} | {"deconnecter":true} |
//   {"retenir":true} (acknowledgements held from now on) | {"liberer":true} (those
//   held given in order, and no more held) |
//   {"sourd":true} (the current connection's bytes no longer read: a link that
//   carries nothing toward the gateway) | {"entendre":true} (read again) |
//   {"rafale":n} (n orders "message.send" R0..Rn-1 back to back; optional
//   "prefixe" put before each attemptId, "numero" instead of the valid number,
//   "canal" as their channel)
// Output: "PORT n", "CONNEXION k <auth JSON>", "RECU <event> <JSON>",
//   "FIN k <reason>" (with options.ordres: only "PORT", "FAIT" and "BILAN").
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
let retenir = false;
let delai = options.delai_accuse_ms || 0;
let retenus = [];
const reponses = {};
let courante = null;
let sourde = null;  // the connection whose reading is paused
let connexions = 0;

io.use((socket, next) => {
  const auth = socket.handshake.auth || {};
  if (options.refuser && auth.token === options.refuser) {
    dire('REFUS', JSON.stringify(auth));
    return next(new Error(options.texte_refus || 'invalid token'));
  }
  next();
});

const FINALS = ['SENT', 'FAILED', 'NO_WHATSAPP'];
const suivi = [];
for (let i = 0; i < (options.ordres || 0); i++) suivi.push({ id: 'E' + i, finals: [], refus: [], dernier: 0 });
const parId = new Map(suivi.map((o) => [o.id, o]));
function relancer() {
  const maintenant = Date.now();
  for (const o of suivi) {
    if (!courante || o.finals.length || maintenant - o.dernier < 1000) continue;
    o.dernier = maintenant;
    courante.emit('message.send', { attemptId: o.id, phoneNumber: '0612345678', content: 'Endurance ' + o.id });
  }
}
function noter(nom, donnee) {
  const o = donnee && parId.get(donnee.attemptId);
  if (!o) return;
  if (nom === 'message.refused') {
    o.refus.push(process.hrtime.bigint().toString());
    o.dernier = 0;
  }
  if (nom === 'message.ack' && FINALS.includes(donnee.state) && !o.finals.includes(donnee.state))
    o.finals.push(donnee.state);
}
if (suivi.length) setInterval(relancer, 300);

io.on('connection', (socket) => {
  const k = ++connexions;
  if (!suivi.length) dire('CONNEXION', k, JSON.stringify(socket.handshake.auth));
  if (k <= (options.fermer || 0)) {
    socket.disconnect(true);
    return;
  }
  courante = socket;
  if (suivi.length) {
    for (const o of suivi) o.dernier = 0;
    relancer();
  }
  socket.on('disconnect', (raison) => {
    if (courante === socket) courante = null;
    if (!suivi.length) dire('FIN', k, raison);
  });
  socket.onAny((nom, ...args) => {
    const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
    if (suivi.length) noter(nom, args[0]);
    else dire('RECU', nom, JSON.stringify(args.length === 1 ? args[0] : args));
    if (!ack) return;
    const repondre = () => {
      if (reponses[nom] !== undefined) ack(reponses[nom]);
      else if (accuser) ack({ ok: true });
    };
    if (retenir) retenus.push(repondre);
    else if (delai) setTimeout(repondre, delai);
    else repondre();
  });
});

readline.createInterface({ input: fs.createReadStream(commandes) }).on('line', (ligne) => {
  const c = JSON.parse(ligne);
  if (c.accuser !== undefined) accuser = c.accuser;
  if (c.reponse) Object.assign(reponses, c.reponse);
  if (c.retenir) retenir = true;
  if (c.delai_accuse_ms !== undefined) delai = c.delai_accuse_ms;
  if (c.liberer) {
    retenir = false;
    const r = retenus;
    retenus = [];
    r.forEach((f) => f());
  }
  if (c.emettre && courante) courante.emit(c.emettre, c.donnee);
  if (c.deconnecter && courante) courante.disconnect(true);
  if (c.sourd && courante) {
    sourde = courante.conn.transport.socket._socket;
    sourde.pause();
  }
  if (c.entendre && sourde) {
    sourde.resume();
    sourde = null;
  }
  for (let i = 0; courante && i < (c.rafale || 0); i++)
    courante.emit('message.send', {
      attemptId: (c.prefixe || '') + 'R' + i, phoneNumber: c.numero || '0612345678', content: 'Rafale ' + i,
      ...(c.canal ? { channel: c.canal } : {}),
    });
  dire('FAIT', ligne);
  if (c.bilan) dire('BILAN', JSON.stringify(suivi.map(({ id, finals, refus }) => ({ id, finals, refus }))));
});

serveur.listen(0, '127.0.0.1', () => dire('PORT', serveur.address().port));
