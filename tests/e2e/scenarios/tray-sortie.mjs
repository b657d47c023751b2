// The tray icon seen by a desktop panel: a stand-in StatusNotifier watcher
// and host on the session bus reads the item and its menu over dbusmenu and
// clicks entries. "Démarrer avec l'ordinateur" writes the autostart entry and
// both marks follow; closing the window with WhatsApp on keeps the program
// running and "Ouvrir KALDO" shows it again; "Quitter KALDO" with WhatsApp off
// ends the program with code 0.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const INDEX = 'kaldo://localhost/index.html';

// The stand-in panel: its report lines, and commands written to it.
class Panneau {
  constructor(t) {
    this.t = t;
    this.messages = [];
    this.proc = spawn(path.join(path.dirname(t.programme), 'kaldo-hote-sni'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => {
      try { this.messages.push(JSON.parse(l)); } catch { this.messages.push({ evenement: 'illisible', l }); }
    });
  }
  async attendre(evenement, depuis = 0, ms = 20000) {
    return this.t.attendre(() => this.messages.slice(depuis).find((m) => m.evenement === evenement), ms,
      `le panneau reçoit « ${evenement} »`);
  }
  async menu() {
    const n = this.messages.length;
    this.proc.stdin.write('menu\n');
    const m = await this.t.attendre(() => this.messages.slice(n).find((x) => x.evenement === 'menu' || x.evenement === 'erreur'),
      30000, 'le menu de l’icône');
    this.t.verifier(m.evenement === 'menu', `menu illisible : ${JSON.stringify(m)}`);
    return m.elements;
  }
  // `sortie`: the click ends the program, which may go before it answers, or
  // still be ending when the panel stops waiting; its exit code tells.
  async activer(libelle, sortie = false) {
    const e = (await this.menu()).find((x) => x.label === libelle);
    this.t.verifier(e, `pas d’entrée « ${libelle} »`);
    const n = this.messages.length;
    this.proc.stdin.write(`activer ${e.id}\n`);
    const r = await this.t.attendre(() => this.messages.slice(n).find((x) => x.evenement === 'active' || x.evenement === 'erreur'),
      30000, `clic sur « ${libelle} »`);
    const parti = sortie && /NoReply|disconnected|Timeout/.test(r.message ?? '');
    this.t.verifier(r.evenement === 'active' || parti, `clic refusé : ${JSON.stringify(r)}`);
  }
  arreter() { this.proc.stdin.end(); this.proc.kill(); }
}

const visible = async (t) => (await t.fenetres('KALDO')).some((x) => x.visible);
const compter = (p, ligne) => p.lignes().filter((l) => l === ligne).length;

export default {
  description: 'icône et menu vus par un panneau, démarrage avec l’ordinateur, fermeture et sortie',
  async executer(t) {
    const panneau = new Panneau(t);
    try {
      await panneau.attendre('pret');
      const entree = path.join(process.env.XDG_CONFIG_HOME, 'autostart', 'fr.kaldo.desktop.desktop');
      const preferences = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop', 'demarrage.json');

      // 1. WhatsApp on: closing the window keeps the program running.
      let p = t.lancer([], { KALDO_WHATSAPP: '1' });
      await panneau.attendre('item');
      await t.attendre(() => visible(t), 20000, 'la fenêtre visible');
      let menu = await panneau.menu();
      t.verifier(menu.some((e) => e.label === 'WhatsApp : pas prêt'), `état : ${JSON.stringify(menu)}`);
      // No stored wish: it follows WhatsApp, and the entry is written at start.
      t.verifier(menu.find((e) => e.label === 'Démarrer avec l\'ordinateur').coche === 1, 'la case ne suit pas WhatsApp');
      t.verifier(fs.existsSync(entree), 'pas d’entrée de démarrage avec WhatsApp actif');
      await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000, 'le premier onglet');
      // The last tab closed asks the window to close. The page goes with its
      // tab, so the inspector may get no answer.
      await t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('onglet_fermer_actif')", 5000, false).catch(() => {});
      await t.attendre(async () => !(await visible(t)), 10000, 'la fenêtre cachée');
      await t.pause(1000);
      t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté à la fermeture');
      await panneau.activer('Ouvrir KALDO');
      await t.attendre(() => visible(t), 10000, 'la fenêtre de nouveau visible');
      await t.capture('fenetre-rouverte');
      t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
      await p.arreter();

      // 2. WhatsApp off, no stored wish: the entry goes at start, then one click
      // brings it back.
      const avant = panneau.messages.length;
      p = t.lancer();
      const item = await panneau.attendre('item', avant);
      t.verifier(item.id === 'kaldo' && item.titre === 'KALDO', `item : ${JSON.stringify(item)}`);
      await t.attendre(() => visible(t), 20000, 'la fenêtre visible');
      menu = await panneau.menu();
      const textes = menu.filter((e) => e.profondeur === 1).map((e) => (e.type === 'separator' ? '-' : e.label));
      t.verifier(JSON.stringify(textes) === JSON.stringify(['Ouvrir KALDO', '-', 'WhatsApp : inactif', '-',
        'Démarrer avec l\'ordinateur', 'Démarrage automatique de l\'ordinateur…', '-', 'Quitter KALDO']),
      `menu de l’icône : ${JSON.stringify(textes)}`);
      const etat = menu.find((e) => e.label === 'WhatsApp : inactif');
      t.verifier(!etat.enabled, 'la ligne d’état est cliquable');
      let caseDem = menu.find((e) => e.label === 'Démarrer avec l\'ordinateur');
      t.verifier(caseDem.toggle === 'checkmark' && caseDem.coche === 0, `case : ${JSON.stringify(caseDem)}`);
      t.verifier(!fs.existsSync(entree), 'entrée de démarrage présente sans souhait');
      t.verifier(compter(p, 'Démarrage avec l\'ordinateur : désactivé') === 1, `lignes : ${p.lignes().join(' | ')}`);
      await t.capture('barre-de-menus');

      await panneau.activer('Démarrer avec l\'ordinateur');
      await t.attendre(() => fs.existsSync(entree), 10000, 'l’entrée de démarrage de session');
      const texte = fs.readFileSync(entree, 'utf8');
      t.verifier(texte.includes(`\nExec=${fs.realpathSync(t.programme)} --au-demarrage\n`), `entrée : ${texte}`);
      t.verifier(JSON.parse(fs.readFileSync(preferences, 'utf8')).auto === true, 'souhait non enregistré');
      await t.attendre(async () => (await panneau.menu()).find((e) => e.label === 'Démarrer avec l\'ordinateur').coche === 1,
        10000, 'la case cochée dans le menu de l’icône');
      // One click, one change: the mark set by the program does not click again.
      await t.pause(500);
      t.verifier(compter(p, 'Démarrage avec l\'ordinateur : activé') === 1 &&
                 compter(p, 'Démarrage avec l\'ordinateur : désactivé') === 1, `lignes : ${p.lignes().join(' | ')}`);
      t.verifier(fs.existsSync(entree), 'entrée retirée après coup');

      // The help page opens in a new tab.
      await panneau.activer('Démarrage automatique de l\'ordinateur…');
      await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === 'kaldo://localhost/demarrage-auto.html'),
        20000, 'la page d’aide dans un onglet');
      const titre = await t.inspecteur.evaluer('kaldo://localhost/demarrage-auto.html', 'document.title');
      t.verifier(titre === 'KALDO - Démarrage automatique', `titre : ${titre}`);
      await t.pause(1000);
      await t.capture('aide-demarrage');

      await panneau.activer('Quitter KALDO', true);
      const fin = await Promise.race([p.fin, t.pause(t.borne(30000)).then(() => null)]);
      t.verifier(fin && fin.code === 0, `sortie : ${JSON.stringify(fin)}`);
    } finally {
      panneau.arreter();
    }
  },
};
