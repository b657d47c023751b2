// The WhatsApp station on a stand-in for WhatsApp Web: the real WA-JS and
// page script run in the hidden view, the page gives them a WPP that acts
// like a logged-in session. The engine gets ready, a console send comes back
// acknowledged, and the logout leaves nothing of the session in the profile.
import fs from 'node:fs';
import path from 'node:path';

const INDEX = 'kaldo://localhost/index.html';
const CONSOLE = 'kaldo://localhost/whatsapp-test.html';

// Served at every load; `n` counts the loads across the two runs.
export function page_wa(n) {
  return `<!doctype html><meta charset="utf-8"><title>WhatsApp</title>
<script src="/__agent.js"></script>
<body><h1>WhatsApp de test</h1>
<script>
(async function () {
  // What the earlier session left, before anything is written.
  var bases = indexedDB.databases ? (await indexedDB.databases()).map(function (d) { return d.name; }) : [];
  rapporter('restes-${n}', { cookie: document.cookie, ls: localStorage.getItem('session'), idb: bases });
  document.cookie = 'wa_session=abc; max-age=86400; secure';
  localStorage.setItem('session', 'cles');
  await new Promise(function (ok) {
    var o = indexedDB.open('wa-cles', 1);
    o.onupgradeneeded = function () { o.result.createObjectStore('k'); };
    o.onsuccess = function () { var t = o.result.transaction('k', 'readwrite'); t.objectStore('k').put('v', 'x'); t.oncomplete = ok; };
    o.onerror = ok;
  });
  rapporter('seme-${n}', true);
})();
var W = window.WPP;
rapporter('wpp-${n}', { present: !!W, version: W && W.version });
if (W) {
  var vrai = { configurable: true, get: function () { return true; } };
  Object.defineProperty(W, 'isInjected', vrai);
  Object.defineProperty(W, 'isReady', vrai);
  W.conn = {
    // The stream's mode: a scenario takes WhatsApp offline by setting
    // window.__modeFlux (modeFluxPoser below).
    getStreamData: function () { return { mode: window.__modeFlux || 'MAIN' }; },
    isAuthenticated: function () { return true; },
    isMainReady: function () { return true; },
    isOnline: function () { return true; },
    getBuildConstants: function () { return { VERSION_STR: '2.3000.0' }; },
    logout: async function () { rapporter('logout-${n}', true); return true; },
  };
  W.contact = {
    queryExists: async function (wid) { return { wid: { _serialized: String(wid) } }; },
    getPnLidEntry: async function () { return null; },
  };
  W.chat = {
    sendTextMessage: async function (chat, texte) {
      rapporter('envoi-${n}', { chat: String(chat), texte: texte });
      return { id: 'true_' + chat + '_3EB0ESSAI', ack: 1 };
    },
    list: async function () { return []; },
  };
}
</script>`;
}

// The stand-in page's stream mode ('OFFLINE', 'MAIN'…), told to the page
// script as WhatsApp Web tells it.
export async function modeFluxPoser(t, mode) {
  await t.inspecteur.evaluer('https://web.whatsapp.com/',
    `(window.__modeFlux = ${JSON.stringify(mode)}, window.WPP.emit('conn.stream_mode_changed'), true)`);
}

// Serves the stand-in page on the WhatsApp Web host, numbering its loads.
export function page_wa_servir(t) {
  let chargements = 0;
  t.serveur.page('web.whatsapp.com', '/', (req, res) => {
    chargements += 1;
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' })
      .end(page_wa(chargements));
  });
}

