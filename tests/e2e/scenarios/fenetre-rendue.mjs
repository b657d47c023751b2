// WhatsApp on, no desktop panel for the tray icon, a window manager
// (openbox): Ctrl+W on the only tab takes the window off the screen (it is
// minimized, since nothing could bring a hidden one back) and the program
// keeps running, the tab bar told that no tab is left; the window manager
// brings it back and it shows the shop choice in a new tab.
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import path from 'node:path';

const executer = promisify(execFile);
const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';

export const xdotool = async (...args) => (await executer('xdotool', args, { timeout: 10000 })).stdout.trim();

// A window manager (openbox) for the run's display, once it manages it.
export async function gestionnaireDeFenetres(t) {
  const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await t.attendre(async () => {
    const { stdout } = await executer('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).catch(() => ({ stdout: '' }));
    return /window id/.test(stdout);
  }, 20000, 'le gestionnaire de fenêtres');
  return wm;
}

// The main window, reparented by the window manager: found by its title
// ("KALDO", then the page's), with whether it is on screen.
export async function principale() {
  const ids = (await xdotool('search', '--name', '^KALDO').catch(() => '')).split('\n').filter(Boolean);
  for (const id of ids) {
    const { stdout } = await executer('xwininfo', ['-id', id]).catch(() => ({ stdout: '' }));
    const largeur = Number(/Width: (\d+)/.exec(stdout)?.[1]);
    if (largeur >= 800) return { id, visible: /Map State: IsViewable/.test(stdout) };
  }
  return null;
}

// The number of colours in the window's content area, under the tab bar: one
// or two while it is blank, many once a page is painted there.
async function couleursDuContenu(t, id) {
  const { stdout } = await executer('xwininfo', ['-id', id]);
  const n = (r) => Number(r.exec(stdout)?.[1]);
  const [x, y, l, h] = [n(/Absolute upper-left X: +(-?\d+)/), n(/Absolute upper-left Y: +(-?\d+)/), n(/Width: (\d+)/),
    n(/Height: (\d+)/)];
  const fichier = path.join(t.dossier, 'contenu.png');
  await executer('import', ['-window', 'root', '-crop', `${l}x${h - 120}+${x}+${y + 120}`, fichier], { timeout: 10000 });
  return Number((await executer('convert', [fichier, '-format', '%k', 'info:'], { timeout: 10000 })).stdout);
}

const ongletsDeLaBarre = (t) =>
  t.inspecteur.evaluer(BARRE, "[...document.querySelectorAll('.onglet')].map((o) => o.textContent)");

export default {
  description: 'sans panneau, Ctrl+W sur le dernier onglet puis la fenêtre rendue par le gestionnaire de fenêtres',
  async executer(t) {
    const wm = await gestionnaireDeFenetres(t);
    try {
      const p = t.lancer([], { KALDO_WHATSAPP: '1' });
      const f = await t.attendre(async () => { const x = await principale(); return x?.visible && x; }, 30000,
        'la fenêtre visible');
      await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000,
        'le premier onglet');

      // Ctrl+W, typed into the focused window.
      await xdotool('windowactivate', '--sync', f.id);
      await xdotool('key', '--clearmodifiers', 'ctrl+w');
      await t.attendre(async () => !(await principale())?.visible, 15000, 'la fenêtre hors de l’écran');
      await t.attendre(async () => !(await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 10000,
        'l’onglet fermé');
      const vide = await t.attendre(async () => { const o = await ongletsDeLaBarre(t); return o.length === 0 && o; },
        10000, 'la barre sans onglet');
      t.verifier(Array.isArray(vide), `barre : ${JSON.stringify(vide)}`);
      await t.pause(1000);
      t.verifier(p.proc.exitCode === null, `le programme s’est arrêté : ${p.lignes().join(' | ')}`);

      // The window manager brings it back, as a click in a task bar would.
      await xdotool('windowactivate', '--sync', f.id).catch(() => xdotool('windowmap', f.id));
      await t.attendre(async () => (await principale())?.visible, 15000, 'la fenêtre de nouveau à l’écran');
      await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000,
        'le choix du magasin dans un nouvel onglet');
      const onglets = await t.attendre(async () => { const o = await ongletsDeLaBarre(t); return o.length > 0 && o; },
        10000, 'la barre avec le nouvel onglet');
      t.verifier(onglets.length === 1, `barre : ${JSON.stringify(onglets)}`);
      const choix = await t.inspecteur.evaluer(INDEX, "document.visibilityState + ' ' + document.body.innerText.length");
      t.verifier(/^visible [1-9]/.test(choix), `page du choix du magasin : ${choix}`);
      // Painted: the first paint of a page can take seconds on a loaded machine.
      await t.attendre(async () => (await couleursDuContenu(t, f.id)) > 16, 30000, 'la page peinte dans la fenêtre');
      await t.capture('fenetre-rendue');
      t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
    } finally {
      wm.kill();
    }
  },
};
