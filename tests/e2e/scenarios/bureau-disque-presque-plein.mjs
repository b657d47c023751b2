// The program's data folder one block short of the order registry's next
// save (a small file system of the run's own over it, the WhatsApp profile
// on another one), while the gateway sends its order again every second for a
// minute: the intake finds out that the registry could not record the
// order's departure before anything reaches the engine, and refuses it from
// the first time on, never admitting it only to give it back, though the
// registry as it is still saves; the minute costs one line per file state.
// Then the configuration folder, which holds the send history, full for 30 s:
// the same for the history at the engine's admission. Once there is room
// again each order is sent once and reported once.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chaque_ordre_envoye_une_fois, envois_par_texte, ordre, station_demarrer } from './whatsapp-hors-ligne.mjs';

const PAGE = 4096;
// The last bytes of the registry's last page left free: fewer than one order
// takes, so its first save with the order needs one page more.
const RESTE = 60;

function monter(dossier, taille) {
  fs.mkdirSync(dossier, { recursive: true, mode: 0o700 });
  // In the run's own mount namespace: nothing outside sees it.
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${taille},mode=0700`, 'tmpfs', dossier]);
}

// The pages left on the file system of `dossier`.
const pages_libres = (dossier) => fs.statfsSync(dossier).bavail;

// Fills the file system of `fichier` page by page, then gives `pages` back.
function remplir(fichier, pages) {
  const fd = fs.openSync(fichier, 'w');
  const tampon = Buffer.alloc(PAGE, 0x61);
  let taille = 0;
  try {
    for (;;) {
      try {
        fs.writeSync(fd, tampon, 0, PAGE, taille);
        taille += PAGE;
      } catch (e) {
        if (e.code !== 'ENOSPC') throw e;
        break;
      }
    }
    fs.ftruncateSync(fd, taille - pages * PAGE);
  } finally {
    fs.closeSync(fd);
  }
}

// A registry of orders sent and acknowledged, written as the program writes
// it (keys in byte order, compact), `octets` long.
function registre_ecrire(fichier, octets) {
  const t = Math.floor(Date.now() / 1000);
  const entree = (id, message) => ({ message_id: message, etat: 'envoye', wa_id: `true_33612345678@c.us_${id}`,
    erreur: null, code_erreur: null, ack_serveur: true, t, cmid: null });
  const registre = {};
  const texte = () => JSON.stringify(registre);
  for (let n = 0; ; n++) {
    const id = `PRE-${String(n).padStart(3, '0')}`;
    registre[`${id}#1`] = entree(id, id);
    if (texte().length <= octets) continue;
    // The last one, lengthened to the very byte.
    delete registre[`${id}#1`];
    const dernier = Object.keys(registre).at(-1);
    registre[dernier].message_id += 'x'.repeat(octets - texte().length);
    break;
  }
  fs.writeFileSync(fichier, texte());
}

