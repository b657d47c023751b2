// Drives one scenario inside the run's namespaces (started by interieur.sh):
// starts the test server, hands the scenario its toolbox `t`, takes a
// screenshot when the scenario fails, and stops everything it started.
//   node pilote.mjs <scenario.mjs> <program> <run folder>
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import path from 'node:path';
import { ServeurTest } from './serveur.mjs';
import { noms } from './noms.mjs';
import { Inspecteur, PORT_INSPECTEUR } from './inspecteur.mjs';
import { processusDessous } from './processus.mjs';
import { borne } from './bornes.mjs';

const executer = promisify(execFile);
const [fichierScenario, programme, dossier] = process.argv.slice(2);
const nomScenario = path.basename(fichierScenario, '.mjs');

const pause = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Polls `test` (sync or async) every 100 ms until it gives a truthy value,
// for at most `ms` on a quiet machine (bornes.mjs).
async function attendre(test, ms, quoi) {
  const fin = Date.now() + borne(ms);
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > fin) throw new Error(`attendu en ${borne(ms)} ms : ${quoi}`);
    await pause(100);
  }
}

class Programme {
  constructor(args, env, executable) {
    this.journal = '';
    this.fichier = fs.createWriteStream(path.join(dossier, 'programme.log'), { flags: 'a' });
    const complet = { ...process.env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${PORT_INSPECTEUR}`, ...env };
    this.proc = spawn(executable, args, { env: complet, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const flux of [this.proc.stdout, this.proc.stderr]) {
      flux.on('data', (m) => { this.journal += m; this.fichier.write(m); });
    }
    this.fin = new Promise((ok) => this.proc.on('exit', (code, signal) => ok({ code, signal })));
  }
  // The lines the program wrote on standard error (and standard output).
  lignes() { return this.journal.split('\n').filter(Boolean); }
  // The pids of the web engine's page processes below the program.
  processusWeb() {
    return processusDessous(this.proc.pid).filter((x) => x.nom.startsWith('WebKitWebProces')).map((x) => x.pid);
  }
  async arreter() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const fini = await Promise.race([this.fin, pause(3000).then(() => null)]);
      if (!fini) this.proc.kill('SIGKILL');
    }
    await this.fin;
    this.fichier.end();
  }
}

// Top-level X windows whose name is `titre`: [{ id, visible, largeur, hauteur }].
async function fenetres(titre) {
  const { stdout } = await executer('xwininfo', ['-root', '-children']).catch(() => ({ stdout: '' }));
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "(.*)":/gm)].filter((m) => m[2] === titre).map((m) => m[1]);
  const res = [];
  for (const id of ids) {
    const { stdout: info } = await executer('xwininfo', ['-id', id]).catch(() => ({ stdout: '' }));
    res.push({
      id,
      visible: /Map State: IsViewable/.test(info),
      largeur: Number(/Width: (\d+)/.exec(info)?.[1]),
      hauteur: Number(/Height: (\d+)/.exec(info)?.[1]),
    });
  }
  return res;
}

async function capture(nom) {
  const fichier = path.join(dossier, `${nom}.png`);
  await executer('import', ['-window', 'root', fichier], { timeout: 10000 }).catch((e) => {
    console.error(`capture impossible : ${e.message}`);
  });
  return fichier;
}

const serveur = new ServeurTest(path.join(dossier, 'tls'));
const programmes = [];
const t = {
  noms, dossier, serveur, attendre, pause, borne, fenetres, capture, programme,
  inspecteur: new Inspecteur(),
  // Starts the real program (no test switch: only arguments and environment),
  // or a copy of it (`executable`).
  lancer(args = [], env = {}, executable = programme) {
    const p = new Programme(args, env, executable);
    programmes.push(p);
    return p;
  },
  // Fails the scenario with `message` unless `condition` holds.
  verifier(condition, message) { if (!condition) throw new Error(message); },
};

let code = 0;
try {
  const { default: scenario } = await import(fichierScenario);
  await serveur.demarrer();
  console.log(`e2e ${nomScenario} : ${scenario.description ?? ''}`);
  await scenario.executer(t);
  console.log(`e2e ${nomScenario} : réussi`);
} catch (e) {
  code = 1;
  const image = await capture('echec');
  console.error(`e2e ${nomScenario} : ÉCHEC : ${e.stack || e}`);
  console.error(`capture : ${image}`);
  for (const p of programmes) console.error(`--- sortie du programme ---\n${p.journal.slice(-4000)}`);
  console.error(`--- rapports des pages ---\n${JSON.stringify(serveur.rapports, null, 1).slice(-3000)}`);
} finally {
  for (const p of programmes) await p.arreter();
  serveur.arreter();
}
process.exit(code);
