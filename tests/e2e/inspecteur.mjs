// The web engine's own remote inspector, switched on for the run by its
// environment variable (WEBKIT_INSPECTOR_HTTP_SERVER): the harness's eye into
// every webview of the program (address, title, and script evaluation in the
// page's own world) without any test switch in the program.
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { borne } from './bornes.mjs';

const racine = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const WebSocket = createRequire(path.join(racine, 'node_modules/'))('ws');

export const PORT_INSPECTEUR = 9222;

function lire(url) {
  return new Promise((ok, ko) => {
    const req = http.get(url, (r) => {
      let d = '';
      r.on('data', (c) => { d += c; });
      r.on('end', () => ok(d));
    });
    req.on('error', ko);
    req.setTimeout(3000, () => req.destroy(new Error('inspecteur : délai')));
  });
}

const entites = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&#39;/g, "'").replace(/&amp;/g, '&');

export class Inspecteur {
  constructor(port = PORT_INSPECTEUR) { this.base = `127.0.0.1:${port}`; }

  // Every page of the program: [{ titre, adresse, socket }].
  async cibles() {
    const html = await lire(`http://${this.base}/`).catch(() => '');
    const res = [];
    const re = /<div class="targetname">([\s\S]*?)<\/div><div class="targeturl">([\s\S]*?)<\/div>[\s\S]*?ws=' \+ window\.location\.host \+ '([^']+)'/g;
    for (const m of html.matchAll(re)) res.push({ titre: entites(m[1]), adresse: entites(m[2]), socket: m[3] });
    return res;
  }

  // Sends the page whose address satisfies `choisir` to `adresse`, as a link
  // of that page would. A request the page has run is taken. One whose
  // answer did not come may have been lost (on a loaded machine a request
  // evaluated just as the inspector's session closes can be), or may have
  // gone with the page it sent away: it is asked again only while the page
  // stays where it was, and a page that has moved on has taken it. (What the
  // navigation then shows, the page that comes or a refusal, is for the
  // scenario to wait for.)
  async naviguer(choisir, adresse) {
    const test = typeof choisir === 'function' ? choisir : (a) => a.startsWith(choisir);
    const partie = async () => {
      const cibles = await this.cibles();
      return cibles.some((c) => c.adresse === adresse) || !cibles.some((c) => test(c.adresse));
    };
    for (let essai = 0; essai < 3; essai++) {
      try {
        const prise = await this.evaluer(choisir,
          `(setTimeout(function(){location.href=${JSON.stringify(adresse)};},20), true)`, 10000, false);
        if (prise) return;
      } catch (e) {
        if (!/^inspecteur : (pas de réponse|aucune page ne correspond|pas de cible)/.test(e.message)) throw e;
      }
      const fin = Date.now() + borne(2000);
      do {
        if (await partie()) return;
        await new Promise((ok) => setTimeout(ok, 100));
      } while (Date.now() < fin);
    }
  }

  // Evaluates `expression` in the page whose address satisfies `choisir`
  // (a prefix text or a predicate); awaits a promise; returns its JSON value.
  // `attendre` false: only starts the evaluation (true once the page has run it).
  async evaluer(choisir, expression, ms = 10000, attendre = true) {
    const test = typeof choisir === 'function' ? choisir : (a) => a.startsWith(choisir);
    const fin = Date.now() + borne(ms);
    // A target listed a moment ago may be gone by the time its socket opens
    // (a navigation, a web process swap), and a busy machine widens that
    // window: the socket then opens but never announces its target. Look the
    // page up again and retry, within the same limit.
    for (;;) {
      const session = await this.ouvrir(test, choisir, fin);
      if (session) {
        try {
          return await this.executer(session, expression, fin, attendre, ms);
        } finally {
          await session.fermer();
        }
      }
      if (Date.now() > fin) throw new Error('inspecteur : pas de cible');
    }
  }

  // Connects to the page whose address satisfies `test`: a session
  // { envoyer(method, params), ecouter(rappel), fermer() }, or null when the
  // socket announced no target in time.
  async ouvrir(test, choisir, fin) {
    // The list follows navigations with a small delay (a new web process for
    // a new site): look again for a while.
    let cibles = [];
    let cible;
    for (;;) {
      cibles = await this.cibles();
      cible = cibles.find((c) => test(c.adresse));
      if (cible || Date.now() > fin) break;
      await new Promise((ok) => setTimeout(ok, 100));
    }
    if (!cible) {
      throw new Error(`inspecteur : aucune page ne correspond (${choisir}) parmi ${JSON.stringify(cibles.map((c) => c.adresse))}`);
    }
    const ws = new WebSocket(`ws://${this.base}${cible.socket}`);
    const ferme = new Promise((ok) => ws.once('close', ok));
    const fermer = () => {
      ws.close();
      return Promise.race([ferme, new Promise((ok) => setTimeout(ok, 1000))]);
    };
    const attentes = new Map();
    const ecouteurs = [];
    let cibleId = null;
    let prete;
    const cibleConnue = new Promise((ok) => { prete = ok; });
    ws.on('message', (m) => {
      const o = JSON.parse(String(m));
      if (o.method === 'Target.targetCreated' && !cibleId) { cibleId = o.params.targetInfo.targetId; prete(true); }
      if (o.method === 'Target.dispatchMessageFromTarget') {
        const r = JSON.parse(o.params.message);
        const a = attentes.get(r.id);
        if (a) { attentes.delete(r.id); a(r); }
        if (r.id === undefined && r.method) for (const e of ecouteurs) e(r);
      }
    });
    try {
      await new Promise((ok, ko) => { ws.once('open', ok); ws.once('error', ko); });
    } catch (e) {
      await fermer();
      if (Date.now() > fin) throw e;
      return null;
    }
    const delai = Math.max(0, Math.min(3000, fin - Date.now()));
    const connue = await Promise.race([cibleConnue, new Promise((ok) => setTimeout(() => ok(false), delai))]);
    if (!connue) {
      await fermer();
      return null;
    }
    let suivant = 100;
    // Every message waits at most until `fin`: a page that goes away (its
    // tab closed by the very call) never answers.
    const envoyer = (method, params) => new Promise((ok, ko) => {
      const id = ++suivant;
      attentes.set(id, ok);
      setTimeout(() => {
        if (attentes.delete(id)) ko(new Error(`inspecteur : pas de réponse à ${method} à temps`));
      }, Math.max(0, fin - Date.now()));
      ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget',
        params: { targetId: cibleId, message: JSON.stringify({ id, method, params }) } }));
    });
    // The target's own events ({ method, params }), as they come.
    const ecouter = (rappel) => { ecouteurs.push(rappel); };
    return { envoyer, fermer, ecouter };
  }

  // The page keeps nothing of an evaluation: no global holds its result, the
  // remote objects are released, and the text it compiles is the same for
  // the same expression (its engine compiles and caches each new text, so a
  // key built into the text would make every poll of a scenario a new
  // program). The wrapper settles with the JSON text of {ok, v} or {ok, e}.
  async executer({ envoyer }, expression, fin, attendre, ms) {
    const texte = `Promise.resolve().then(function(){return (${expression});}).then(` +
      'function(v){return JSON.stringify({ok:true,v:v});},' +
      'function(e){return JSON.stringify({ok:false,e:(e&&e.message)?e.message:e});})';
    // Only started: true once the page has run it.
    if (!attendre) {
      const lance = await envoyer('Runtime.evaluate', { expression: texte, returnByValue: true });
      return !lance.error && !lance.result?.wasThrown;
    }
    const groupe = 'e2e';
    try {
      const lance = await envoyer('Runtime.evaluate', { expression: texte, objectGroup: groupe });
      const promesse = lance.result?.result;
      if (lance.error || lance.result?.wasThrown || !promesse?.objectId) {
        throw new Error(`inspecteur : évaluation refusée : ${JSON.stringify(lance.error ?? promesse)}`);
      }
      const r = await envoyer('Runtime.awaitPromise', { promiseObjectId: promesse.objectId, returnByValue: true })
        .catch(() => { throw new Error(`inspecteur : pas de réponse en ${ms} ms`); });
      const v = r.result?.result?.value;
      if (r.error || typeof v !== 'string') {
        throw new Error(`inspecteur : pas de réponse (${JSON.stringify(r.error ?? r.result).slice(0, 300)})`);
      }
      const o = JSON.parse(v);
      if (!o.ok) throw Object.assign(new Error(`rejet : ${JSON.stringify(o.e)}`), { rejet: o.e });
      return o.v;
    } finally {
      if (Date.now() < fin) await envoyer('Runtime.releaseObjectGroup', { objectGroup: groupe }).catch(() => {});
    }
  }
}
