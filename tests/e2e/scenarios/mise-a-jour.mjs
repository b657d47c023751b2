// The update thread reads the product's feed at start and downloads the
// package it offers; a release signed by a key other than the program's is
// refused: one line, no update ready, the program file untouched.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const INDEX = 'kaldo://localhost/index.html';
// The inspector sometimes loses a page that is loading: ask again.
export async function encore(f, fois = 3) {
  for (let i = 1; ; i++) {
    try {
      return await f();
    } catch (e) {
      if (i >= fois || !/^inspecteur : /.test(e.message)) throw e;
    }
  }
}
// Asks `cible` for the restart. The restart closes the page that asked, so
// on a loaded machine its answer may be lost with it: it is asked again
// then, and a release that the first request already tried and refused
// answers "aucune_maj" to the second (the scenario's lines tell the rest).
export async function demanderRedemarrage(t, cible) {
  for (let i = 1; ; i++) {
    try {
      const reponse = await t.inspecteur.evaluer(cible, "window.__KALDO__.invoke('maj_redemarrer')");
      t.verifier(reponse === null, `maj_redemarrer : ${JSON.stringify(reponse)}`);
      return;
    } catch (e) {
      if (i > 1 && e.rejet === 'aucune_maj') return;
      if (i >= 3 || !/^inspecteur : /.test(e.message)) throw e;
    }
  }
}
const empreinte = (f) => crypto.createHash('sha256').update(fs.readFileSync(f)).digest('hex');

// A release `version` (0.6.0 unless told) whose package holds `texte`,
// signed with the release tool by the secret key `cle` (by default a key made
// for the run), offered by the product's feed on the test server. Gives the
// key's id when it made one.
export function publier(t, texte, cle = null, version = '0.6.0') {
  const d = path.join(t.dossier, 'publication');
  fs.rmSync(d, { recursive: true, force: true });
  fs.mkdirSync(d, { recursive: true });
  let id = null;
  if (!cle) {
    cle = path.join(d, 'autre.key');
    const pub = path.join(d, 'autre.pub');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', cle], { stdio: 'ignore' });
    id = /public key ([0-9A-F]+)/.exec(fs.readFileSync(pub, 'utf8'))[1];
  }
  const nouveau = path.join(d, 'nouveau');
  fs.writeFileSync(nouveau, texte, { mode: 0o755 });
  const www = path.join(d, 'www');
  execFileSync('bash', [path.join(SOURCES, 'outils/publier-maj.sh'), nouveau, version, cle, www,
    'https://kaldo.test/downloads'], { stdio: 'ignore' });
  const flux = fs.readFileSync(path.join(www, 'latest.json'));
  const paquet = fs.readFileSync(path.join(www, `kaldo-desktop-${version}`));
  t.serveur.page('kaldo.test', '/downloads/latest.json', (req, res) =>
    res.writeHead(200, { 'content-type': 'application/json' }).end(flux));
  t.serveur.page('kaldo.test', `/downloads/kaldo-desktop-${version}`, (req, res) =>
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(paquet));
  return id;
}

// The program trusting the build tree's own update key (as a release built
// with its own KALDO_CLE_PUBLIQUE_MAJ does), copied into the run folder since
// an update replaces the program's file; and that key's secret file, to sign
// what it installs.
export function programmeCleEssai(t) {
  const variante = process.env.KALDO_PROGRAMME_CLE_ESSAI;
  const cle = process.env.KALDO_CLE_ESSAI;
  t.verifier(variante && cle && fs.existsSync(variante) && fs.existsSync(cle),
    'programme de la clé d’essai absent (KALDO_PROGRAMME_CLE_ESSAI, KALDO_CLE_ESSAI)');
  const copie = path.join(t.dossier, 'installe', 'kaldo-desktop');
  fs.mkdirSync(path.dirname(copie), { recursive: true });
  fs.copyFileSync(variante, copie);
  fs.chmodSync(copie, 0o755);
  return { copie, cle };
}

