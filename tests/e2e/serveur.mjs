// The test server of an end-to-end run: HTTPS on 127.0.0.1:443 for every test
// name (one certificate, signed by the run's CA), plain HTTP on 127.0.0.1:80.
// Pages are the agents: they call the program's bridges and POST what they saw
// to /__rapport on their own origin; the scenario waits for those reports.
import https from 'node:https';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { borne } from './bornes.mjs';

// Served on every host at /__agent.js: `rapporter(nom, valeur)` and
// `essayer(nom, fn)` (runs fn, reports {ok, valeur} or {ok: false, erreur}).
const AGENT = `
window.rapporter = function (nom, valeur) {
  return fetch('/__rapport', { method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ nom, valeur, adresse: location.href }) });
};
window.essayer = async function (nom, fn) {
  let r;
  try { r = { ok: true, valeur: await fn() }; }
  catch (e) { r = { ok: false, erreur: e instanceof Error ? e.message : e }; }
  await rapporter(nom, r);
  return r;
};
`;

export class ServeurTest {
  constructor(dossierTls) {
    this.tls = { key: fs.readFileSync(path.join(dossierTls, 'serveur.key')),
                 cert: fs.readFileSync(path.join(dossierTls, 'serveur.pem')) };
    this.routes = new Map();   // "hote chemin" -> handler(req, res, corps)
    this.rapports = [];        // { nom, valeur, adresse, hote }
    this.requetes = [];        // { hote, methode, chemin, https }
    this.attentes = new Set();
  }

  // Serves `contenu` (text: HTML; function: (req, res, corps) handler) at host + path.
  page(hote, chemin, contenu) {
    this.routes.set(`${hote} ${chemin}`, contenu);
  }

  async demarrer() {
    const traiter = (sur) => (req, res) => this.#traiter(req, res, sur);
    this.https = https.createServer(this.tls, traiter(true));
    this.http = http.createServer(traiter(false));
    await Promise.all([
      new Promise((ok, ko) => this.https.once('error', ko).listen(443, '127.0.0.1', ok)),
      new Promise((ok, ko) => this.http.once('error', ko).listen(80, '127.0.0.1', ok)),
    ]);
  }

  arreter() {
    for (const s of [this.https, this.http]) { s?.closeAllConnections?.(); s?.close(); }
  }

  // The first report named `nom` (and accepted by `filtre`), waiting at most `ms`.
  rapport(nom, ms = 15000, filtre = () => true) {
    const trouver = () => this.rapports.find((r) => r.nom === nom && filtre(r));
    return this.attendre(trouver, ms, `le rapport « ${nom} »`);
  }

  // Resolves with the first truthy value of `test()`, re-evaluated on every
  // request received; rejects after `ms` on a quiet machine (bornes.mjs).
  attendre(test, ms, quoi) {
    ms = borne(ms);
    return new Promise((ok, ko) => {
      const essai = () => {
        const v = test();
        if (v) { clearTimeout(minuteur); this.attentes.delete(essai); ok(v); }
      };
      const minuteur = setTimeout(() => {
        this.attentes.delete(essai);
        ko(new Error(`attendu en ${ms} ms : ${quoi}`));
      }, ms);
      this.attentes.add(essai);
      essai();
    });
  }

  #traiter(req, res, sur) {
    const hote = (req.headers.host || '').replace(/:\d+$/, '');
    const url = new URL(req.url, 'http://x');
    const morceaux = [];
    req.on('data', (m) => morceaux.push(m));
    req.on('end', () => {
      const corps = Buffer.concat(morceaux);
      this.requetes.push({ hote, methode: req.method, chemin: url.pathname, https: sur });
      try {
        this.#repondre(req, res, hote, url, corps);
      } catch (e) {
        res.writeHead(500).end(String(e));
      }
      for (const a of [...this.attentes]) a();
    });
  }

  #repondre(req, res, hote, url, corps) {
    if (url.pathname === '/__agent.js') {
      res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-store' }).end(AGENT);
      return;
    }
    if (url.pathname === '/__rapport' && req.method === 'POST') {
      let r;
      try { r = JSON.parse(corps.toString('utf8')); } catch { r = { nom: '?', valeur: corps.toString() }; }
      this.rapports.push({ ...r, hote });
      res.writeHead(204).end();
      return;
    }
    const route = this.routes.get(`${hote} ${url.pathname}`);
    if (typeof route === 'function') { route(req, res, corps); return; }
    if (typeof route === 'string') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }).end(route);
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' }).end('introuvable');
  }
}
