// Test harness for the WhatsApp page script: loads the real script in a vm
// context with a fake window, a fake command bridge, a fake WPP and a fake
// clock, and checks every emitted event against the shared page-event fixture.
import vm from 'node:vm';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const ici = path.dirname(fileURLToPath(import.meta.url));
const racine = process.env.KALDO_SOURCES || path.resolve(ici, '..', '..', '..');
// The script as the host injects it: the build's WhatsApp Web host written in.
export const scriptPourHote = (hote) => fs.readFileSync(path.join(racine, 'scripts', 'wa-page.js'), 'utf8')
  .replaceAll('"__HOTE_WHATSAPP__"', JSON.stringify(hote));
export const TEXTE_SCRIPT = scriptPourHote('web.whatsapp.com');
const FIXTURE = JSON.parse(fs.readFileSync(path.join(racine, 'tests', 'fixtures', 'evenements-web.json'), 'utf8'));

export const T0 = Date.UTC(2026, 11, 15, 9, 0, 0); // page clock at install, ms

// ---------------------------------------------------------------- fake clock
export class Horloge {
  constructor(debut = T0) {
    this.maintenant = debut;
    this.minuteries = new Map();
    this.suivant = 1;
  }

  programmer(fn, ms, periode) {
    const id = this.suivant++;
    const delai = Math.max(0, Number(ms) || 0);
    this.minuteries.set(id, { a: this.maintenant + delai, fn, periode, ordre: id });
    return id;
  }

  annuler(id) { this.minuteries.delete(id); }

  // Runs every microtask and promise chain pending, on the real event loop.
  async vider() {
    for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
  }

  // Moves the clock forward, firing due timers in order.
  async avancer(ms) {
    const cible = this.maintenant + ms;
    await this.vider();
    for (;;) {
      let prochaine = null;
      let id = null;
      for (const [k, m] of this.minuteries) {
        if (m.a <= cible && (!prochaine || m.a < prochaine.a || (m.a === prochaine.a && m.ordre < prochaine.ordre))) {
          prochaine = m;
          id = k;
        }
      }
      if (!prochaine) break;
      this.maintenant = prochaine.a;
      if (prochaine.periode) {
        prochaine.a += prochaine.periode;
        prochaine.ordre = this.suivant++;
      } else {
        this.minuteries.delete(id);
      }
      prochaine.fn();
      await this.vider();
    }
    this.maintenant = cible;
    await this.vider();
  }

  globales() {
    const h = this;
    class FauxDate extends Date {
      constructor(...a) { if (a.length === 0) super(h.maintenant); else super(...a); }
      static now() { return h.maintenant; }
    }
    return {
      setTimeout: (fn, ms) => h.programmer(fn, ms, 0),
      clearTimeout: (id) => h.annuler(id),
      setInterval: (fn, ms) => h.programmer(fn, ms, Math.max(1, Number(ms) || 1)),
      clearInterval: (id) => h.annuler(id),
      Date: FauxDate,
    };
  }
}

// A page value as plain objects of this realm (values made in the vm have
// their own prototypes).
export function enJson(v) { return v === undefined ? undefined : JSON.parse(JSON.stringify(v)); }

// ------------------------------------------------------------ promise helpers
export function jamais() { return new Promise(() => {}); }

export function differe() {
  let resoudre;
  let rejeter;
  const promesse = new Promise((a, b) => { resoudre = a; rejeter = b; });
  return { promesse, resoudre, rejeter };
}

export function erreurWa(code, message) {
  const e = new Error(message || code);
  e.code = code;
  return e;
}

// ------------------------------------------------------------- fake models
export function wid(serialise) {
  const a = serialise.lastIndexOf('@');
  return { user: serialise.slice(0, a), server: serialise.slice(a + 1), _serialized: serialise };
}

// A message model. `chat` is the chat identifier ("336...@c.us", "123@lid", "1203...@g.us").
export function message({ chat = '33612345678@c.us', id = 'M1', fromMe = false, t, type = 'chat', ...reste } = {}) {
  const cle = `${fromMe}_${chat}_${id}`;
  return {
    id: { fromMe, remote: wid(chat), id, _serialized: cle },
    t: t === undefined ? T0 / 1000 : t,
    type,
    isNewMsg: true,
    ...reste,
  };
}

export function discussion(id, { t, msgs = [], modeles = false, ...reste } = {}) {
  const liste = msgs;
  return {
    id: wid(id),
    t,
    msgs: modeles ? { models: liste } : { getModelsArray: () => liste },
    ...reste,
  };
}

