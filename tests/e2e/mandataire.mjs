// A TCP proxy in front of the test server, as a shop's reverse proxy or a
// middlebox sits in front of the gateway: it takes 127.0.0.1:443 (the test
// server moves to a free port behind it) and passes every connection through
// untouched, TLS included. It reads the name each client asks for in its TLS
// greeting, and the record headers that follow, without changing a byte; the
// connections to `hote` are the ones a scenario can hold or break:
//   retenir(sauf)  what the client writes is read (its TCP acknowledged) and
//                  kept, not forwarded; what the server writes still goes
//   couper(mode)   'fermer': both sides closed, what was kept is lost;
//                  'reinitialiser': both sides reset (RST, SO_LINGER 0);
//                  'geler': the client's bytes still read and dropped,
//                  nothing forwarded either way, nothing closed, until the
//                  client gives the connection up itself
// Connections opened after a cut pass again.
import net from 'node:net';

// TLS records whose length is above this carry a message, not a pong or a
// close (a WebSocket frame of one byte is 7 bytes, 24 or so once sealed).
export const ENREGISTREMENT_MESSAGE = 64;

// The server name of a complete TLS ClientHello record, or null.
function nom_demande(r) {
  try {
    if (r[0] !== 0x16 || r[5] !== 0x01) return null;
    let i = 5 + 4 + 2 + 32;
    i += 1 + r[i];                      // session id
    i += 2 + r.readUInt16BE(i);         // cipher suites
    i += 1 + r[i];                      // compression methods
    const fin = i + 2 + r.readUInt16BE(i);
    for (i += 2; i + 4 <= fin;) {
      const type = r.readUInt16BE(i), long = r.readUInt16BE(i + 2);
      if (type === 0 && r[i + 4 + 2] === 0) return r.toString('ascii', i + 9, i + 9 + r.readUInt16BE(i + 7));
      i += 4 + long;
    }
  } catch { /* truncated: no name */ }
  return null;
}

