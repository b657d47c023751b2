// Restarts for an update given up, each after the old program closed its
// webviews: once because its web engine does not end in time (every engine
// process is stopped just after the request: the page processes are ended
// at the bound, the network processes are not, and the restart is given up
// without starting the new program beside them), once because the new
// program exits at once (it answers its check, as a build that fails only
// once really started). Each time the previous program file is back in
// place, and the webviews come back as they were, the tab on the shop's
// page it showed, the WhatsApp page reloaded on its kept session, one
// network process per profile as before, and WhatsApp ready again. After
// the second, the update is gone: the tab bar has no button, and the exit
// (a log-out) installs nothing.
import fs from 'node:fs';
import path from 'node:path';
import { processusDessous, vivant } from '../processus.mjs';
import { demanderRedemarrage, encore, programmeCleEssai, programmeEnPlace, publier } from './mise-a-jour.mjs';
import { page_wa_servir } from './whatsapp-station.mjs';

const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';
const BOUTIQUE = 'https://orla.kaldo.test/';

export default {
  description: 'redémarrage abandonné : les vues reviennent comme elles étaient, la session WhatsApp aussi',
  async executer(t) {
    const { copie, cle } = programmeCleEssai(t);
    const lances = path.join(t.dossier, 'lances.txt');
    publier(t, `#!/bin/sh\n[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }\necho "lancé $$" >> '${lances}'\nexit 1\n`, cle);
    const enPlace = programmeEnPlace(t, copie);

    page_wa_servir(t);
    t.serveur.page('orla.kaldo.test', '/', '<!doctype html><meta charset="utf-8"><title>Orla</title><h1>Boutique Orla</h1>');
    const p = t.lancer([], { KALDO_WHATSAPP: '1' }, copie);
    const cibles = async () => (await t.inspecteur.cibles()).map((c) => c.adresse);
    await t.attendre(async () => (await cibles()).includes(INDEX), 30000, 'le premier onglet');
    await t.inspecteur.naviguer(INDEX, BOUTIQUE);
    await t.attendre(async () => (await cibles()).includes(BOUTIQUE), 20000, 'la boutique dans l’onglet');
    await t.serveur.rapport('seme-1', 30000);
    const etat = async () => {
      const e = await encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('wa_etat')"));
      return typeof e === 'string' ? JSON.parse(e) : e;
    };
    await t.attendre(async () => (await etat()).etat === 'pret', 20000, 'WhatsApp prêt');
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour 0.6.0 téléchargée')), 30000, 'la mise à jour téléchargée');
    const moteur = () => processusDessous(p.proc.pid).filter((x) => x.nom.startsWith('WebKit'));
    const reseau = () => moteur().filter((x) => x.nom.startsWith('WebKitNetwork'));
    let chargement = 1;

    // The webviews back as they were, the WhatsApp page on its session, and
    // as many network processes as before, none of them an old one.
    const revenues = async (reseauAvant, majPrete) => {
      chargement += 1;
      const restes = await t.serveur.rapport(`restes-${chargement}`, 30000);
      t.verifier(restes.valeur.cookie.includes('wa_session=abc') && restes.valeur.ls === 'cles' &&
        restes.valeur.idb.includes('wa-cles'), `session perdue : ${JSON.stringify(restes.valeur)}`);
      // What the inspector listed last is told if they do not come.
      let vues = [];
      await t.attendre(async () => {
        vues = await cibles();
        return vues.includes(BARRE) && vues.includes(BOUTIQUE);
      }, 20000, 'la barre et l’onglet de la boutique').catch((e) => {
        throw new Error(`${e.message} (pages listées en dernier : ${JSON.stringify(vues)}, lignes : ` +
          `${JSON.stringify(p.lignes().filter((l) => l.startsWith('Mise à jour')))})`);
      });
      await t.attendre(async () => (await etat()).etat === 'pret', 20000, 'WhatsApp prêt de nouveau');
      const barre = await encore(() => t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')"));
      t.verifier(barre.onglets.length === 1 && barre.onglets[0].titre === 'Orla' && barre.onglets[0].actif &&
        barre.maj_prete === majPrete, `barre : ${JSON.stringify(barre)}`);
      const reseauApres = reseau();
      t.verifier(reseauApres.length === reseauAvant.length && reseauApres.every((x) => !reseauAvant.some((y) => y.pid === x.pid)),
        `processus réseau avant ${JSON.stringify(reseauAvant)}, après ${JSON.stringify(reseauApres)}`);
      t.verifier(!p.lignes().some((l) => l.startsWith('Mise à jour : retour des vues')), 'retour des vues imparfait');
    };

    // 1. The engine stopped right after the request.
    const arretes = moteur();
    const pages = arretes.filter((x) => !x.nom.startsWith('WebKitNetwork'));
    const reseauAvant = arretes.filter((x) => x.nom.startsWith('WebKitNetwork'));
    t.verifier(pages.length > 0 && reseauAvant.length > 0, `moteur web : ${JSON.stringify(arretes)}`);
    // The network processes are stopped first: the request goes through a
    // page process only. On a loaded machine the program may close its
    // webviews before the answer reaches us: a page process already gone
    // has ended as it would at the bound.
    for (const x of reseauAvant) process.kill(x.pid, 'SIGSTOP');
    await demanderRedemarrage(t, BARRE);
    for (const x of pages) {
      try { process.kill(x.pid, 'SIGSTOP'); } catch (e) { if (e.code !== 'ESRCH') throw e; }
    }
    // The page processes are ended at the bound; the network processes are
    // left, still there once the page processes are gone.
    await t.attendre(() => pages.every((x) => !vivant(x.pid)), 20000, 'la fin des processus de page arrêtés');
    t.verifier(reseauAvant.every((x) => vivant(x.pid)), 'un processus réseau a été tué');
    // Past the second the ended pages are given, the restart is given up:
    // the webviews wait for the rest of the old engine (10 s at most). Let
    // go, the network processes end by themselves, and only then the
    // webviews come back.
    await t.pause(3000);
    t.verifier(reseauAvant.every((x) => vivant(x.pid)), 'un processus réseau a été tué');
    for (const x of reseauAvant) process.kill(x.pid, 'SIGCONT');
    await t.attendre(() => reseauAvant.every((x) => !vivant(x.pid)), 10000, 'la fin des processus réseau relâchés');
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour : installation impossible')), 20000,
      'la relance abandonnée');
    const abandon = p.lignes().find((l) => l.startsWith('Mise à jour : installation impossible'));
    t.verifier(/^Mise à jour : installation impossible \(moteur web toujours actif : (processus réseau WebKitNetworkPr \(\d+\)(, )?)+\)$/.test(abandon),
      `ligne : ${abandon}`);
    enPlace('moteur web arrêté');
    await revenues(reseauAvant, '0.6.0');

    // 2. The new program exits at once.
    const reseauAvant2 = reseau();
    await demanderRedemarrage(t, BARRE);
    await t.attendre(() => p.lignes().includes(
      "Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))"), 30000, 'la relance abandonnée');
    enPlace('nouveau programme arrêté');
    await revenues(reseauAvant2, null);
    await t.pause(1500);
    await t.capture('vues-revenues');
    t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');

    // The same release at exit: nothing installed, nothing started.
    p.proc.kill('SIGTERM');
    const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
    t.verifier(fin && fin.code === 0, `fin du programme : ${JSON.stringify(fin)}`);
    enPlace('sortie');
    const essais = fs.readFileSync(lances, 'utf8').split('\n').filter(Boolean);
    t.verifier(essais.length === 1, `le nouveau programme a démarré ${essais.length} fois`);
    t.verifier(p.lignes().filter((l) => l.startsWith('Mise à jour : installation impossible')).length === 2,
      `lignes : ${JSON.stringify(p.lignes().filter((l) => l.startsWith('Mise à jour')))}`);
  },
};
