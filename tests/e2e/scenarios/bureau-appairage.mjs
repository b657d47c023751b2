// A shop page on its real name pairs this computer with a stand-in gateway
// answering POST /device: bureau.json holds the identity with the token
// protected, WhatsApp is switched on and its view shown, and the page reads
// the station's state through the desk bridge. Other pages cannot.
import fs from 'node:fs';
import path from 'node:path';

const INDEX = 'kaldo://localhost/index.html';
const BARRE = 'kaldo://localhost/onglets.html';

export default {
  description: 'appairage depuis la page du magasin, identité protégée, WhatsApp activé et montré',
  async executer(t) {
    const s = t.serveur;
    const boutique = t.noms.boutique;
    const accueil = `https://${boutique}/`;
    s.page(boutique, '/', '<!doctype html><meta charset="utf-8"><title>Caisse Orla</title><p>Appairage</p>');
    s.page('autre.kaldo.test', '/', '<!doctype html><meta charset="utf-8"><title>Autre</title>');
    s.page(t.noms.produit, '/', '<!doctype html><meta charset="utf-8"><title>Produit</title>');
    s.page(t.noms.whatsapp, '/', '<!doctype html><meta charset="utf-8"><title>WhatsApp</title><h1>WhatsApp de test</h1>');
    const demandes = [];
    s.page(t.noms.passerelle, '/device', (req, res, corps) => {
      demandes.push({ methode: req.method, type: req.headers['content-type'], corps: corps.toString('utf8') });
      res.writeHead(201, { 'content-type': 'application/json' })
        .end(JSON.stringify({ id: 'dev-e2e', token: 'jeton-e2e-secret', name: 'Caisse e2e', shopName: 'Orla' }));
    });

    const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
    const donnees = path.join(process.env.XDG_DATA_HOME, 'fr.kaldo.desktop');
    fs.mkdirSync(config, { recursive: true });
    fs.writeFileSync(path.join(config, 'config.json'), JSON.stringify({ subdomain: boutique }));

    const p = t.lancer([], { COMPUTERNAME: 'Caisse #1' });
    await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 20000,
      'la page de choix du magasin');
    await t.inspecteur.naviguer(INDEX, accueil);
    await t.attendre(async () => t.inspecteur.evaluer(accueil, "document.readyState === 'complete'").catch(() => false), 20000,
      'la page du magasin');

    const pont = await t.inspecteur.evaluer(accueil, `JSON.stringify({
      version: __KALDO_BUREAU__.version, versionApp: __KALDO_BUREAU__.versionApp,
      gele: Object.isFrozen(__KALDO_BUREAU__) })`);
    t.verifier(pont === '{"version":4,"versionApp":"0.5.0","gele":true}', `pont : ${pont}`);
    const avant = await t.inspecteur.evaluer(accueil, 'window.__KALDO_BUREAU__.etatWhatsapp().then(JSON.stringify)');
    t.verifier(JSON.parse(avant).appaire === false && JSON.parse(avant).actif === false, `avant : ${avant}`);

    const qr = JSON.stringify({ v: 1, u: 'https://PASSERELLE.tolvane.test/', c: ' abcd2345 ' });
    const r = await t.inspecteur.evaluer(accueil,
      `window.__KALDO_BUREAU__.appairerWhatsapp({ qr: ${JSON.stringify(qr)} }).then(JSON.stringify)`);
    t.verifier(r === '{"ok":true}', `appairage : ${r}`);
    t.verifier(demandes.length === 1 && demandes[0].methode === 'POST' && demandes[0].type === 'application/json' &&
      demandes[0].corps === '{"kind":"bureau","name":"KALDO Bureau (Caisse 1)","pairingCode":"ABCD2345"}',
    `demande : ${JSON.stringify(demandes)}`);
    t.verifier(p.lignes().includes('Bureau : appairé (Caisse e2e)'), 'ligne « appairé » absente');

    const brut = fs.readFileSync(path.join(donnees, 'bureau.json'), 'utf8');
    const identite = JSON.parse(brut);
    t.verifier(!brut.includes('jeton-e2e-secret'), `jeton en clair : ${brut}`);
    t.verifier(JSON.stringify(Object.keys(identite)) ===
      '["u","token","device_id","name","shop_name","magasin"]', `clés : ${brut}`);
    t.verifier(identite.u === 'https://passerelle.tolvane.test' && identite.device_id === 'dev-e2e' &&
      identite.name === 'Caisse e2e' && identite.shop_name === 'Orla' && identite.magasin === boutique,
    `bureau.json : ${brut}`);
    const reglages = JSON.parse(fs.readFileSync(path.join(config, 'whatsapp.json'), 'utf8'));
    t.verifier(reglages.actif === true, `whatsapp.json : ${JSON.stringify(reglages)}`);

    // The view is shown over the tabs, and the page reads the station.
    await t.attendre(async () => {
      const barre = await t.inspecteur.evaluer(BARRE, "window.__KALDO__.invoke('onglets_etat')").catch(() => '{}');
      const e = typeof barre === 'string' ? JSON.parse(barre) : barre;
      return e.whatsapp && e.whatsapp.actif && e.whatsapp.visible;
    }, 20000, 'la vue WhatsApp montrée');
    const etat = JSON.parse(await t.inspecteur.evaluer(accueil,
      'window.__KALDO_BUREAU__.etatWhatsapp().then(JSON.stringify)'));
    t.verifier(etat.ok && etat.actif && etat.appaire && etat.deviceId === 'dev-e2e' && 'envoisHeure' in etat,
      `etatWhatsapp : ${JSON.stringify(etat)}`);
    t.verifier(Object.keys(etat).join() === 'ok,actif,appaire,deviceId,passerelleConnectee,etat,raison,wajs,' +
      'waweb,dernierEvenementIlYaS,envoisHeure,envoisJour,restreint', `ordre des clés : ${Object.keys(etat)}`);
    await t.pause(3000);
    await t.capture('appairage');

    // Another shop of the product's domain is refused; the bare product domain has no bridge.
    await t.inspecteur.naviguer(accueil, 'https://autre.kaldo.test/');
    const autre = await t.attendre(async () => t.inspecteur.evaluer('https://autre.kaldo.test/',
      "window.__KALDO_BUREAU__ ? window.__KALDO_BUREAU__.etatWhatsapp().then(JSON.stringify) : ''").catch(() => ''), 20000,
    'la page de l’autre magasin');
    t.verifier(autre === '{"ok":false,"error":"magasin_non_autorise"}', `autre magasin : ${autre}`);
    const produit = `https://${t.noms.produit}/`;
    await t.inspecteur.naviguer('https://autre.kaldo.test/', produit);
    const nu = await t.attendre(async () => t.inspecteur.evaluer(produit,
      "document.readyState === 'complete' ? typeof window.__KALDO_BUREAU__ : ''").catch(() => ''), 20000,
    'la page du domaine');
    t.verifier(nu === 'undefined', `pont sur le domaine nu : ${nu}`);
    await p.arreter();
  },
};
