// The old program ended while its restart waits for the new program's sign,
// the new program passing its check and dying a few seconds later without
// one. A log-out (SIGTERM): the old program settles the restart before it
// ends (the new program stopped, one line), with code 0 and before the
// forced end. Then a SIGKILL, with a newer release: the old program is gone
// at once, the new one dies by itself. Each time the next start works and
// runs the previous program, with nothing left beside it, and passes the
// release over for good.
import fs from 'node:fs';
import path from 'node:path';
import { vivant } from '../processus.mjs';
import { encore, programmeCleEssai, programmeEnPlace, publier } from './mise-a-jour.mjs';

const BARRE = 'kaldo://localhost/onglets.html';

export default {
  description: 'fin de l’ancien programme pendant l’attente du signe : le programme suivant est le précédent',
  async executer(t) {
    const { copie, cle } = programmeCleEssai(t);
    const enPlace = programmeEnPlace(t, copie);
    const cibles = async () => (await t.inspecteur.cibles()).map((c) => c.adresse);
    const manches = [
      { signal: 'SIGTERM', version: '0.6.0' },
      { signal: 'SIGKILL', version: '0.7.0' },
    ];
    for (const { signal, version } of manches) {
      const lances = path.join(t.dossier, `lances-${version}.txt`);
      publier(t, `#!/bin/sh
[ "$*" = --verifier ] && { echo ${version}; exit 0; }
echo "$$" >> '${lances}'
sleep 6
exit 1
`, cle, version);
      const p = t.lancer([], {}, copie);
      await t.attendre(() => p.lignes().includes(`Mise à jour ${version} téléchargée, installée à la fermeture`), 30000,
        `${signal} : la mise à jour ${version} téléchargée`);
      await t.attendre(async () => (await cibles()).includes(BARRE), 30000, `${signal} : la barre d’onglets`);
      // Asked once: the restart closes the page that asked, and on a loaded
      // machine the answer may go with it (the new program's start says the
      // rest).
      try {
        const reponse = await t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('maj_redemarrer')");
        t.verifier(reponse === null, `${signal} : maj_redemarrer : ${JSON.stringify(reponse)}`);
      } catch (e) {
        if (!/^inspecteur : /.test(e.message)) throw e;
      }
      // The new program runs: the old one waits for its sign.
      await t.attendre(() => fs.existsSync(lances) && fs.readFileSync(lances, 'utf8').trim(), 30000,
        `${signal} : le nouveau programme`);
      const nouveau = Number(fs.readFileSync(lances, 'utf8').trim());
      const debut = Date.now();
      p.proc.kill(signal);
      const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
      const duree = Date.now() - debut;
      console.log(`relance interrompue : ${signal}, fin de l’ancien programme en ${duree} ms : ${JSON.stringify(fin)}`);
      if (signal === 'SIGTERM') {
        t.verifier(fin && fin.code === 0, `${signal} : fin de l’ancien programme : ${JSON.stringify(fin)}`);
        t.verifier(!p.lignes().includes('KALDO : sortie forcée, la fermeture n\'a pas abouti'), 'sortie forcée');
        const abandon = p.lignes().filter((l) => l.startsWith('Mise à jour : installation impossible'));
        t.verifier(abandon.length === 1 && /^Mise à jour : installation impossible \(nouveau programme (arrêté avant d'être prêt \(code 1\)|sans signe de vie à la fermeture, arrêté)\)$/.test(abandon[0]),
          `${signal} : lignes : ${JSON.stringify(abandon)}`);
        t.verifier(!vivant(nouveau), `${signal} : le nouveau programme tourne encore après la fin de l’ancien`);
        enPlace(`${signal} : fin de l’ancien programme`);
      } else {
        t.verifier(fin && fin.signal === 'SIGKILL', `${signal} : fin de l’ancien programme : ${JSON.stringify(fin)}`);
        await t.attendre(() => !vivant(nouveau), 20000, `${signal} : la fin du nouveau programme`);
      }

      // The next start: the previous program, which works and takes the
      // release no more.
      const suivant = t.lancer([], {}, copie);
      await t.attendre(() => suivant.lignes().includes(`Mise à jour : version ${version} ignorée, refusée sur cet ordinateur`),
        30000, `${signal} : la version ${version} passée au démarrage suivant`);
      if (signal === 'SIGKILL') {
        t.verifier(suivant.lignes().includes(`Mise à jour : version ${version} refusée, son redémarrage n'a pas abouti`),
          `${signal} : lignes : ${JSON.stringify(suivant.lignes().filter((l) => l.startsWith('Mise à jour')))}`);
      }
      await t.attendre(async () => (await cibles()).includes(BARRE), 30000, `${signal} : la barre du démarrage suivant`);
      const barre = await encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')"));
      t.verifier(barre.onglets.length === 1 && barre.maj_prete === null, `${signal} : barre : ${JSON.stringify(barre)}`);
      enPlace(`${signal} : démarrage suivant`);
      suivant.proc.kill('SIGTERM');
      const fin2 = await Promise.race([suivant.fin, t.pause(t.borne(15000)).then(() => null)]);
      t.verifier(fin2 && fin2.code === 0, `${signal} : fin du démarrage suivant : ${JSON.stringify(fin2)}`);
      enPlace(`${signal} : fin du démarrage suivant`);
      const essais = fs.readFileSync(lances, 'utf8').split('\n').filter(Boolean);
      t.verifier(essais.length === 1, `${signal} : le paquet a démarré ${essais.length} fois`);
    }
  },
};