// ---------------------------------------------------------------- fake WPP
export function fauxWpp(options = {}) {
  const ecouteurs = new Map();
  const appels = [];
  const w = {
    isInjected: true,
    isReady: true,
    version: '4.6.0',
    etat: { mode: 'MAIN', authentifie: true, principal: true, enLigne: true },
    ecouteurs,
    appels,
    chats: [],
    // Answers of queryExists, one per call (then the last one repeats).
    reponsesExistence: null,
    envoi: null, // (chat, contenu, options) => promise of the result
    deconnexion: null,
    telechargement: null,
    lid: new Map(),
    conn: {
      getStreamData() {
        if (w.etat.mode instanceof Error) throw w.etat.mode;
        return { mode: w.etat.mode, info: undefined };
      },
      isAuthenticated() {
        if (w.etat.authentifie instanceof Error) throw w.etat.authentifie;
        return w.etat.authentifie;
      },
      isMainReady() { return w.etat.principal; },
      isOnline() { return w.etat.enLigne; },
      getBuildConstants() { return { VERSION_STR: '2.3000.1017054665' }; },
      logout() {
        appels.push(['logout']);
        return w.deconnexion ? w.deconnexion() : Promise.resolve(true);
      },
    },
    contact: {
      queryExists(id) {
        appels.push(['queryExists', id]);
        const r = w.reponsesExistence;
        if (typeof r === 'function') return r(id);
        if (Array.isArray(r)) {
          const v = r.length > 1 ? r.shift() : r[0];
          return typeof v === 'function' ? v(id) : Promise.resolve(v);
        }
        return Promise.resolve({ wid: wid(id), biz: false });
      },
      getPnLidEntry(id) {
        appels.push(['getPnLidEntry', id]);
        const e = w.lid.get(id);
        if (typeof e === 'function') return e(id);
        return e === undefined ? Promise.reject(new Error('absent')) : Promise.resolve(e);
      },
    },
    chat: {
      sendTextMessage(chat, texte, opts) {
        appels.push(['sendTextMessage', chat, texte, opts]);
        return w.envoi ? w.envoi(chat, texte, opts) : Promise.resolve({ id: `true_${chat}_3EB0`, ack: 1 });
      },
      sendFileMessage(chat, contenu, opts) {
        appels.push(['sendFileMessage', chat, contenu, opts]);
        return w.envoi ? w.envoi(chat, contenu, opts) : Promise.resolve({ id: `true_${chat}_3EB1`, ack: 1 });
      },
      list(filtre) {
        appels.push(['list', filtre]);
        return Promise.resolve(w.chats);
      },
      downloadMedia(id) {
        appels.push(['downloadMedia', id]);
        return w.telechargement ? w.telechargement(id) : Promise.reject(erreurWa('msg_not_found'));
      },
    },
    on(nom, fn) {
      if (options.ecouteRefusee && options.ecouteRefusee.includes(nom)) throw new Error('refus ' + nom);
      if (!ecouteurs.has(nom)) ecouteurs.set(nom, []);
      ecouteurs.get(nom).push(fn);
    },
  };
  return w;
}

// -------------------------------------------------- conformity with the fixture
// Optional keys of each event and the kind of their value when not null.
const OPTIONNELLES = {
  etat: { raison: 'string' },
  deconnexion: { raison: 'string' },
  battement: { etat: 'string' },
  info: { wajs: 'string', waweb: 'string', ua: 'string' },
  accuse: { ack: 'entier' },
  echec: { detail: 'string' },
  entrant: { de: 'string', nom: 'string', type_message: 'string' },
  statut_message: {},
  sync: { source: 'string' },
  media_debut: { mime: 'string', nom: 'string' },
  media_morceau: {},
  media_fin: {},
  media_echec: { erreur: 'string', detail: 'string' },
  fin_deconnexion: { detail: 'string' },
};
const ETATS = ['deconnecte', 'qr', 'connecte', 'pret', 'restreint'];

function genre(v) {
  if (v === undefined) return 'absent';
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'liste';
  if (typeof v === 'number') return Number.isInteger(v) ? 'entier' : 'fraction';
  return typeof v;
}

function chainesBienFormees(v) {
  if (typeof v === 'string') return v.isWellFormed();
  if (Array.isArray(v)) return v.every(chainesBienFormees);
  if (v && typeof v === 'object') return Object.entries(v).every(([k, x]) => chainesBienFormees(k) && chainesBienFormees(x));
  return true;
}

function sansValeur(g) { return g === 'absent' || g === 'null'; }

