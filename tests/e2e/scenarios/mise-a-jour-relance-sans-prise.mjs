// A program that could not listen for later starts (nothing in its folders
// takes its socket) holds the profile's place all the same: a later start
// says so and ends with code 1, no second program. Once its data folder
// takes a socket, its restart for an update hands the place to the new
// program, with the socket if the running program has made it by then, or
// without: the release lands, nothing is refused, the old program ends with
// code 0, and the new one listens, so that a start afterwards hands over to
// it.
//
// No runtime folder for the program (empty XDG_RUNTIME_DIR), and a file
// where the data folder's own socket folder would be. The package stands in
// for the new program: it answers its check as release 0.6.0, becomes a
// copy of the real build under the very name it was started with, and runs
// it.
import fs from 'node:fs';
import path from 'node:path';
import { PORT_INSPECTEUR } from '../inspecteur.mjs';
import { vivant } from '../processus.mjs';
import { fin } from './demarrage-second.mjs';
import { demanderRedemarrage, programmeCleEssai, publier } from './mise-a-jour.mjs';

const BARRE = 'kaldo://localhost/onglets.html';
const PORT_NOUVEAU = PORT_INSPECTEUR + 1;
const SANS_DOSSIER_D_EXECUTION = { XDG_RUNTIME_DIR: '' };

export function remplacant(lance, reel) {
  return `#!/bin/bash
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
echo $$ > '${lance}.tmp' && mv '${lance}.tmp' '${lance}'
cp '${reel}' "$0.tmp" && mv "$0.tmp" "$0"
WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:${PORT_NOUVEAU} exec -a "$0" "$0" "$@"
`;
}

// The restart of `p` (running `copie`, its package `remplacant(lance, …)`)
// asked from the tab bar: the new program comes, the old one ends with code
// 0, the release lands (the program's file is the new one, no trial left,
// nothing refused), and a start afterwards (with `env`) hands over to the
// new program, which is ended at the end.
export async function relanceAboutie(t, p, copie, lance, env = {}) {
  const suivi = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop', 'mises-a-jour.json');
  await demanderRedemarrage(t, BARRE);
  await t.attendre(() => fs.existsSync(lance), 30000, 'le nouveau programme lancé');
  const nouveau = Number(fs.readFileSync(lance, 'utf8').trim());
  try {
    const f1 = await fin(t, p, 'la fin de l’ancien programme');
    const maj = p.lignes().filter((l) => l.startsWith('Mise à jour'));
    t.verifier(f1.code === 0 && !maj.some((l) => l.includes('installation impossible') || l.includes('refusée')),
      `ancien programme : ${JSON.stringify(f1)} ; ${maj.join(' | ')}`);
    t.verifier(fs.readFileSync(copie).equals(fs.readFileSync(t.programme)), 'le nouveau programme n’a pas pris sa place');
    await t.attendre(() => !fs.existsSync(suivi) || !JSON.parse(fs.readFileSync(suivi, 'utf8')).essai, 20000,
      'la fin de l’essai');
    const etat = fs.existsSync(suivi) ? JSON.parse(fs.readFileSync(suivi, 'utf8')) : {};
    t.verifier(!(etat.refusees ?? []).length, `mises-a-jour.json : ${JSON.stringify(etat)}`);
    t.verifier(vivant(nouveau), 'le nouveau programme ne tourne plus');

    const apres = t.lancer([], env, copie);
    const f2 = await fin(t, apres, 'la fin du démarrage suivant');
    t.verifier(f2.code === 0 && apres.lignes().includes('KALDO : déjà ouvert, sa fenêtre est montrée'),
      `démarrage après le redémarrage : ${JSON.stringify(f2)} ; ${apres.lignes().join(' | ')}`);
    t.verifier(vivant(nouveau), 'le nouveau programme s’est arrêté');
  } finally {
    try { process.kill(nouveau, 'SIGTERM'); } catch { /* already gone */ }
    await t.attendre(() => !vivant(nouveau), 15000, 'la fin du nouveau programme');
  }
}

export default {
  description: 'redémarrage sans prise pour les démarrages : la place passe, la version n’est pas refusée, un démarrage ensuite passe la main',
  async executer(t) {
    const lance = path.join(t.dossier, 'nouveau-lance');
    const { copie, cle } = programmeCleEssai(t);
    publier(t, remplacant(lance, t.programme), cle);
    const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
    fs.mkdirSync(donnees, { recursive: true, mode: 0o700 });
    const bouchon = path.join(donnees, 'instance.canal');
    fs.writeFileSync(bouchon, '');

    const p = t.lancer([], SANS_DOSSIER_D_EXECUTION, copie);
    await t.attendre(() => p.lignes().includes('Mise à jour 0.6.0 téléchargée, installée à la fermeture'), 30000,
      'la mise à jour téléchargée');
    t.verifier(p.lignes().some((l) => l.startsWith('KALDO : les démarrages suivants ne seront pas reçus (')),
      `lignes du programme : ${p.lignes().join(' | ')}`);
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === BARRE), 30000, 'la barre');

    // A start now: nobody takes it, and it says where it looked.
    const refuse = t.lancer([], SANS_DOSSIER_D_EXECUTION, copie);
    const f1 = await fin(t, refuse, 'la fin du démarrage sans réponse');
    t.verifier(f1.code === 1 && refuse.lignes().includes(
      `KALDO : déjà ouvert mais sans prise qui réponde (cherchée dans ${bouchon}), aucun autre n'est démarré`),
    `démarrage pendant le programme sans prise : ${JSON.stringify(f1)} ; ${refuse.lignes().join(' | ')}`);
    t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');

    // The data folder takes a socket from now on: the restart lands whether
    // the running program has listened there again by then or not.
    fs.rmSync(bouchon);
    await relanceAboutie(t, p, copie, lance, SANS_DOSSIER_D_EXECUTION);
  },
};
