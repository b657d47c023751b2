// "--au-demarrage" starts with the main window hidden, the tab bar and the
// first tab set up all the same; an argument that only resembles it does not.
const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';

async function pret(t) {
  await t.attendre(async () => {
    const a = (await t.inspecteur.cibles()).map((c) => c.adresse);
    return a.includes(INDEX) && a.includes(BARRE);
  }, 20000, 'la barre et le premier onglet');
}

export default {
  description: 'démarrage caché avec --au-demarrage, visible sinon',
  async executer(t) {
    const p = t.lancer(['--au-demarrage']);
    await pret(t);
    // Past the point where a visible start shows its window.
    await t.pause(1000);
    const f = await t.fenetres('KALDO');
    t.verifier(!f.some((x) => x.visible), `fenêtre visible malgré --au-demarrage : ${JSON.stringify(f)}`);
    // The hidden window's pages still work: the local page reaches the host.
    const v = await t.inspecteur.evaluer(INDEX, "window.__KALDO__.invoke('version_app')");
    t.verifier(v === '0.5.0', `version_app : ${JSON.stringify(v)}`);
    await p.arreter();

    // Letter case differs: a visible start.
    t.lancer(['--AU-DEMARRAGE']);
    await t.attendre(async () => (await t.fenetres('KALDO')).some((x) => x.visible), 20000,
      'une fenêtre visible avec --AU-DEMARRAGE');
  },
};