// A check that the program file `copie` is still the one it is now, with
// nothing left beside it (no kept previous file, no check folder).
export function programmeEnPlace(t, copie) {
  const origine = empreinte(copie);
  return (quand) => {
    t.verifier(empreinte(copie) === origine, `${quand} : le programme installé n’est plus l’ancien`);
    const restes = fs.readdirSync(path.dirname(copie)).filter((n) => n !== path.basename(copie));
    t.verifier(restes.length === 0, `${quand} : fichiers à côté du programme : ${restes.join(' ')}`);
  };
}

export default {
  description: 'flux lu au démarrage, paquet d’une autre clé refusé, rien d’installé',
  async executer(t) {
    const id = publier(t, '#!/bin/sh\necho nouveau\n');

    const programme = path.resolve(process.argv[3]);
    const avant = empreinte(programme);
    const p = t.lancer();
    const attendue = `Mise à jour : téléchargement impossible (signature d'une autre clé (${id} au lieu de 2437A71488F38F55))`;
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour')), 30000, 'une ligne de mise à jour');
    const lignes = p.lignes().filter((l) => l.startsWith('Mise à jour'));
    t.verifier(lignes.length === 1 && lignes[0] === attendue, `lignes : ${JSON.stringify(lignes)}`);

    const chemins = t.serveur.requetes.filter((r) => r.hote === 'kaldo.test').map((r) => `${r.https ? 'https' : 'http'} ${r.chemin}`);
    t.verifier(JSON.stringify(chemins) === JSON.stringify(['https /downloads/latest.json', 'https /downloads/kaldo-desktop-0.6.0']),
      `requêtes : ${JSON.stringify(chemins)}`);

    // Nothing ready: the tab bar has no update to show, and a restart request
    // answers "aucune_maj".
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000, 'le premier onglet');
    const etat = await encore(() => t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('onglets_etat')"));
    t.verifier(etat.maj_prete === null, `onglets_etat : ${JSON.stringify(etat)}`);
    const refus = await encore(() => t.inspecteur.evaluer(INDEX,
      "window.__KALDO__.invoke('maj_redemarrer').then(() => 'résolue', (e) => String(e))"));
    t.verifier(refus === 'aucune_maj', `maj_redemarrer : ${JSON.stringify(refus)}`);

    // The tab bar's update button, drawn as a ready update would draw it,
    // reaches the program: with nothing ready the call fails and the button
    // is enabled again.
    await encore(() => t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('onglet_nouveau')"));
    const BARRE = 'kaldo://localhost/onglets.html';
    await t.attendre(async () => (await encore(() => t.inspecteur.evaluer(BARRE, "document.querySelectorAll('.onglet').length"))) === 2,
      20000, 'la barre avec deux onglets');
    await t.pause(1000);
    const dessiner = `window.__KALDO__.invoke('onglets_etat').then((e) => {
      window.__kaldoBarre.rendre(Object.assign(e, { maj_prete: '0.6.0' }));
      return document.getElementById('maj');
    })`;
    const bouton = await encore(() => t.inspecteur.evaluer(BARRE, `${dessiner}.then((b) => new Promise((fini) => {
      const visible = !b.hidden;
      b.click();
      const desactive = b.disabled;
      const debut = Date.now();
      (function voir() {
        if (!b.disabled || Date.now() - debut > 5000) fini({ visible, desactive, reactive: !b.disabled });
        else setTimeout(voir, 50);
      })();
    }))`));
    await encore(() => t.inspecteur.evaluer(BARRE, `${dessiner}.then(() => new Promise((fini) => requestAnimationFrame(() => fini(true))))`));
    await t.capture('bouton-mise-a-jour');
    t.verifier(bouton.visible && bouton.desactive && bouton.reactive, `bouton de mise à jour : ${JSON.stringify(bouton)}`);

    t.verifier(empreinte(programme) === avant, 'le programme a changé');
    const temporaires = fs.readdirSync(path.dirname(programme))
      .filter((n) => n.startsWith(`${path.basename(programme)}.`) && n.endsWith('.tmp'));
    t.verifier(temporaires.length === 0, `fichiers temporaires à côté du programme : ${temporaires.join(' ')}`);
    t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
  },
};
