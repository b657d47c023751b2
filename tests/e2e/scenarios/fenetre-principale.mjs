// The main window "KALDO" appears, with the tab bar and the first tab on the
// local shop-choice page; a local page's call of `version_app` gives "0.5.0".
export default {
  description: 'fenêtre principale, barre d’onglets, premier onglet local, version_app',
  async executer(t) {
    const p = t.lancer();
    const [f] = await t.attendre(async () => {
      const l = await t.fenetres('KALDO');
      return l.some((x) => x.visible) && l.filter((x) => x.visible);
    }, 20000, 'une fenêtre « KALDO » visible');
    t.verifier(f.largeur >= 800 && f.hauteur >= 600, `fenêtre trop petite : ${f.largeur}x${f.hauteur}`);

    const pages = await t.attendre(async () => {
      const c = await t.inspecteur.cibles();
      const a = c.map((x) => x.adresse);
      return a.includes('kaldo://localhost/onglets.html') && a.includes('kaldo://localhost/index.html') && c;
    }, 20000, 'la barre (onglets.html) et le premier onglet (index.html)');
    t.verifier(pages.length === 2, `pages inattendues : ${JSON.stringify(pages)}`);

    // The shop-choice page is local: the gate lets it call version_app.
    const v = await t.inspecteur.evaluer('kaldo://localhost/index.html', "window.__KALDO__.invoke('version_app')");
    t.verifier(v === '0.5.0', `version_app : ${JSON.stringify(v)}`);
    await t.capture('fenetre-principale');
    t.verifier(p.proc.exitCode === null, 'le programme s’est arrêté');
  },
};
