// Downloads from a tab land in the user's Downloads folder under the page's
// own name, never over an existing file; a page's own object (blob:) clicked
// with Ctrl is downloaded in place as "export".
import fs from 'node:fs';
import path from 'node:path';

export default {
  description: 'téléchargements dans Téléchargements, sans écraser, blob: en place',
  async executer(t) {
    const s = t.serveur;
    const boutique = t.noms.boutique;
    const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
    fs.mkdirSync(config, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(config, 'config.json'), JSON.stringify({ subdomain: boutique }), { mode: 0o600 });
    const dossier = path.join(process.env.HOME, 'Téléchargements');
    fs.writeFileSync(path.join(dossier, 'rapport.csv'), 'ancien');

    s.page(boutique, '/', '<!doctype html><meta charset="utf-8"><title>Rapports</title><a id="f" href="/rapport.csv">csv</a>');
    s.page(boutique, '/rapport.csv', (req, res) => {
      res.writeHead(200, { 'content-type': 'text/csv', 'content-disposition': 'attachment; filename="rapport.csv"' });
      res.end('a;b\n1;2\n');
    });

    t.lancer();
    const index = 'kaldo://localhost/index.html';
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === index), 20000, 'le premier onglet');
    await t.inspecteur.naviguer(index, `https://${boutique}/`);
    const accueil = `https://${boutique}/`;
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === accueil), 20000, 'la page du magasin');

    await t.inspecteur.evaluer(accueil, "(document.getElementById('f').click(), true)");
    const neuf = path.join(dossier, 'rapport (2).csv');
    await t.attendre(() => fs.existsSync(neuf) && fs.readFileSync(neuf, 'utf8') === 'a;b\n1;2\n', 15000, neuf);
    t.verifier(fs.readFileSync(path.join(dossier, 'rapport.csv'), 'utf8') === 'ancien', 'rapport.csv écrasé');

    await t.inspecteur.evaluer(accueil, `(function () {
      var a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['abc'], { type: 'text/plain' }));
      a.textContent = 'blob';
      document.body.appendChild(a);
      a.dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true, cancelable: true }));
      return true;
    })()`);
    const exporte = path.join(dossier, 'export');
    await t.attendre(() => fs.existsSync(exporte) && fs.readFileSync(exporte, 'utf8') === 'abc', 15000, exporte);
    const onglets = (await t.inspecteur.cibles()).filter((c) => c.adresse.startsWith('https://') || c.adresse.startsWith('blob:'));
    t.verifier(onglets.length === 1, `un onglet de trop : ${JSON.stringify(onglets.map((c) => c.adresse))}`);
  },
};