// Why `ev` matches no accepted fixture event, or null when it matches one.
export function nonConformite(ev) {
  if (!ev || typeof ev !== 'object' || Array.isArray(ev)) return 'pas un objet';
  if (!chainesBienFormees(ev)) return 'texte mal formé (substitut isolé)';
  const brut = JSON.stringify(ev);
  if (JSON.stringify(JSON.parse(brut)) !== brut || Object.values(ev).some((v) => v === undefined)) {
    return 'valeur non JSON';
  }
  const type = ev.type;
  const optionnelles = OPTIONNELLES[type];
  if (!optionnelles) return `type inconnu ${type}`;
  for (const cle of ['taille', 'index']) {
    if (typeof ev[cle] === 'number' && ev[cle] < 0) return `${type}.${cle} négatif`;
  }
  if ('etat' in ev && ev.etat !== null && !ETATS.includes(ev.etat)) return `état inconnu ${ev.etat}`;
  const modeles = FIXTURE.acceptes.map((a) => a.evenement).filter((f) => f.type === type);
  if (modeles.length === 0) return `aucun événement accepté de type ${type} dans la fixture`;
  for (const [cle, attendu] of Object.entries(optionnelles)) {
    const g = genre(ev[cle]);
    if (!sansValeur(g) && g !== attendu) return `${type}.${cle} de genre ${g} au lieu de ${attendu}`;
  }
  const correspond = modeles.some((f) => {
    const cles = new Set([...Object.keys(f), ...Object.keys(ev)]);
    for (const cle of cles) {
      const a = genre(ev[cle]);
      const b = genre(f[cle]);
      if (cle in optionnelles) {
        if (!sansValeur(a) && !sansValeur(b) && a !== b) return false;
      } else if (a !== b) {
        return false;
      }
    }
    return true;
  });
  return correspond ? null : `clés ou genres sans équivalent accepté: ${brut.slice(0, 200)}`;
}

// --------------------------------------------------------------- the bridge
export function fauxPont() {
  const p = {
    appels: [],
    // (payload) => undefined to accept, or a value / Error to reject with
    refus: null,
    invoke(nom, args) {
      const payload = args && args.payload;
      // `payload` is what the host reads (JSON); `brut` the page's own value.
      p.appels.push({ nom, payload: payload === undefined ? undefined : JSON.parse(JSON.stringify(payload)), brut: payload });
      const r = p.refus ? p.refus(payload) : undefined;
      if (r !== undefined) return Promise.reject(r);
      return Promise.resolve(null);
    },
  };
  return p;
}

// ------------------------------------------------------------------ loading
const pagesChargees = [];

// The minimum of a document that the WA-JS library touches while loading.
function fauxDocument() {
  const element = () => ({ setAttribute() {}, appendChild() {}, addEventListener() {}, remove() {}, style: {} });
  return {
    readyState: 'complete',
    createElement: element,
    addEventListener() {},
    removeEventListener() {},
    querySelector() { return null; },
    querySelectorAll() { return []; },
    getElementsByTagName() { return []; },
    head: element(),
    body: element(),
    documentElement: element(),
  };
}

// Loads the script once in a fresh page. Options: wpp (object, or null for a
// page where WA-JS never installed), pont (null: no bridge), hote, horloge,
// texte (the text to run instead of the page script alone), preparer (called
// with the page's global object before the text runs).
export function charger({ wpp, pont, hote = 'web.whatsapp.com', horloge, texte = TEXTE_SCRIPT, preparer } = {}) {
  const h = horloge || new Horloge();
  const w = wpp === undefined ? fauxWpp() : wpp;
  const p = pont === undefined ? fauxPont() : pont;
  const journal = [];
  const console = {};
  for (const n of ['log', 'info', 'warn', 'error', 'debug']) {
    console[n] = (...a) => journal.push(a.map((x) => (x instanceof Error ? x.message : String(x))).join(' '));
  }
  const bac = {
    location: { hostname: hote, href: `https://${hote}/` },
    navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' },
    console,
    btoa,
    atob,
    document: fauxDocument(),
    addEventListener() {},
    removeEventListener() {},
    localStorage: { getItem() { return null; }, setItem() {}, removeItem() {} },
    ...h.globales(),
  };
  const ctx = vm.createContext(bac);
  const fenetre = vm.runInContext('globalThis', ctx);
  fenetre.window = fenetre;
  fenetre.self = fenetre;
  if (w) fenetre.WPP = w;
  if (p) fenetre.__KALDO_INTERNE__ = p;
  if (preparer) preparer(fenetre);
  const page = {
    horloge: h,
    wpp: w,
    pont: p,
    journal,
    fenetre,
    executer() { vm.runInContext(texte, ctx, { filename: 'wa-page.js' }); },
    get kaldo() { return fenetre.__kaldoWa; },
    evenements(type) {
      const tous = p ? p.appels.map((a) => a.payload) : [];
      return type ? tous.filter((e) => e && e.type === type) : tous;
    },
    oublier() { if (p) p.appels.length = 0; },
    declencher(nom, arg) {
      for (const fn of (w.ecouteurs.get(nom) || [])) fn(arg);
    },
    rendrePret() {
      Object.assign(w.etat, { mode: 'MAIN', authentifie: true, principal: true, enLigne: true });
    },
  };
  page.executer();
  pagesChargees.push(page);
  return page;
}

// Every event emitted by every page loaded since the last call must read as an
// accepted fixture event and go through the bridge under "wa_evenement".
export function verifierConformite() {
  const pages = pagesChargees.splice(0);
  const fautes = [];
  for (const page of pages) {
    if (!page.pont) continue;
    for (const a of page.pont.appels) {
      if (a.nom !== 'wa_evenement') fautes.push(`commande ${a.nom}`);
      const f = nonConformite(a.brut);
      if (f) fautes.push(f);
    }
  }
  assert.deepEqual(fautes, []);
}
