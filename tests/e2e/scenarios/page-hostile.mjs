// A foreign frame in a shop page posts one bridge message whose arguments are
// 150,000 nested arrays: it is refused as an invalid message, the program
// keeps running, and the shop page's own call that follows is answered.
export default {
  description: 'message de page profondément imbriqué refusé, appel suivant répondu',
  async executer(t) {
    const s = t.serveur;
    s.page('orla.kaldo.test', '/haut', `<!doctype html><meta charset="utf-8">
<script src="/__agent.js"></script>
<script>
window.addEventListener('message', function (e) {
  if (e.data !== 'fait') return;
  essayer('apres', function () { return window.__KALDO__.invoke('onglet_titre', { titre: 'Orla' }); });
});
</script>
<iframe src="https://etranger.test/profond"></iframe>`);
    // Built as text: the page's own JSON writer would overflow on such a value.
    s.page('etranger.test', '/profond', `<!doctype html><meta charset="utf-8">
<script src="/__agent.js"></script>
<script>
(async function () {
  var n = 150000;
  var texte = '{"commande":"onglet_titre","arguments":' + '['.repeat(n) + ']'.repeat(n) + '}';
  await essayer('profond', function () { return window.__KALDO_TRANSPORT__(texte); });
  parent.postMessage('fait', '*');
})();
</script>`);

    const p = t.lancer();
    const index = 'kaldo://localhost/index.html';
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === index), 20000, 'le premier onglet');
    await t.inspecteur.naviguer(index, 'https://orla.kaldo.test/haut');

    const profond = await s.rapport('profond', 20000);
    t.verifier(JSON.stringify(profond.valeur) === JSON.stringify({ ok: false, erreur: 'message de page invalide' }),
      `message profond : ${JSON.stringify(profond.valeur)}`);
    const apres = await s.rapport('apres', 20000);
    t.verifier(JSON.stringify(apres.valeur) === JSON.stringify({ ok: true, valeur: null }),
      `appel suivant : ${JSON.stringify(apres.valeur)}`);
    const fini = await Promise.race([p.fin, t.pause(500).then(() => null)]);
    t.verifier(fini === null, `le programme s'est arrêté : ${JSON.stringify(fini)}`);
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.titre === 'Orla' || c.adresse === 'https://orla.kaldo.test/haut'),
      5000, 'la page du magasin toujours là');
    await t.capture('apres');
  },
};
