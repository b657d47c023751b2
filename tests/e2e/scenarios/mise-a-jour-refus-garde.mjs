// Two days of one shop with a release whose new program passes its check
// and dies before its sign. Day 1: "Redémarrer" is given up, and the day
// ends with a log-out. Day 2, the same copy on the same profile: the release
// is neither downloaded nor offered again (one line says it is passed
// over), and Ctrl+Q installs nothing: the file at the program's path is
// still the working program, with nothing beside it.
import fs from 'node:fs';
import path from 'node:path';
import { gestionnaireDeFenetres, principale, xdotool } from './fenetre-rendue.mjs';
import { encore, programmeCleEssai, programmeEnPlace, publier } from './mise-a-jour.mjs';

const BARRE = 'kaldo://localhost/onglets.html';
const PAQUET = '/downloads/kaldo-desktop-0.6.0';

export default {
  description: 'une version refusée au redémarrage ne revient pas le lendemain, et Ctrl+Q n’installe rien',
  async executer(t) {
    const { copie, cle } = programmeCleEssai(t);
    const enPlace = programmeEnPlace(t, copie);
    const lances = path.join(t.dossier, 'lances.txt');
    publier(t, `#!/bin/sh
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
echo "lancé $$" >> '${lances}'
exit 1
`, cle);
    const telechargements = () => t.serveur.requetes.filter((r) => r.chemin === PAQUET).length;
    const cibles = async () => (await t.inspecteur.cibles()).map((c) => c.adresse);
    const barre = () => encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')"));

    // Day 1.
    const p = t.lancer([], {}, copie);
    await t.attendre(() => p.lignes().includes('Mise à jour 0.6.0 téléchargée, installée à la fermeture'), 30000,
      'la mise à jour téléchargée');
    await t.attendre(async () => (await cibles()).includes(BARRE), 30000, 'la barre d’onglets');
    // Asked once: the restart closes the page that asked, and on a loaded
    // machine the answer may go with it (the line of the give-up says the
    // rest).
    try {
      const reponse = await t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('maj_redemarrer')");
      t.verifier(reponse === null, `maj_redemarrer : ${JSON.stringify(reponse)}`);
    } catch (e) {
      if (!/^inspecteur : /.test(e.message)) throw e;
    }
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour : installation impossible')), 40000,
      'la relance abandonnée');
    t.verifier(p.lignes().includes("Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))"),
      `lignes : ${JSON.stringify(p.lignes().filter((l) => l.startsWith('Mise à jour')))}`);
    enPlace('jour 1, redémarrage abandonné');
    p.proc.kill('SIGTERM');
    const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
    t.verifier(fin && fin.code === 0, `jour 1, fin : ${JSON.stringify(fin)}`);
    enPlace('jour 1, fin de session');
    t.verifier(telechargements() === 1, `jour 1 : paquet téléchargé ${telechargements()} fois`);

    // Day 2, with a window manager, so that Ctrl+Q reaches the window.
    const wm = await gestionnaireDeFenetres(t);
    try {
      const p2 = t.lancer([], {}, copie);
      await t.attendre(() => p2.lignes().includes('Mise à jour : version 0.6.0 ignorée, refusée sur cet ordinateur'), 30000,
        'la version refusée passée');
      await t.attendre(async () => (await cibles()).includes(BARRE), 30000, 'la barre d’onglets du jour 2');
      const etat = await barre();
      t.verifier(etat.maj_prete === null, `jour 2, barre : ${JSON.stringify(etat)}`);
      t.verifier(telechargements() === 1, `jour 2 : paquet téléchargé de nouveau (${telechargements()} fois)`);
      t.verifier(!p2.lignes().some((l) => l.startsWith('Mise à jour 0.6.0 téléchargée')), 'jour 2 : la version refusée annoncée');

      const f = await t.attendre(async () => { const x = await principale(); return x?.visible && x; }, 30000,
        'la fenêtre visible');
      await xdotool('windowactivate', '--sync', f.id);
      await xdotool('key', '--clearmodifiers', 'ctrl+q');
      const fin2 = await Promise.race([p2.fin, t.pause(t.borne(15000)).then(() => null)]);
      t.verifier(fin2 && fin2.code === 0, `jour 2, Ctrl+Q : ${JSON.stringify(fin2)}`);
      t.verifier(!p2.lignes().some((l) => l.startsWith('Mise à jour : installation')), `jour 2 : ${JSON.stringify(p2.lignes())}`);
      enPlace('jour 2, Ctrl+Q');
      const essais = fs.readFileSync(lances, 'utf8').split('\n').filter(Boolean);
      t.verifier(essais.length === 1, `le paquet a démarré ${essais.length} fois`);
    } finally {
      wm.kill();
    }
  },
};
