// The program started again while a restart waits for its new program's
// sign: that start hands over like any other and ends with code 0, the new
// program comes up and shows its window to it, nothing is refused or
// removed, and one program runs afterwards. The restarted program is named
// as one started from the launcher: its process, its windows' class.
//
// The package stands in for the new program as the real one arrives: the
// file beside the program becomes a copy of the real build, started under
// the very name it was started with, so that the new program runs from
// `<program>.nouveau` exactly as a release does. Before that it waits until
// the second start has connected to the place of the running program.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Inspecteur, PORT_INSPECTEUR } from '../inspecteur.mjs';
import { vivant } from '../processus.mjs';
import { demanderRedemarrage, programmeCleEssai, publier } from './mise-a-jour.mjs';

const executer = promisify(execFile);
const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';
const PORT_NOUVEAU = PORT_INSPECTEUR + 1;

function remplacant(lance, suite, reel) {
  return `#!/bin/bash
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
echo $$ > '${lance}.tmp' && mv '${lance}.tmp' '${lance}'
for i in $(seq 600); do [ -e '${suite}' ] && break; sleep 0.1; done
cp '${reel}' "$0.tmp" && mv "$0.tmp" "$0"
WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:${PORT_NOUVEAU} exec -a "$0" "$0" "$@"
`;
}

// The connections to the place of the profile's program: the listening
// socket and every connection it has taken or queued share its socket's name.
function prisesPlace() {
  return fs.readFileSync('/proc/net/unix', 'utf8').split('\n').filter((l) => /\/kaldo-instance-[0-9a-f]+$/.test(l)).length;
}

// The class of the program's visible main window.
async function classeFenetre(t) {
  const f = await t.attendre(async () => (await t.fenetres('KALDO')).find((x) => x.visible), 30000, 'une fenêtre visible');
  const { stdout } = await executer('xprop', ['-id', f.id, 'WM_CLASS']);
  return stdout.trim();
}

export default {
  description: 'second démarrage pendant un redémarrage : il passe la main, rien n’est refusé, un seul programme ensuite',
  async executer(t) {
    const lance = path.join(t.dossier, 'nouveau-lance');
    const suite = path.join(t.dossier, 'suite');
    const { copie, cle } = programmeCleEssai(t);
    publier(t, remplacant(lance, suite, t.programme), cle);
    const suivi = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop', 'mises-a-jour.json');

    const p = t.lancer([], {}, copie);
    await t.attendre(() => p.lignes().includes('Mise à jour 0.6.0 téléchargée, installée à la fermeture'), 30000,
      'la mise à jour téléchargée');
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === BARRE), 30000, 'la barre');
    const classeNormale = await classeFenetre(t);
    t.verifier(classeNormale === 'WM_CLASS(STRING) = "kaldo-desktop", "Kaldo-desktop"', `classe : ${classeNormale}`);
    await demanderRedemarrage(t, BARRE);

    // The old program waits for the sign: the second start connects then.
    await t.attendre(() => fs.existsSync(lance), 30000, 'le nouveau programme lancé');
    const nouveau = Number(fs.readFileSync(lance, 'utf8').trim());
    // A try given up before this one (on a loaded machine the web engine may
    // outlast its bound) said so already: only this restart's end counts.
    const abandons = () => p.lignes().filter((l) => l.startsWith('Mise à jour : installation impossible')).length;
    const abandonsAvant = abandons();
    const avant = prisesPlace();
    t.verifier(avant === 1, `${avant} prises au nom de la place avant le second démarrage`);
    const second = t.lancer([], {}, copie);
    try {
      await t.attendre(() => prisesPlace() > 1 || second.proc.exitCode !== null, 30000, 'la connexion du second démarrage');
      t.verifier(second.proc.exitCode === null, `second démarrage fini avant le nouveau programme : ${second.lignes().join(' | ')}`);
      t.verifier(p.proc.exitCode === null && abandons() === abandonsAvant,
        'le redémarrage a fini avant le second démarrage');
      fs.writeFileSync(suite, '');

      let finSecond = null;
      second.fin.then((f) => { finSecond = f; });
      await t.attendre(() => finSecond, 40000, 'la fin du second démarrage');
      t.verifier(finSecond.code === 0, `second démarrage : ${JSON.stringify(finSecond)} ; ${second.lignes().join(' | ')}`);
      t.verifier(second.lignes().includes('KALDO : déjà ouvert, sa fenêtre est montrée') &&
        !second.lignes().some((l) => l.startsWith('Mise à jour')), `lignes du second démarrage : ${second.lignes().join(' | ')}`);

      let finAncien = null;
      p.fin.then((f) => { finAncien = f; });
      await t.attendre(() => finAncien, 40000, 'la fin de l’ancien programme');
      t.verifier(finAncien.code === 0 && abandons() === abandonsAvant,
        `ancien programme : ${JSON.stringify(finAncien)} ; ${p.lignes().filter((l) => l.startsWith('Mise à jour')).join(' | ')}`);

      // Nothing refused, nothing left beside the program, which is now the
      // new one.
      await t.attendre(() => !fs.existsSync(suivi) || !JSON.parse(fs.readFileSync(suivi, 'utf8')).essai, 20000,
        'la fin de l’essai');
      const etat = fs.existsSync(suivi) ? JSON.parse(fs.readFileSync(suivi, 'utf8')) : {};
      t.verifier(!(etat.refusees ?? []).length, `mises-a-jour.json : ${JSON.stringify(etat)}`);
      const restes = fs.readdirSync(path.dirname(copie)).filter((n) => n !== path.basename(copie));
      t.verifier(restes.length === 0, `fichiers à côté du programme : ${restes.join(' ')}`);
      t.verifier(fs.readFileSync(copie).equals(fs.readFileSync(t.programme)), 'le nouveau programme n’a pas pris sa place');

      // One program runs, named as a start from the launcher names it.
      t.verifier(vivant(nouveau), 'le nouveau programme ne tourne plus');
      const comm = fs.readFileSync(`/proc/${nouveau}/comm`, 'utf8').trim();
      t.verifier(comm === 'kaldo-desktop', `nom du nouveau programme : ${comm}`);
      const argv0 = fs.readFileSync(`/proc/${nouveau}/cmdline`, 'utf8').split('\0')[0];
      const inspecteur = new Inspecteur(PORT_NOUVEAU);
      await t.attendre(async () => (await inspecteur.cibles()).some((c) => c.adresse === INDEX), 30000,
        'le premier onglet du nouveau programme');
      const classe = await classeFenetre(t);
      t.verifier(classe === classeNormale, `classe après le redémarrage : ${classe} (argv[0] ${argv0})`);
      const programmes = fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e) && vivant(Number(e))).filter((e) => {
        try { return fs.readFileSync(`/proc/${e}/comm`, 'utf8').trim().startsWith('kaldo-desktop'); } catch { return false; }
      });
      t.verifier(programmes.length === 1 && Number(programmes[0]) === nouveau, `programmes : ${programmes.join(' ')}`);
      await t.pause(1000);
      await t.capture('nouveau-programme');
    } finally {
      fs.writeFileSync(suite, '');
      try { process.kill(nouveau, 'SIGTERM'); } catch { /* already gone */ }
      await t.attendre(() => !vivant(nouveau), 15000, 'la fin du nouveau programme');
    }
  },
};
