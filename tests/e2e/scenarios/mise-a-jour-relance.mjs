// A restart for an update with WhatsApp on: the old program's web engine
// (its page and network processes) has ended when the new program starts,
// nothing of the old program holds the WhatsApp profile any more, and the
// new program finds the session the old page had just written (cookie, local
// storage, IndexedDB), and uses the profile alone.
//
// The program runs as a copy of its build that trusts the build tree's own
// update key (as a release built with its own KALDO_CLE_PUBLIQUE_MAJ does);
// the package it installs over itself stands in for the new program: it
// answers its check as release 0.6.0, notes what runs at its start, then
// becomes the real program, which gives the old one its sign once started;
// the old program ends then, and the previous file beside the program goes.
import fs from 'node:fs';
import path from 'node:path';
import { Inspecteur, PORT_INSPECTEUR } from '../inspecteur.mjs';
import { processusDessous, vivant } from '../processus.mjs';
import { encore, programmeCleEssai, publier } from './mise-a-jour.mjs';
import { page_wa_servir } from './whatsapp-station.mjs';

const INDEX = 'kaldo://localhost/index.html';
// The old program still runs, its inspector on the usual port, while the new
// one starts: the new one's is elsewhere.
const PORT_NOUVEAU = PORT_INSPECTEUR + 1;

// The new program of the restart. Lines: "pid", "arguments", then one
// "moteur <pid> <name>" per web engine process still running and one
// "profil <pid> <name>" per process holding a file of the WhatsApp profile.
function remplacant(journal, reel) {
  return `#!/bin/sh
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
{
  echo "pid $$"
  echo "arguments $*"
  for d in /proc/[0-9]*; do
    etat=$(sed -n 's/^State:[[:space:]]*\\(.\\).*/\\1/p' "$d/status" 2>/dev/null)
    [ -n "$etat" ] && [ "$etat" != Z ] || continue
    nom=$(cat "$d/comm" 2>/dev/null)
    case "$nom" in WebKit*) echo "moteur \${d#/proc/} $nom" ;; esac
    for f in "$d"/fd/*; do
      case "$(readlink "$f" 2>/dev/null)" in *whatsapp-profil*) echo "profil \${d#/proc/} $nom"; break ;; esac
    done
  done
} > '${journal}.tmp'
mv '${journal}.tmp' '${journal}'
exec env WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:${PORT_NOUVEAU} '${reel}' "$@"
`;
}

// Every process holding a file of `dossier`: [{ pid, nom }].
function detenteurs(dossier) {
  const r = [];
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    let fds = [];
    try { fds = fs.readdirSync(`/proc/${e}/fd`); } catch { continue; }
    for (const fd of fds) {
      let cible = '';
      try { cible = fs.readlinkSync(`/proc/${e}/fd/${fd}`); } catch { continue; }
      if (cible.startsWith(dossier)) {
        let nom = '';
        try { nom = fs.readFileSync(`/proc/${e}/comm`, 'utf8').trim(); } catch { /* gone */ }
        r.push({ pid: Number(e), nom });
        break;
      }
    }
  }
  return r;
}

export default {
  description: 'redémarrage pour une mise à jour : le moteur web de l’ancien programme a fini avant le nouveau, la session WhatsApp suit',
  async executer(t) {
    const journal = path.join(t.dossier, 'remplacant.txt');
    const { copie, cle } = programmeCleEssai(t);
    publier(t, remplacant(journal, t.programme), cle);

    page_wa_servir(t);
    const p = t.lancer([], { KALDO_WHATSAPP: '1' }, copie);
    await t.attendre(() => p.lignes().some((l) => l.startsWith('Mise à jour 0.6.0 téléchargée')), 30000, 'la mise à jour téléchargée');
    // The old page has just written its session: nothing waits for the
    // engine to have flushed it.
    await t.serveur.rapport('seme-1', 30000);
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000, 'le premier onglet');
    const avant = processusDessous(p.proc.pid).filter((x) => x.nom.startsWith('WebKit'));
    console.log(`relance : moteur web de l’ancien programme avant la demande : ${JSON.stringify(avant)}`);
    t.verifier(avant.some((x) => x.nom.startsWith('WebKitNetwork')) && p.processusWeb().length > 0,
      'ni processus de page ni processus réseau sous l’ancien programme');
    const demande = Date.now();
    const reponse = await encore(() => t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('maj_redemarrer')"));
    t.verifier(reponse === null, `maj_redemarrer : ${JSON.stringify(reponse)}`);

    await t.attendre(() => fs.existsSync(journal), 30000, 'le nouveau programme');
    const delai = Date.now() - demande;
    const lignes = fs.readFileSync(journal, 'utf8').split('\n').filter(Boolean);
    const nouveau = Number(/^pid (\d+)$/.exec(lignes[0])?.[1]);
    const moteur = lignes.filter((l) => l.startsWith('moteur '));
    const profil = lignes.filter((l) => l.startsWith('profil '));
    console.log(`relance : nouveau programme ${delai} ms après la demande ; ${JSON.stringify(lignes)}`);
    t.verifier(moteur.length === 0, `moteur web de l’ancien programme encore là au démarrage du nouveau : ${moteur.join(' ; ')}`);
    t.verifier(profil.length === 0, `profil WhatsApp encore tenu au démarrage du nouveau : ${profil.join(' ; ')}`);
    t.verifier(lignes[1].trim() === 'arguments', `arguments du nouveau programme : ${lignes[1]}`);

    const fin = await Promise.race([p.fin, t.pause(t.borne(15000)).then(() => null)]);
    t.verifier(fin && fin.code === 0, `fin de l’ancien programme : ${JSON.stringify(fin)}`);
    t.verifier(!p.lignes().some((l) => l.includes('installation impossible')), 'installation impossible');
    t.verifier(!fs.existsSync(`${copie}.precedent`), 'l’ancien programme est resté à côté du nouveau');

    try {
      // The new program's page finds what the old one had written.
      const restes = await t.serveur.rapport('restes-2', 40000);
      t.verifier(restes.valeur.cookie.includes('wa_session=abc') && restes.valeur.ls === 'cles' &&
        restes.valeur.idb.includes('wa-cles'), `session perdue au redémarrage : ${JSON.stringify(restes.valeur)}`);
      // The profile is the new program's alone.
      const profilWa = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop', 'whatsapp-profil');
      const siens = new Set([nouveau, ...processusDessous(nouveau).map((x) => x.pid)]);
      const tenants = detenteurs(profilWa);
      t.verifier(tenants.length > 0 && tenants.every((x) => siens.has(x.pid)),
        `profil tenu hors du nouveau programme : ${JSON.stringify(tenants)}`);
      const inspecteur = new Inspecteur(PORT_NOUVEAU);
      await t.attendre(async () => (await inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000,
        'le premier onglet du nouveau programme');
      await t.pause(1500);
      await t.capture('nouveau-programme');
    } finally {
      // The new program is no child of the harness: it is ended here.
      try { process.kill(nouveau, 'SIGTERM'); } catch { /* already gone */ }
      await t.attendre(() => !vivant(nouveau), 15000, 'la fin du nouveau programme');
    }
  },
};
