// A shop typed on the shop-choice page is probed on its HTTPS site, stored in
// config.json and opened in the tab; a second tab makes the bar appear with
// both titles (a title made of markup stays text); a link to a foreign site
// does not leave the tab. The bar with two tabs is captured. The bar and the
// first tab share one web process; the second tab has one of its own.
import fs from 'node:fs';
import path from 'node:path';

export default {
  description: 'choix du magasin, sonde, config.json, deux onglets dans la barre, lien étranger',
  async executer(t) {
    const s = t.serveur;
    const boutique = t.noms.boutique;
    s.page(boutique, '/', '<!doctype html><meta charset="utf-8"><title>Caisse Orla</title><p>Accueil</p>');
    s.page(boutique, '/deux', '<!doctype html><meta charset="utf-8"><title>&lt;img src=x onerror=alert(1)&gt;</title>'
      + '<p>Deux</p>');

    const p = t.lancer();
    const index = 'kaldo://localhost/index.html';
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === index), 20000,
      'la page de choix du magasin');
    const avant = p.processusWeb();
    t.verifier(avant.length === 1, `processus web de la barre et du premier onglet : ${avant.length}`);
    // Typed like a person: the short name, then Enter.
    await t.inspecteur.evaluer(index, `(function () {
      var champ = document.getElementById('magasin');
      champ.value = 'Orla';
      champ.dispatchEvent(new Event('input'));
      document.getElementById('formulaire').requestSubmit();
      return true;
    })()`);

    const accueil = `https://${boutique}/`;
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === accueil), 20000,
      'le site du magasin dans l’onglet');
    t.verifier(s.requetes.some((r) => r.hote === boutique && r.chemin === '/' && r.https), 'aucune sonde HTTPS reçue');
    const config = fs.readFileSync(path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop', 'config.json'), 'utf8');
    t.verifier(config === `{\n  "subdomain": "${boutique}"\n}`, `config.json : ${JSON.stringify(config)}`);

    // A second tab, as the shop's window.open would ask.
    await t.inspecteur.evaluer(accueil, "(window.open('/deux'), true)");
    const deux = await t.attendre(() => { const l = p.processusWeb(); return l.length === 2 && l; }, 10000,
      'un processus web pour le deuxième onglet');
    t.verifier(deux.includes(avant[0]), 'le processus web de la barre et du premier onglet a changé');
    const barre = 'kaldo://localhost/onglets.html';
    const titres = await t.attendre(async () => {
      const v = await t.inspecteur.evaluer(barre,
        "JSON.stringify([].map.call(document.querySelectorAll('.onglet .titre'), function (e) { return e.textContent; }))");
      const l = JSON.parse(v);
      return l.length === 2 && l[1] !== 'Onglet 2' && l;
    }, 20000, 'deux onglets titrés dans la barre');
    t.verifier(titres[0] === 'Caisse Orla' && titres[1] === '<img src=x onerror=alert(1)>',
      `titres : ${JSON.stringify(titres)}`);
    const images = await t.inspecteur.evaluer(barre, "document.querySelectorAll('img').length");
    t.verifier(images === 0, 'un titre est devenu du HTML dans la barre');
    const hauteur = await t.inspecteur.evaluer(barre, 'document.documentElement.clientHeight');
    t.verifier(hauteur >= 28, `barre cachée ou écrasée : ${hauteur}`);

    // A link to a foreign site is not opened in the tab: handed to the
    // system's opener instead (no browser in the run: it says so), once the
    // navigation was decided.
    await t.inspecteur.naviguer(accueil, `https://${t.noms.etranger}/`);
    await t.attendre(() => p.lignes().some((l) => l.startsWith(`Ouverture externe impossible (https://${t.noms.etranger}/)`)),
      5000, 'l’adresse étrangère confiée au navigateur du système');
    const adresses = (await t.inspecteur.cibles()).map((c) => c.adresse);
    t.verifier(adresses.includes(accueil), `l’onglet a quitté le magasin : ${JSON.stringify(adresses)}`);
    const shop = await t.inspecteur.evaluer(accueil, 'document.title');
    t.verifier(shop === 'Caisse Orla', `l’onglet montre autre chose : ${shop}`);

    await t.inspecteur.evaluer(barre, 'true');
    await t.capture('barre-deux-onglets');
    t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
  },
};
