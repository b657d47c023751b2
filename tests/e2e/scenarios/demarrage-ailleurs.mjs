// The program started again on the same profile from elsewhere than the
// running one: with no runtime folder, with another one, through a bind
// mount of the data folder, after the running program's runtime folder was
// emptied, and after its data folder was deleted. Each later start hands
// over as a start from the launcher does: it ends by itself with code 0 and
// "sa fenêtre est montrée", the running program's window is shown (it is
// hidden again before the next case), and only the running program is left.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import path from 'node:path';
import { fin } from './demarrage-second.mjs';
import { xdotool } from './fenetre-rendue.mjs';

const executer = promisify(execFile);

// The programs of this run's process namespace, by their short name.
function programmes() {
  return fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e)).filter((e) => {
    try {
      return fs.readFileSync(`/proc/${e}/comm`, 'utf8').trim() === 'kaldo-desktop';
    } catch {
      return false; // gone meanwhile
    }
  }).map(Number);
}

export default {
  description: 'démarrage d’ailleurs : autre dossier d’exécution, aucun, montage, dossier vidé ou supprimé, il passe la main',
  async executer(t) {
    const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
    const execution = process.env.XDG_RUNTIME_DIR;
    const visible = async () => (await t.fenetres('KALDO')).some((x) => x.visible);
    const p = t.lancer(['--au-demarrage']);
    await t.attendre(() => fs.existsSync(path.join(donnees, 'instance.canal', 'prise')), 30000, 'la prise du programme');
    await t.attendre(async () => (await t.fenetres('KALDO')).length > 0, 30000, 'la fenêtre du programme');
    t.verifier(!(await visible()), 'fenêtre visible malgré --au-demarrage');

    const autre = path.join(t.dossier, 'execution-2');
    fs.mkdirSync(autre, { mode: 0o700, recursive: true });
    const montage = path.join(t.dossier, 'montage');
    const cas = [
      { nom: 'sans dossier d’exécution', env: { XDG_RUNTIME_DIR: '' } },
      { nom: 'autre dossier d’exécution', env: { XDG_RUNTIME_DIR: autre } },
      {
        nom: 'données par un montage',
        env: { XDG_DATA_HOME: montage },
        avant: async () => {
          fs.mkdirSync(montage, { mode: 0o700, recursive: true });
          await executer('mount', ['--bind', process.env.XDG_DATA_HOME, montage]);
        },
      },
      {
        nom: 'dossier d’exécution vidé',
        env: {},
        avant: () => {
          for (const e of fs.readdirSync(execution)) fs.rmSync(path.join(execution, e), { recursive: true, force: true });
        },
      },
      {
        nom: 'dossier des données supprimé',
        env: {},
        avant: () => fs.rmSync(donnees, { recursive: true, force: true, maxRetries: 10 }),
      },
    ];
    for (const c of cas) {
      if (c.avant) await c.avant();
      const q = t.lancer([], c.env);
      const f = await fin(t, q, `la fin du démarrage (${c.nom})`);
      t.verifier(f.code === 0 && q.lignes().includes('KALDO : déjà ouvert, sa fenêtre est montrée'),
        `${c.nom} : ${JSON.stringify(f)} ; ${q.lignes().join(' | ')}`);
      // Answered once the running program's loop had shown it.
      t.verifier(await visible(), `${c.nom} : la fenêtre du programme en cours n’est pas montrée`);
      t.verifier(p.proc.exitCode === null, `${c.nom} : le programme en cours s’est arrêté`);
      const restants = programmes();
      t.verifier(restants.length === 1 && restants[0] === p.proc.pid, `${c.nom} : programmes ${JSON.stringify(restants)}`);
      if (c === cas[cas.length - 1]) await t.capture('fenetre-montree');
      // Hidden again for the next case.
      for (const w of await t.fenetres('KALDO')) await xdotool('windowunmap', '--sync', w.id).catch(() => {});
      await t.attendre(async () => !(await visible()), 10000, `${c.nom} : la fenêtre cachée de nouveau`);
    }
    // The data folder made again holds the place: the lock, and the socket.
    await t.attendre(() => fs.existsSync(path.join(donnees, 'instance.verrou')) &&
      fs.existsSync(path.join(donnees, 'instance.canal', 'prise')), 10000, 'le dossier des données refait');
  },
};
