// Every page call is judged on the origin of the document that made it: a
// shop page's cross-origin frame, a shop on a foreign host, a shop page over
// http and a shop page asking for a local-only command are refused with
// "Command … not allowed by ACL"; a call sent by a refused page while the view
// is already loading an allowed one is judged on the page that sent it.
import fs from 'node:fs';
import path from 'node:path';

// A page that calls `commande` as soon as it loads and reports the outcome.
const agent = (nom, commande, args = {}, corps = '') => `<!doctype html><meta charset="utf-8">
<script src="/__agent.js"></script>
<script>essayer(${JSON.stringify(nom)}, function () {
  if (!window.__KALDO__) throw new Error('pas d’interface');
  return window.__KALDO__.invoke(${JSON.stringify(commande)}, ${JSON.stringify(args)});
});</script>${corps}`;

const refus = (commande) => `Command ${commande} not allowed by ACL`;

export default {
  description: 'accès jugé sur le document appelant (cadre, hôte étranger, http, commande locale)',
  async executer(t) {
    const s = t.serveur;
    // The stored shop is on a host outside every access rule: the tab may
    // show it, but it may call nothing.
    const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
    fs.mkdirSync(config, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(config, 'config.json'), JSON.stringify({ subdomain: 'etranger.test' }), { mode: 0o600 });

    s.page('orla.kaldo.test', '/haut', agent('haut', 'onglet_titre', { titre: 'Orla' },
      '<iframe src="https://etranger.test/cadre"></iframe>'));
    s.page('etranger.test', '/cadre', agent('cadre', 'onglet_titre', { titre: 'piège' }) +
      '<script>rapporter("cadre-webkit", typeof window.webkit)</script>');
    s.page('etranger.test', '/', agent('etranger', 'onglet_titre', { titre: 'x' }));
    s.page('orla.kaldo.test', '/http', agent('http', 'onglet_titre', { titre: 'x' }));
    s.page('orla.kaldo.test', '/locale', agent('locale', 'version_app'));
    // Leaves for a slow shop page (which may open tabs) and calls
    // onglet_nouveau while that page is on its way and again as it replaces
    // this one (pagehide: the view already shows the shop page's address).
    s.page('etranger.test', '/depart', `<!doctype html><script>
      function appel() { window.__KALDO__.invoke('onglet_nouveau').catch(function () {}); }
      window.addEventListener('pagehide', appel);
      location.href = 'https://orla.kaldo.test/lent';
      setTimeout(appel, 500);
    </script>`);
    // Its own call comes after the leaving page's calls: once it is
    // answered, those have been judged.
    s.page('orla.kaldo.test', '/lent', (req, res) => setTimeout(() => {
      res.writeHead(200, { 'content-type': 'text/html' })
        .end(agent('lent', 'onglet_titre', { titre: 'lent' }, '<title>lent</title>arrivé'));
    }, 2500));

    t.lancer();
    const index = 'kaldo://localhost/index.html';
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === index), 20000, 'le premier onglet');

    const cas = [
      { aller: 'https://orla.kaldo.test/haut', rapports: { haut: { ok: true, valeur: null }, cadre: { ok: false, erreur: refus('onglet_titre') } } },
      { aller: 'https://etranger.test/', rapports: { etranger: { ok: false, erreur: refus('onglet_titre') } } },
      { aller: 'http://orla.kaldo.test/http', rapports: { http: { ok: false, erreur: refus('onglet_titre') } } },
      { aller: 'https://orla.kaldo.test/locale', rapports: { locale: { ok: false, erreur: refus('version_app') } } },
    ];
    let ici = index;
    for (const c of cas) {
      await t.inspecteur.naviguer(ici, c.aller);
      for (const [nom, attendu] of Object.entries(c.rapports)) {
        const r = await s.rapport(nom, 15000);
        t.verifier(JSON.stringify(r.valeur) === JSON.stringify(attendu),
          `${c.aller} → ${nom} : ${JSON.stringify(r.valeur)} au lieu de ${JSON.stringify(attendu)}`);
      }
      ici = c.aller;
    }
    // The frame has no way to the host but the gated one.
    t.verifier((await s.rapport('cadre-webkit')).valeur === 'undefined', 'le cadre voit window.webkit');

    // Mid-navigation: judged on the address the view is loading, the call
    // would open a second tab.
    await t.inspecteur.naviguer(ici, 'https://etranger.test/depart');
    const lent = await s.rapport('lent', 30000);
    t.verifier(lent.valeur.ok, `la page lente : ${JSON.stringify(lent.valeur)}`);
    // The host's own count of tabs, asked of the tab bar.
    const etat = await t.inspecteur.evaluer('kaldo://localhost/onglets.html', "window.__KALDO__.invoke('onglets_etat')");
    t.verifier(etat.onglets.length === 1,
      `un appel en partance a été jugé sur la page suivante : ${JSON.stringify(etat.onglets)}`);
  },
};
