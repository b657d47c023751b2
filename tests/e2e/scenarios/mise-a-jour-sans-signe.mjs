// Releases that pass their check at download and fail later. One starts for
// real at "Redémarrer" and dies before its sign (the real program, run
// where it has no display): the old program's file stays as it was, it goes
// on with its tab bar and tab, offers no update any more, and its exit
// installs nothing. One (a newer release: the first is refused on this
// computer now) fails its check again at exit (what it needs went away since
// the download): nothing is installed.
import fs from 'node:fs';
import path from 'node:path';
import { demanderRedemarrage, encore, programmeCleEssai, programmeEnPlace, publier } from './mise-a-jour.mjs';

const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';

export default {
  description: 'mise à jour qui échoue après son essai : l’ancien programme revient, rien n’est installé',
  async executer(t) {
    const { copie, cle } = programmeCleEssai(t);
    const enPlace = programmeEnPlace(t, copie);
    const finir = async (p, quand) => {
      p.proc.kill('SIGTERM');
      const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
      t.verifier(fin && fin.code === 0, `${quand} : fin du programme : ${JSON.stringify(fin)}`);
    };
    const telechargee = (p, version = '0.6.0') => t.attendre(
      () => p.lignes().includes(`Mise à jour ${version} téléchargée, installée à la fermeture`), 30000, 'la mise à jour téléchargée');

    // 1. The new program dies before its sign.
    const lances = path.join(t.dossier, 'lances.txt');
    publier(t, `#!/bin/sh
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
echo "lancé $$" >> '${lances}'
exec env -u DISPLAY -u WAYLAND_DISPLAY '${t.programme}' "$@"
`, cle);
    const p = t.lancer([], {}, copie);
    await telechargee(p);
    const cibles = async () => (await t.inspecteur.cibles()).map((c) => c.adresse);
    await t.attendre(async () => (await cibles()).includes(BARRE), 30000, 'la barre d’onglets');
    await demanderRedemarrage(t, BARRE);
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour : installation impossible')), 40000,
      'la relance abandonnée');
    const abandon = p.lignes().filter((l) => l.startsWith('Mise à jour : installation impossible'));
    t.verifier(abandon.length === 1 &&
      abandon[0] === "Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))",
      `lignes : ${JSON.stringify(abandon)}`);
    t.verifier(p.lignes().some((l) => l.startsWith('Erreur lors du lancement de l\'application KALDO Desktop')),
      'le nouveau programme n’a pas démarré');
    enPlace('nouveau programme arrêté');
    // Still running, its views back, and no update offered any more.
    await t.attendre(async () => {
      const c = await cibles();
      return c.includes(BARRE) && c.includes(INDEX);
    }, 20000, 'la barre et l’onglet revenus');
    const barre = await encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')"));
    t.verifier(barre.onglets.length === 1 && barre.maj_prete === null, `barre : ${JSON.stringify(barre)}`);
    t.verifier(p.proc.exitCode === null, 'l’ancien programme s’est arrêté');
    await t.capture('ancien-programme');
    await finir(p, 'après la relance abandonnée');
    enPlace('sortie après la relance abandonnée');
    t.verifier(fs.readFileSync(lances, 'utf8').split('\n').filter(Boolean).length === 1, 'la sortie a relancé le paquet');

    // 2. The check fails again at exit.
    const present = path.join(t.dossier, 'bibliotheque-presente');
    fs.writeFileSync(present, '');
    publier(t, `#!/bin/sh
[ -e '${present}' ] || exit 127
[ "$*" = --verifier ] && { echo 0.7.0; exit 0; }
exit 1
`, cle, '0.7.0');
    const p2 = t.lancer([], {}, copie);
    await telechargee(p2, '0.7.0');
    fs.rmSync(present);
    await finir(p2, 'essai manqué à la sortie');
    t.verifier(p2.lignes().includes("Mise à jour : installation impossible (paquet refusé à l'essai (arrêté avec le code 127))"),
      `lignes : ${JSON.stringify(p2.lignes().filter((l) => l.startsWith('Mise à jour')))}`);
    enPlace('essai manqué à la sortie');
  },
};
