// The old program ended while its restart waits for the new program's sign,
// the new program passing its check and then slow to come up: it waits to
// be told (by a file the scenario writes), so that each round is the case it
// names whatever the machine's load.
// - SIGKILL: the old program is gone at once; the new one is then told to
//   die. Its release ran and failed here: the next start works, runs the
//   previous program with nothing left beside it, and passes the release
//   over for good.
// - A log-out (SIGTERM), with a newer release: the old program settles the
//   restart before it ends (the new program stopped with its group, one
//   line), with code 0 and before the forced end. Nothing is refused: the
//   next start runs the previous program, downloads and offers the release
//   again, and its own exit installs it.
import fs from 'node:fs';
import path from 'node:path';
import { vivant } from '../processus.mjs';
import { encore, programmeCleEssai, programmeEnPlace, publier } from './mise-a-jour.mjs';

const BARRE = 'kaldo://localhost/onglets.html';

export default {
  description: 'fin de l’ancien programme pendant l’attente du signe : refus si le nouveau est mort, report à la fermeture',
  async executer(t) {
    const { copie, cle } = programmeCleEssai(t);
    const enPlace = programmeEnPlace(t, copie);
    const cibles = async () => (await t.inspecteur.cibles()).map((c) => c.adresse);
    const suivi = () => {
      const f = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop', 'mises-a-jour.json');
      return fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : {};
    };
    const manches = [
      { signal: 'SIGKILL', version: '0.6.0' },
      { signal: 'SIGTERM', version: '0.7.0' },
    ];
    for (const { signal, version } of manches) {
      const lances = path.join(t.dossier, `lances-${version}.txt`);
      const dit = path.join(t.dossier, `meurs-${version}`);
      const paquet = `#!/bin/sh
[ "$*" = --verifier ] && { echo ${version}; exit 0; }
echo "$$" >> '${lances}'
while [ ! -e '${dit}' ]; do sleep 0.1; done
exit 1
`;
      publier(t, paquet, cle, version);
      const p = t.lancer([], {}, copie);
      await t.attendre(() => p.lignes().includes(`Mise à jour ${version} téléchargée, installée à la fermeture`), 30000,
        `${signal} : la mise à jour ${version} téléchargée`);
      await t.attendre(async () => (await cibles()).includes(BARRE), 30000, `${signal} : la barre d’onglets`);
      // Asked once: the restart closes the page that asked, and on a loaded
      // machine the answer may go with it (the new program's start says the
      // rest). A lost answer is awaited for as long as the inspector allows,
      // longer than the old program waits for the sign: the new program is
      // watched for meanwhile, and the answer looked at afterwards.
      const demande = t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('maj_redemarrer')")
        .then((reponse) => ({ reponse }), (erreur) => ({ erreur }));
      // The new program runs: the old one waits for its sign.
      await t.attendre(() => fs.existsSync(lances) && fs.readFileSync(lances, 'utf8').trim(), 30000,
        `${signal} : le nouveau programme`);
      const nouveau = Number(fs.readFileSync(lances, 'utf8').trim());
      t.verifier(suivi().essai === version, `${signal} : essai non marqué : ${JSON.stringify(suivi())}`);
      // What a kill leaves from now on names a release that started.
      await t.attendre(() => suivi().essai === version && !suivi().essai_avant_lancement, 10000,
        `${signal} : le lancement du nouveau programme noté`);
      const debut = Date.now();
      p.proc.kill(signal);
      const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
      const duree = Date.now() - debut;
      console.log(`relance interrompue : ${signal}, fin de l’ancien programme en ${duree} ms : ${JSON.stringify(fin)}`);
      const { reponse, erreur } = await demande;
      if (erreur && !/^inspecteur : /.test(erreur.message)) throw erreur;
      t.verifier(erreur || reponse === null, `${signal} : maj_redemarrer : ${JSON.stringify(reponse)}`);
      const majLignes = p.lignes().filter((l) => l.startsWith('Mise à jour : installation'));
      if (signal === 'SIGTERM') {
        t.verifier(fin && fin.code === 0, `${signal} : fin de l’ancien programme : ${JSON.stringify(fin)}`);
        t.verifier(!p.lignes().includes('KALDO : sortie forcée, la fermeture n\'a pas abouti'), 'sortie forcée');
        t.verifier(majLignes.length === 1 &&
          majLignes[0] === 'Mise à jour : installation reportée (fermeture pendant le démarrage du nouveau programme)',
          `${signal} : lignes : ${JSON.stringify(majLignes)}`);
        t.verifier(!vivant(nouveau), `${signal} : le nouveau programme tourne encore après la fin de l’ancien`);
        enPlace(`${signal} : fin de l’ancien programme`);
        const s = suivi();
        t.verifier(!s.essai && !(s.refusees || []).includes(version), `${signal} : mises-a-jour.json : ${JSON.stringify(s)}`);
      } else {
        t.verifier(fin && fin.signal === 'SIGKILL', `${signal} : fin de l’ancien programme : ${JSON.stringify(fin)}`);
        t.verifier(majLignes.length === 0, `${signal} : lignes : ${JSON.stringify(majLignes)}`);
        t.verifier(vivant(nouveau), `${signal} : le nouveau programme n’attend plus`);
        fs.writeFileSync(dit, '');
        await t.attendre(() => !vivant(nouveau), 20000, `${signal} : la fin du nouveau programme`);
      }

      // The next start: the previous program, which works.
      const suivant = t.lancer([], {}, copie);
      if (signal === 'SIGKILL') {
        // It takes the release no more.
        await t.attendre(() => suivant.lignes().includes(`Mise à jour : version ${version} ignorée, refusée sur cet ordinateur`),
          30000, `${signal} : la version ${version} passée au démarrage suivant`);
        t.verifier(suivant.lignes().includes(`Mise à jour : version ${version} refusée, son redémarrage n'a pas abouti`),
          `${signal} : lignes : ${JSON.stringify(suivant.lignes().filter((l) => l.startsWith('Mise à jour')))}`);
      } else {
        // The release comes again, and is offered.
        await t.attendre(() => suivant.lignes().includes(`Mise à jour ${version} téléchargée, installée à la fermeture`),
          30000, `${signal} : la version ${version} téléchargée de nouveau`);
      }
      await t.attendre(async () => (await cibles()).includes(BARRE), 30000, `${signal} : la barre du démarrage suivant`);
      const attendue = signal === 'SIGKILL' ? null : version;
      await t.attendre(async () => {
        const b = await encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')"));
        return b.onglets.length === 1 && b.maj_prete === attendue;
      }, 20000, `${signal} : la barre du démarrage suivant avec maj_prete ${attendue}`);
      enPlace(`${signal} : démarrage suivant`);
      suivant.proc.kill('SIGTERM');
      const fin2 = await Promise.race([suivant.fin, t.pause(t.borne(15000)).then(() => null)]);
      t.verifier(fin2 && fin2.code === 0, `${signal} : fin du démarrage suivant : ${JSON.stringify(fin2)}`);
      if (signal === 'SIGKILL') {
        enPlace(`${signal} : fin du démarrage suivant`);
      } else {
        // Its exit installed the release over the program.
        t.verifier(fs.readFileSync(copie, 'utf8') === paquet, `${signal} : la sortie du démarrage suivant n’a pas installé ${version}`);
      }
      const essais = fs.readFileSync(lances, 'utf8').split('\n').filter(Boolean);
      t.verifier(essais.length === 1, `${signal} : le paquet a démarré ${essais.length} fois`);
    }
  },
};
