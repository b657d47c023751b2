// Another user of the computer after the program's socket: it reads the
// names of the local sockets (/proc/net/unix) while the program runs, and
// can neither connect to the program's nor take its name. The restart for
// an update then lands (nothing refused, the old program ends with code 0),
// and a start afterwards hands over to the new program.
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { programmeCleEssai, publier } from './mise-a-jour.mjs';
import { relanceAboutie, remplacant } from './mise-a-jour-relance-sans-prise.mjs';

const executer = promisify(execFile);
const BARRE = 'kaldo://localhost/onglets.html';

// Run as "nobody": for every socket name of the program's, what a connect
// and a bind of that name gave ("ok" or the error's code), as JSON.
const INTRUS = `
const fs = require('fs'), net = require('net');
const noms = [...new Set(fs.readFileSync('/proc/net/unix', 'utf8').split('\\n').slice(1)
  .map((l) => l.trim().split(/\\s+/)[7]).filter((n) => n && n.includes('kaldo')))];
const essai = (f) => new Promise((ok) => f(ok));
(async () => {
  const r = {};
  for (const n of noms) {
    const nom = n.startsWith('@') ? '\\0' + n.slice(1) : n;
    const connexion = await essai((ok) => { const s = net.connect(nom); s.on('connect', () => { s.destroy(); ok('ok'); }); s.on('error', (e) => ok(e.code)); });
    const liaison = await essai((ok) => { const s = net.createServer(); s.on('error', (e) => ok(e.code)); s.listen(nom, () => { s.close(); ok('ok'); }); });
    r[n] = { connexion, liaison };
  }
  console.log(JSON.stringify(r));
})();
`;

export default {
  description: 'un autre utilisateur voit le nom de la prise sans la joindre ni la prendre ; le redémarrage aboutit, un démarrage ensuite passe la main',
  async executer(t) {
    const lance = path.join(t.dossier, 'nouveau-lance');
    const { copie, cle } = programmeCleEssai(t);
    publier(t, remplacant(lance, t.programme), cle);

    const p = t.lancer([], {}, copie);
    await t.attendre(() => p.lignes().includes('Mise à jour 0.6.0 téléchargée, installée à la fermeture'), 30000,
      'la mise à jour téléchargée');
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === BARRE), 30000, 'la barre');

    const { stdout } = await executer(process.execPath, ['-e', INTRUS], { uid: 65534, gid: 65534, cwd: '/' });
    const essais = JSON.parse(stdout);
    const noms = Object.keys(essais);
    t.verifier(noms.length > 0 && noms.every((n) => !n.startsWith('@')), `noms vus : ${stdout}`);
    t.verifier(Object.values(essais).every((e) => e.connexion !== 'ok' && e.liaison !== 'ok'),
      `un autre utilisateur a joint ou pris la prise : ${stdout}`);

    await relanceAboutie(t, p, copie, lance);
  },
};
