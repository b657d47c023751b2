// Test peer: a raw WebSocket server (node "ws", over HTTPS on 127.0.0.1) that
// speaks just enough engine.io to open a session, then misbehaves.
// node serveur_brut.js <key> <cert> <mode> [maxPayload]
//   dechets: after CONNECT, a series of malformed packets, then event "fin"
//   enorme:  after CONNECT, one 256 KiB text message
//   plafond: announces the maxPayload given; prints what it receives, and
//            acknowledges every event that asks for it
//   sourd:   after CONNECT, reads nothing more; on SIGUSR2, 5000 engine.io
//            pings, then event "pings" with their number
//   retenu:  after CONNECT, reads nothing more; on SIGUSR2, one engine.io
//            ping; on SIGUSR1, reads again
//   inonde:  on SIGUSR2, stops reading and sends 2000 events "q" (0..1999);
//            on SIGUSR1, reads again; prints "PRET 1" once both are set, and
//            "R <n>" for every event "r" [n, …] read
//   bavard:  announces a ping every second (1 s to answer) and never pings;
//            answers every event "r" n with event "q" n
//   lent:    long-polling only (the WebSocket upgrade is refused): reads
//            every POST body at about 600 KB/s, prints "POST <bytes>" once
//            one is in, then answers it
//   cale:    long-polling only: reads the CONNECT, then no byte of any POST
//            until SIGUSR1, then all of them; on SIGUSR2, one engine.io
//            ping, and "PONG <n>" once a POST brings its pong, n the packets
//            of that POST
//   jauge:   announces 20 s to answer a ping and pings only when told: on
//            SIGUSR2, one engine.io ping; prints "PONG <n>" once its pong is
//            read, n the bytes of the messages read in between, then closes
//            the WebSocket (code 1000); prints nothing else it reads
// lent and cale never ping (a ping interval of ten minutes).
// sourd and retenu ping only when told, and announce a ping interval of ten
// minutes: the client's heartbeat never decides while they hold their
// reading; inonde never pings and announces the same, so that its answers,
// slow to drain on a busy machine, are never cut by the client's heartbeat.
// The others announce socket.io's 25 s + 20 s.
const https = require('https');
const fs = require('fs');
const { WebSocketServer } = require('ws');

const [cle, cert, mode, maxPayload] = process.argv.slice(2);
const http = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) });
const wss = new WebSocketServer({ server: http, maxPayload: 64 << 20 });
const dire = (...m) => console.log(m.join(' '));

const dechets = [
  '', '9abc', '4', '49', '47zz', '42', '42[', '42{}', '42[1]', '42["x"', '42]', '4/autre,2["fin",0]',
  '43', '43abc[', '4399[1]', '4312345678901234567890[1]', '45-["x"]', '451x["x"]', '4999999-["x"]',
  '451-["inconnu",{"_placeholder":true,"num":0}]', Buffer.from([0, 1, 2]),
  '44', '0{"sid":"bis"}', '3', '5', '6', '42["x",' + '['.repeat(200000) + ']'.repeat(200000) + ']',
  '42["\\ud800"]', '2junk',
];