class Liaison {
  constructor(m, client, numero) {
    this.m = m;
    this.numero = numero;
    this.client = client;
    this.hote = null;
    this.ouverte_a = Date.now();
    this.etat = 'passe';        // 'passe', 'retenue', 'fermee', 'reinitialisee', 'gelee'
    this.finie = false;         // the client side is closed
    this.abandon_a = null;      // frozen: when the client gave it up
    this.retenus = { octets: 0, messages: 0 };
    this.jetes = 0;             // frozen: client bytes read and dropped
    this.enregistrements = 0;   // client TLS records since the greeting
    this.entete = Buffer.alloc(0);
    this.reste = 0;             // bytes of the current record still to come
    this.serveur = net.connect(m.port_serveur, '127.0.0.1');
    for (const s of [client, this.serveur]) { s.setNoDelay(true); s.on('error', () => {}); }
    client.on('data', (d) => this.#du_client(d));
    this.serveur.on('data', (d) => { if (this.etat === 'passe' || this.etat === 'retenue') client.write(d); });
    client.on('end', () => { if (this.#passe()) this.serveur.end(); });
    this.serveur.on('end', () => { if (this.#passe()) client.end(); });
    client.on('close', () => {
      this.finie = true;
      if (this.etat === 'gelee' && this.abandon_a === null) this.abandon_a = Date.now();
      this.serveur.destroy();
    });
    this.serveur.on('close', () => { if (this.#passe()) client.destroy(); });
  }

  #passe() { return this.etat === 'passe' || this.etat === 'retenue'; }

  #du_client(d) {
    this.#lire_enregistrements(d);
    if (this.etat === 'passe') this.serveur.write(d);
    else if (this.etat === 'retenue') this.retenus.octets += d.length;
    else if (this.etat === 'gelee') this.jetes += d.length;
  }

  // The record headers of what the client writes (nothing is changed): the
  // first record gives the name asked for.
  #lire_enregistrements(d) {
    let i = 0;
    while (i < d.length) {
      if (this.reste > 0) {
        const n = Math.min(this.reste, d.length - i);
        if (this.hote === null && this.enregistrements === 0) this.entete = Buffer.concat([this.entete, d.subarray(i, i + n)]);
        this.reste -= n;
        i += n;
        if (this.reste === 0) this.#enregistrement_fini();
        continue;
      }
      const n = Math.min(5 - this.entete.length, d.length - i);
      this.entete = Buffer.concat([this.entete, d.subarray(i, i + n)]);
      i += n;
      if (this.entete.length === 5) {
        this.type = this.entete[0];
        this.longueur = this.entete.readUInt16BE(3);
        this.reste = this.longueur;
        if (this.hote !== null || this.enregistrements > 0) this.entete = Buffer.alloc(0);
        if (this.reste === 0) this.#enregistrement_fini();
      }
    }
  }

  #enregistrement_fini() {
    if (this.hote === null && this.enregistrements === 0) {
      this.hote = nom_demande(this.entete) ?? '';
      if (this.hote === this.m.hote && this.m.retenir_nouvelles) this.etat = 'retenue';
    } else if (this.etat === 'retenue' && this.type === 0x17 && this.longueur > ENREGISTREMENT_MESSAGE) {
      this.retenus.messages += 1;
    }
    this.enregistrements += 1;
    this.entete = Buffer.alloc(0);
  }

  couper(mode) {
    if (this.finie) return;
    if (mode === 'fermer') {
      this.etat = 'fermee';
      this.client.end();
      this.serveur.end();
    } else if (mode === 'reinitialiser') {
      this.etat = 'reinitialisee';
      this.client.resetAndDestroy();
      this.serveur.resetAndDestroy();
    } else if (mode === 'geler') {
      this.etat = 'gelee';
    } else {
      throw new Error(`coupure inconnue : ${mode}`);
    }
  }
}

export class Mandataire {
  constructor(hote) {
    this.hote = hote;
    this.liaisons = [];
    this.retenir_nouvelles = false;
  }

  // The test server behind, on a free port; the proxy on 127.0.0.1:443.
  async demarrer(serveur) {
    serveur.https.close();
    await new Promise((ok, ko) => serveur.https.once('error', ko).listen(0, '127.0.0.1', ok));
    this.port_serveur = serveur.https.address().port;
    this.tcp = net.createServer((c) => { this.liaisons.push(new Liaison(this, c, this.liaisons.length + 1)); });
    await new Promise((ok, ko) => this.tcp.once('error', ko).listen(443, '127.0.0.1', ok));
  }

  arreter() {
    for (const l of this.liaisons) { l.client.destroy(); l.serveur.destroy(); }
    this.tcp?.close();
  }

  // The connections to `hote` still open on the client's side.
  ouvertes() { return this.liaisons.filter((l) => l.hote === this.hote && !l.finie); }

  // Holds what the client writes on every open connection to `hote` but
  // `sauf`, and on those opened from now on until the cut.
  retenir(sauf = null) {
    for (const l of this.ouvertes()) if (l !== sauf && l.etat === 'passe') l.etat = 'retenue';
    this.retenir_nouvelles = true;
  }

  // The held connections: messages (records above ENREGISTREMENT_MESSAGE)
  // and bytes the client wrote that the server never got.
  retenus() {
    const r = { octets: 0, messages: 0 };
    for (const l of this.liaisons) { r.octets += l.retenus.octets; r.messages += l.retenus.messages; }
    return r;
  }

  // Cuts every open connection to `hote` (mode: see the top of this file);
  // answers them.
  couper(mode) {
    this.retenir_nouvelles = false;
    const coupees = this.ouvertes();
    for (const l of coupees) l.couper(mode);
    for (const l of this.liaisons) l.retenus = { octets: 0, messages: 0 };
    return coupees;
  }
}
