// The program's data folder fills up (a small file system of the run's own,
// mounted over it) while the gateway streams orders, then makes room again:
// the station refuses what it cannot record as "try again", the gateway sends
// it again, and once there is room every order is sent once and reported
// once; every file reads, the desk stays paired, and the full disk costs a
// few lines, not one per save.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chaque_ordre_envoye_une_fois, ordre, station_demarrer } from './whatsapp-hors-ligne.mjs';

// Fills the file system of `dossier` with `fichier`, to the last block.
function remplir(fichier) {
  const fd = fs.openSync(fichier, 'w');
  try {
    for (let bloc = 1 << 20; bloc >= 512; bloc >>= 1) {
      const tampon = Buffer.alloc(bloc, 0x61);
      for (;;) {
        try {
          fs.writeSync(fd, tampon);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
          break;
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

export default {
  description: 'dossier de données plein pendant un flot d’ordres : refus à réessayer, puis chacun envoyé une fois',
  async executer(t) {
    const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
    fs.mkdirSync(donnees, { recursive: true, mode: 0o700 });
    // In the run's own mount namespace: nothing outside sees it.
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=32m,mode=0700', 'tmpfs', donnees]);
    const { g, p } = await station_demarrer(t);
    const remplissage = path.join(donnees, 'remplissage');
    try {
      // Twenty orders, one a second; the disk full from the fourth one on,
      // for 30 s.
      const textes = [];
      let plein = null;
      for (let n = 1; n <= 20; n++) {
        const o = ordre('DP', n);
        textes.push(o.content);
        g.envoyer(o);
        if (n === 4) {
          remplir(remplissage);
          plein = Date.now();
        }
        await t.pause(1000);
      }
      await t.attendre(() => Date.now() - plein >= 30000, 35000, '30 s de disque plein');
      const refusPlein = [...g.recus].filter((r) => r.nom === 'message.refused').map((r) => r.donnee.detail ?? '');
      fs.unlinkSync(remplissage);
      t.verifier(refusPlein.includes('registre des ordres non enregistrable (No space left on device)'),
        `refus pendant le disque plein : ${JSON.stringify([...new Set(refusPlein)])}`);
      await chaque_ordre_envoye_une_fois(t, g, textes, 300000);

      // Every file of the data folder reads, none is left half-written, and
      // the desk is still the paired one, on the same connection.
      const fichiers = fs.readdirSync(donnees);
      t.verifier(!fichiers.some((f) => f.endsWith('.tmp')), `fichiers temporaires restés : ${fichiers.join(', ')}`);
      for (const f of fichiers.filter((x) => x.endsWith('.json'))) {
        const texte = fs.readFileSync(path.join(donnees, f), 'utf8');
        try {
          JSON.parse(texte);
        } catch (e) {
          throw new Error(`${f} illisible : ${e.message} : ${texte.slice(0, 200)}`);
        }
      }
      const identite = JSON.parse(fs.readFileSync(path.join(donnees, 'bureau.json'), 'utf8'));
      t.verifier(identite.token === 'jeton-e2e' && identite.device_id === 'poste-1', `bureau.json : ${JSON.stringify(identite)}`);
      t.verifier(g.connexions === 1 && g.socket.connected, `${g.connexions} connexions à la passerelle`);
      const registre = JSON.parse(fs.readFileSync(path.join(donnees, 'bureau-ordres.json'), 'utf8'));
      for (const o of g.ordres.values()) {
        await t.attendre(() => JSON.parse(fs.readFileSync(path.join(donnees, 'bureau-ordres.json'), 'utf8'))[o.donnee.attemptId]?.etat === 'envoye',
          15000, `${o.donnee.attemptId} envoyé dans le registre (${JSON.stringify(registre[o.donnee.attemptId])})`);
      }
      // One line when a file can no longer be written, one when it can again.
      const sauvegardes = p.lignes().filter((l) => /sauvegardée?s? \(|de nouveau sauvegard|n'a pas pu être enregistré/.test(l));
      const parLigne = new Map();
      for (const l of sauvegardes) parLigne.set(l, (parLigne.get(l) ?? 0) + 1);
      t.verifier(sauvegardes.some((l) => l === 'Bureau : registre des ordres non sauvegardé (No space left on device)')
        && sauvegardes.includes('Bureau : registre des ordres de nouveau sauvegardé'), `lignes : ${JSON.stringify(sauvegardes)}`);
      // The sends already queued when the disk filled go back with one line
      // in all, not one each.
      t.verifier([...parLigne].every(([, n]) => n === 1) && sauvegardes.length <= 12,
        `lignes de sauvegarde : ${JSON.stringify([...parLigne])}`);
      console.log(`lignes de sauvegarde : ${JSON.stringify([...parLigne])}`);
    } finally {
      g.fermer();
      fs.rmSync(remplissage, { force: true });
    }
  },
};