wss.on('connection', (ws) => {
  const bavard = mode === 'bavard';
  const surCommande = mode === 'sourd' || mode === 'retenu' || mode === 'jauge' || mode === 'inonde';
  ws.send('0' + JSON.stringify({ sid: 'brut', upgrades: [], pingInterval: bavard ? 1000 : surCommande ? 600000 : 25000,
                                  pingTimeout: bavard ? 1000 : 20000,
                                  maxPayload: +(maxPayload || 1000000) }));
  let lus = 0;
  let ping = null;  // the bytes read when the ping went, until its pong
  if (mode === 'jauge') process.on('SIGUSR2', () => { ping = lus; ws.send('2'); });
  ws.on('message', (data, binaire) => {
    const t = data.toString();
    if (mode === 'jauge' && !t.startsWith('40')) {
      if (t === '3' && ping !== null) {
        dire('PONG', lus - ping);
        ping = null;
        ws.close(1000);
      }
      lus += data.length;
      return;
    }
    const r = mode === 'inonde' && /^42\["r",\[(\d+),/.exec(t);
    if (r) return dire('R', r[1]);
    const b = bavard && /^42\["r",(\d+)\]/.exec(t);
    if (b) return ws.send('42["q",' + b[1] + ']');
    dire('RECU', t.length > 200 ? t.slice(0, 200) + '…(' + t.length + ')' : t);
    const accuse = mode === 'plafond' && /^42(\d+)\[/.exec(t);
    if (accuse) ws.send('43' + accuse[1] + '[{"ok":true}]');
    if (t.startsWith('40')) {
      ws.send('40{"sid":"ns"}');
      if (mode === 'dechets') {
        for (const d of dechets) ws.send(d);
        ws.send('42["fin",{"ok":true}]');
      } else if (mode === 'enorme') {
        ws.send('42["gros","' + 'a'.repeat(256 * 1024) + '"]');
      } else if (mode === 'inonde') {
        process.on('SIGUSR2', () => {
          ws._socket.pause();
          for (let i = 0; i < 2000; i++) ws.send('42["q",' + i + ']');
        });
        process.on('SIGUSR1', () => ws._socket.resume());
        dire('PRET', 1);
      } else if (mode === 'retenu') {
        ws._socket.pause();
        process.on('SIGUSR2', () => ws.send('2'));
        process.on('SIGUSR1', () => ws._socket.resume());
      } else if (mode === 'sourd') {
        ws._socket.pause();
        process.on('SIGUSR2', () => {
          for (let i = 0; i < 5000; i++) ws.send('2');
          ws.send('42["pings",5000]');
        });
      }
    }
  });
  ws.on('close', () => dire('FERME'));
});

// Long-polling, just enough of it: the handshake, POSTs read as the mode
// says, GETs held until there is something to say.
if (mode === 'lent' || mode === 'cale') {
  let enAttente = [];
  let get = null;
  let connecte = false;
  let calee = mode === 'cale';
  let retenue = null;  // the POST held
  process.on('SIGUSR1', () => { calee = false; if (retenue) retenue.resume(); });
  process.on('SIGUSR2', () => { enAttente.push('2'); livrer(); });
  const livrer = () => {
    if (get && enAttente.length) { get.end(enAttente.join('\x1e')); get = null; enAttente = []; }
  };
  http.on('request', (req, res) => {
    const url = new URL(req.url, 'https://x');
    if (url.searchParams.get('transport') !== 'polling') { res.statusCode = 400; return res.end(); }
    if (req.method === 'GET' && !url.searchParams.get('sid')) {
      return res.end('0' + JSON.stringify({ sid: 'brut', upgrades: [], pingInterval: 600000, pingTimeout: 20000,
                                            maxPayload: +(maxPayload || 1000000) }));
    }
    if (req.method === 'GET') { get = res; return livrer(); }
    let corps = [];
    let total = 0;
    const fini = () => {
      const t = Buffer.concat(corps).toString();
      dire('POST', total);
      const paquets = t.split('\x1e');
      if (paquets.includes('3')) dire('PONG', paquets.length);
      for (const p of paquets) if (p.startsWith('40')) enAttente.push('40{"sid":"ns"}');
      res.end('ok');
      livrer();
    };
    req.on('data', (d) => {
      corps.push(d);
      total += d.length;
      if (calee && connecte) { retenue = req; return req.pause(); }
      if (mode === 'lent') { req.pause(); setTimeout(() => req.resume(), Math.ceil(d.length / 600)); }
    });
    req.on('end', () => { if (Buffer.concat(corps).toString().startsWith('40')) connecte = true; fini(); });
  });
}

http.listen(0, '127.0.0.1', () => dire('PORT', http.address().port));