// The lines of the program that tell a file's saves or a departure not
// recorded, each with its count.
function lignes_de_sauvegarde(p) {
  const m = new Map();
  for (const l of p.lignes()) {
    if (/sauvegardée?s? \(|de nouveau sauvegard|n'a pas pu être enregistré/.test(l)) m.set(l, (m.get(l) ?? 0) + 1);
  }
  return m;
}

// Sends the order `o`, which the gateway repeats after each refusal, for
// `ms`: the details of its refusals, in order.
async function repeter_pendant(t, g, o, ms, quoi) {
  const depuis = Date.now();
  g.envoyer(o);
  await t.attendre(() => Date.now() - depuis >= ms, ms + 5000, quoi);
  return g.recus.filter((r) => r.nom === 'message.refused' && r.donnee.attemptId === o.attemptId)
    .map((r) => r.donnee.detail);
}

export default {
  description: 'disque à un bloc près du registre, puis historique d’envois non enregistrable : refus à l’accueil, une ligne par état',
  async executer(t) {
    const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
    const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
    monter(donnees, '1m');
    monter(path.join(donnees, 'whatsapp-profil'), '64m');
    monter(config, '1m');
    const fichier_registre = path.join(donnees, 'bureau-ordres.json');
    registre_ecrire(fichier_registre, 2 * PAGE - RESTE);
    const { g, p } = await station_demarrer(t);
    const remplissage = path.join(donnees, 'remplissage');
    const remplissage_config = path.join(config, 'remplissage');
    const textes = [];
    try {
      // The registry fills its pages but RESTE bytes; the disk keeps as many
      // pages free as it takes, not one more.
      const avant = fs.readFileSync(fichier_registre, 'utf8');
      t.verifier(avant.length === 2 * PAGE - RESTE, `registre de ${avant.length} octets`);
      remplir(remplissage, 2);
      t.verifier(pages_libres(donnees) === 2, `${pages_libres(donnees)} pages libres`);

      const sonde = ordre('PP', 1);
      textes.push(sonde.content);
      const refus = await repeter_pendant(t, g, sonde, 60000, 'une minute de répétitions');
      const lignes = lignes_de_sauvegarde(p);
      const departs = (o) => p.lignes().filter((l) => l === `WhatsApp : {"type":"depart","id":"${o.attemptId}"}`).length;
      const rendus = (r) => r.filter((d) => d === 'départ non enregistré').length;
      console.log(`disque à un bloc près : ${rendus(refus)} rendus, ${refus.length - rendus(refus)} refusés à l'accueil, `
        + `lignes ${JSON.stringify([...lignes])}`);
      t.verifier(refus.length >= 20
        && refus.every((d) => d === 'registre des ordres non enregistrable (No space left on device)'),
      `refus de ${sonde.attemptId} : ${JSON.stringify(refus)}`);
      t.verifier(departs(sonde) === 0 && !envois_par_texte(t).has(sonde.content), `${departs(sonde)} départs`);
      t.verifier(JSON.stringify([...lignes]) === JSON.stringify([
        ['Bureau : registre des ordres non sauvegardé (No space left on device)', 1],
      ]), `lignes : ${JSON.stringify([...lignes])}`);
      // The disk stayed one block short all along, the registry without the
      // order saved on it.
      t.verifier(fs.readFileSync(fichier_registre, 'utf8') === avant, 'le registre sur le disque a changé');
      await t.attendre(() => pages_libres(donnees) === 2, 5000, 'deux pages libres');

      fs.unlinkSync(remplissage);
      await t.attendre(() => p.lignes().includes('Bureau : registre des ordres de nouveau sauvegardé'), 20000,
        'le registre de nouveau sauvegardé');
      await chaque_ordre_envoye_une_fois(t, g, textes, 60000);
      t.verifier(departs(sonde) === 1, `${departs(sonde)} départs`);

      // The send history cannot be written at all for 30 s.
      remplir(remplissage_config, 0);
      const historique = ordre('PH', 1);
      textes.push(historique.content);
      const refus_h = await repeter_pendant(t, g, historique, 30000, '30 s de répétitions');
      console.log(`historique non enregistrable : ${rendus(refus_h)} rendus, `
        + `${refus_h.length - rendus(refus_h)} refusés à l'accueil`);
      t.verifier(refus_h.length >= 10
        && refus_h.every((d) => d === "historique d'envois non enregistrable (No space left on device)"),
      `refus de ${historique.attemptId} : ${JSON.stringify(refus_h)}`);
      t.verifier(departs(historique) === 0, `${departs(historique)} départs`);
      fs.unlinkSync(remplissage_config);
      await t.attendre(() => p.lignes().includes("WhatsApp : historique d'envois de nouveau sauvegardé"), 20000,
        "l'historique de nouveau sauvegardé");
      await chaque_ordre_envoye_une_fois(t, g, textes, 60000);
      t.verifier(departs(historique) === 1, `${departs(historique)} départs`);

      const toutes = lignes_de_sauvegarde(p);
      console.log(`lignes de sauvegarde : ${JSON.stringify([...toutes])}`);
      t.verifier(JSON.stringify([...toutes].sort()) === JSON.stringify([
        ['Bureau : registre des ordres de nouveau sauvegardé', 1],
        ['Bureau : registre des ordres non sauvegardé (No space left on device)', 1],
        ["WhatsApp : historique d'envois de nouveau sauvegardé", 1],
        ["WhatsApp : historique d'envois non sauvegardé (No space left on device)", 1],
      ]), `lignes : ${JSON.stringify([...toutes])}`);
      const fichiers = fs.readdirSync(donnees).concat(fs.readdirSync(config));
      t.verifier(!fichiers.some((f) => f.endsWith('.tmp')), `fichiers temporaires restés : ${fichiers.join(', ')}`);
      t.verifier(g.connexions === 1 && g.socket.connected, `${g.connexions} connexions à la passerelle`);
    } finally {
      g.fermer();
      fs.rmSync(remplissage, { force: true });
      fs.rmSync(remplissage_config, { force: true });
    }
  },
};
