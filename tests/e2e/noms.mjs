// The host names of the end-to-end runs, all mapped to 127.0.0.1 inside a run.
// The product domain, the maker's domain and the WhatsApp host are the build's
// defaults (kaldo.test, tolvane.test, web.whatsapp.com).
export const DOMAINE = 'kaldo.test';
export const noms = {
  boutique: 'orla.kaldo.test',           // a shop: subdomain of the product domain
  produit: DOMAINE,                      // the product domain itself (update feed)
  whatsapp: 'web.whatsapp.com',          // WhatsApp Web (a fake page in tests)
  passerelle: 'passerelle.tolvane.test', // the gateway
  editeur: 'aide.tolvane.test',          // a subdomain of the maker's domain
  etranger: 'etranger.test',             // a host that no access rule names
};
export const tousLesNoms = [...new Set(Object.values(noms)), 'autre.kaldo.test'];

if (import.meta.url === `file://${process.argv[1]}`) {
  if (process.argv[2] === '--san') console.log(tousLesNoms.map((n) => `DNS:${n}`).join(','));
  else console.log(['127.0.0.1 localhost', ...tousLesNoms.map((n) => `127.0.0.1 ${n}`)].join('\n'));
}