export default {
  description: 'station WhatsApp : prête, envoi acquitté, déconnexion qui efface le profil',
  async executer(t) {
    page_wa_servir(t);
    const p = t.lancer([], { KALDO_WHATSAPP: '1' });
    const wpp = await t.serveur.rapport('wpp-1', 30000);
    t.verifier(wpp.valeur.present, `WA-JS absent de la page : ${JSON.stringify(wpp.valeur)}`);
    await t.serveur.rapport('seme-1', 15000);

    const etat = async (page = INDEX) => {
      const e = await t.inspecteur.evaluer(page, "window.__KALDO__.invoke('wa_etat')");
      return typeof e === 'string' ? JSON.parse(e) : e;
    };
    await t.attendre(async () => (await etat()).etat === 'pret', 20000, 'le moteur prêt');
    const barre = await t.inspecteur.evaluer('kaldo://localhost/onglets.html',
      "window.__KALDO__.invoke('onglets_etat')");
    t.verifier(JSON.stringify(barre).includes('"pret":true'), `barre : ${JSON.stringify(barre)}`);

    // A console send reaches the page and comes back acknowledged.
    const id = await t.inspecteur.evaluer(INDEX,
      "window.__KALDO__.invoke('wa_envoyer_test', { to: '+33 6 12 34 56 78', texte: 'Bonjour de KALDO' })");
    const envoi = await t.serveur.rapport('envoi-1', 15000);
    t.verifier(envoi.valeur.texte === 'Bonjour de KALDO', `envoi : ${JSON.stringify(envoi.valeur)}`);
    await t.attendre(async () => {
      const j = JSON.stringify(await t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('wa_journal')"));
      return j.includes('accuse') && j.includes('3EB0ESSAI');
    }, 15000, `l'accusé de l'envoi ${JSON.stringify(id)}`);
    const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
    const historique = fs.readFileSync(path.join(config, 'whatsapp-envois.json'), 'utf8');
    t.verifier(/^\[\d+\]$/.test(historique), `historique : ${historique}`);
    // The test console, in the tab, with the message in its journal.
    await t.inspecteur.naviguer(INDEX, CONSOLE);
    // (An evaluation that meets the page's own loading is refused: asked again.)
    await t.attendre(async () => t.inspecteur.evaluer(CONSOLE,
      "document.readyState === 'complete' && document.body.innerText.includes('3EB0ESSAI')").catch(() => false),
    15000, 'la console montrant l’accusé dans son journal');
    await t.pause(1000);
    await t.capture('station');

    // Hidden all along, the view's heartbeats keep the 60 s silence watchdog
    // quiet: still ready past 70 s, the last page event younger than it.
    const depuis = Date.now();
    await t.attendre(async () => {
      const e = await etat(CONSOLE);
      t.verifier(e.etat === 'pret' && e.visible === false && e.silence_s < 60,
        `après ${Math.round((Date.now() - depuis) / 1000)} s : ${JSON.stringify(e)}`);
      return Date.now() - depuis > 72000;
    }, 80000, '72 s prêts');
    t.verifier(!p.lignes().some((l) => l.includes('webview_muette')), 'vue jugée muette');

    // Logout: the page is asked, the profile wiped, WhatsApp switched off.
    await t.inspecteur.evaluer(CONSOLE, "window.__KALDO__.invoke('wa_deconnecter')");
    await t.attendre(() => p.lignes().includes('WhatsApp : désactivé (session fermée)'), 20000,
      'la fin de la déconnexion');
    await t.serveur.rapport('logout-1', 15000);
    const reglages = JSON.parse(fs.readFileSync(path.join(config, 'whatsapp.json'), 'utf8'));
    t.verifier(reglages.actif === false, `whatsapp.json : ${JSON.stringify(reglages)}`);
    const e = await etat(CONSOLE);
    t.verifier(e.actif === false && e.etat === 'deconnecte' && e.raison === 'desactive', JSON.stringify(e));
    await p.arreter();

    // The next start loads the page into an empty profile.
    const p2 = t.lancer([], { KALDO_WHATSAPP: '1' });
    const restes = await t.serveur.rapport('restes-2', 30000);
    t.verifier(restes.valeur.cookie === '' && restes.valeur.ls === null &&
      !restes.valeur.idb.includes('wa-cles'), `profil non effacé : ${JSON.stringify(restes.valeur)}`);
    await p2.arreter();
  },
};
