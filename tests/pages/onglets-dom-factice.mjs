// A small stand-in for the browser, enough for the local pages and the tab
// bridge: elements, events (capture then bubble), timers the test advances.
import vm from 'node:vm';

export class Evenement {
  constructor(type, init = {}) {
    Object.assign(this, { bubbles: true, button: 0, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, init);
    this.type = type;
    this.defaultPrevented = false;
    this.arrete = false;
  }
  preventDefault() { this.defaultPrevented = true; }
  stopPropagation() { this.arrete = true; }
}

class Cible {
  constructor() { this.ecouteurs = []; }
  addEventListener(type, fn, capture) { this.ecouteurs.push({ type, fn, capture: capture === true || (capture && capture.capture) }); }
  removeEventListener(type, fn) { this.ecouteurs = this.ecouteurs.filter((e) => e.type !== type || e.fn !== fn); }
  appelerEcouteurs(ev, phase) {
    for (const e of [...this.ecouteurs]) {
      if (e.type !== ev.type) continue;
      if (phase === 'capture' && !e.capture) continue;
      if (phase === 'bulle' && e.capture) continue;
      ev.currentTarget = this;
      e.fn.call(this, ev);
    }
  }
}

class Noeud extends Cible {
  constructor(doc) { super(); this.ownerDocument = doc; this.parentNode = null; this.childNodes = []; }
  appendChild(n) { if (n.parentNode) n.parentNode.removeChild(n); n.parentNode = this; this.childNodes.push(n); return n; }
  removeChild(n) { this.childNodes = this.childNodes.filter((c) => c !== n); n.parentNode = null; return n; }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
  set textContent(t) { for (const c of this.childNodes) c.parentNode = null; this.childNodes = []; if (t !== '') this.appendChild(new Texte(this.ownerDocument, String(t))); }
}

class Texte extends Noeud {
  constructor(doc, t) { super(doc); this.nodeType = 3; this.donnees = t; }
  get textContent() { return this.donnees; }
  set textContent(t) { this.donnees = String(t); }
}

class ListeClasses {
  constructor(el) { this.el = el; }
  liste() { return this.el.className.split(/\s+/).filter(Boolean); }
  contains(c) { return this.liste().includes(c); }
  add(c) { if (!this.contains(c)) this.el.className = [...this.liste(), c].join(' '); }
  remove(c) { this.el.className = this.liste().filter((x) => x !== c).join(' '); }
  toggle(c, force) { const on = force === undefined ? !this.contains(c) : force; if (on) this.add(c); else this.remove(c); return on; }
}

export class Element extends Noeud {
  constructor(doc, tag) {
    super(doc);
    this.nodeType = 1; this.tagName = tag.toUpperCase(); this.attributs = {};
    this.className = ''; this.classList = new ListeClasses(this); this.style = {};
    this.hidden = false; this.disabled = false; this.readOnly = false; this.value = '';
    this.title = ''; this.placeholder = ''; this.selectionStart = null; this.selectionEnd = null;
    this.clics = 0;
  }
  setAttribute(n, v) { this.attributs[n] = String(v); if (n === 'id') this.ownerDocument.ids[v] = this; }
  getAttribute(n) { return n in this.attributs ? this.attributs[n] : null; }
  hasAttribute(n) { return n in this.attributs; }
  removeAttribute(n) { delete this.attributs[n]; }
  get href() {
    const h = this.getAttribute('href');
    if (h === null) return '';
    try { return new URL(h, this.ownerDocument.baseURI).href; } catch { return h; }
  }
  set href(v) { this.setAttribute('href', v); }
  get download() { return this.getAttribute('download') || ''; }
  set download(v) { this.setAttribute('download', v); }
  closest(selecteur) {
    // Only what the scripts ask: links with an address.
    for (let n = this; n && n.nodeType === 1; n = n.parentNode) {
      if (selecteur.includes('a[href]') && (n.tagName === 'A' || n.tagName === 'AREA') && n.hasAttribute('href')) return n;
    }
    return null;
  }
  focus() { this.ownerDocument.activeElement = this; }
  select() { this.selectionStart = 0; this.selectionEnd = this.value.length; }
  setSelectionRange(a, b) { this.selectionStart = a; this.selectionEnd = b; }
  click() { this.clics++; this.ownerDocument.defaultView.__clics.push(this); this.dispatchEvent(new Evenement('click')); }
  dispatchEvent(ev) {
    ev.target = ev.target || this;
    const chemin = [];
    for (let n = this; n; n = n.parentNode) chemin.push(n);
    const fenetre = this.ownerDocument.defaultView;
    const tous = [...chemin, fenetre].reverse();  // window, document, …, target
    for (const n of tous) { if (ev.arrete) break; n.appelerEcouteurs(ev, n === this ? 'cible' : 'capture'); }
    if (ev.bubbles) for (const n of [...chemin.slice(1), fenetre]) { if (ev.arrete) break; n.appelerEcouteurs(ev, 'bulle'); }
    return !ev.defaultPrevented;
  }
}

class Document extends Noeud {
  constructor(fenetre, adresse) {
    super(null);
    this.ownerDocument = this; this.nodeType = 9; this.defaultView = fenetre; this.ids = {};
    this.title = ''; this.baseURI = adresse; this.activeElement = null;
    this.documentElement = new Element(this, 'html');
    this.documentElement.clientHeight = 40;
    this.appendChild(this.documentElement);
    this.body = new Element(this, 'body');
    this.documentElement.appendChild(this.body);
  }
  createElement(tag) { return new Element(this, tag); }
  createElementNS(_ns, tag) { return new Element(this, tag); }
  createTextNode(t) { return new Texte(this, t); }
  getElementById(id) {
    if (!this.ids[id]) { const e = new Element(this, id === 'magasin' ? 'input' : 'div'); e.setAttribute('id', id); this.body.appendChild(e); }
    return this.ids[id];
  }
  dispatchEvent(ev) { return Element.prototype.dispatchEvent.call(this, ev); }
}

// A window with fake timers; `invoke` answers the page's command calls.
export function fenetre({ adresse = 'https://orla.kaldo.test/', invoke, sansPont = false } = {}) {
  const minuteurs = [];
  let maintenant = 0;
  const w = new Cible();
  w.__clics = [];
  w.appels = [];
  w.console = { journal: [], log(...a) { this.journal.push(a.map(String).join(' ')); }, warn(...a) { this.journal.push(a.map(String).join(' ')); }, error(...a) { this.journal.push(a.map(String).join(' ')); } };
  w.location = { href: adresse };
  w.document = new Document(w, adresse);
  w.URL = URL; w.Promise = Promise; w.String = String; w.Array = Array; w.Object = Object; w.Error = Error;
  w.setTimeout = (fn, ms) => { minuteurs.push({ fn, t: maintenant + (ms || 0), repete: 0 }); return minuteurs.length; };
  w.setInterval = (fn, ms) => { minuteurs.push({ fn, t: maintenant + ms, repete: ms }); return minuteurs.length; };
  w.clearTimeout = (id) => { if (minuteurs[id - 1]) minuteurs[id - 1].fn = null; };
  w.avancer = (ms) => {
    const fin = maintenant + ms;
    for (;;) {
      const prochain = minuteurs.filter((m) => m.fn && m.t <= fin).sort((a, b) => a.t - b.t)[0];
      if (!prochain) break;
      maintenant = prochain.t;
      const fn = prochain.fn;
      if (prochain.repete) prochain.t += prochain.repete; else prochain.fn = null;
      fn();
    }
    maintenant = fin;
  };
  w.open = function (...args) { w.ouvertures = (w.ouvertures || []).concat([args]); return { fenetre: true }; };
  if (!sansPont) {
    w.__KALDO_INTERNE__ = {
      invoke(commande, args) {
        w.appels.push([commande, args]);
        return invoke ? invoke(commande, args) : Promise.resolve(null);
      },
      listen(nom, fn) { (w.ecoutes = w.ecoutes || {})[nom] = fn; return Promise.resolve(1); },
    };
  }
  w.window = w;
  w.self = w;
  vm.createContext(w);
  return w;
}

export function executer(w, source) {
  vm.runInContext(source, w);
}

// The inline script of a local page, with the build's names put in.
export function scriptDePage(html) {
  const m = html.match(/<script>([\s\S]*?)<\/script>/);
  return m[1].replaceAll('@KALDO_DOMAINE_WEB@', 'kaldo.test').replaceAll('@KALDO_DOMAINE_EDITEUR@', 'tolvane.test');
}

export const attendre = () => new Promise((r) => setImmediate(r));
