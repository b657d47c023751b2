// Desk bridge: window.__KALDO_BUREAU__, on https pages of the shop
// subdomains only. The shop's site pairs this computer with the gateway and
// drives its WhatsApp station through it. Every function answers a promise
// that always resolves with an object holding a boolean `ok`.
(function () {
  'use strict';
  var DOMAINE = __DOMAINE_WEB__;
  var VERSION_APP = __VERSION_APP__;
  var PREFIXE = 'KALDO bureau:';

  var hote = '';
  var protocole = '';
  try {
    hote = String(location.hostname || '');
    protocole = String(location.protocol || '');
  } catch (_) {
    return;
  }
  var suffixe = '.' + DOMAINE;
  if (protocole !== 'https:' || hote.length <= suffixe.length ||
      hote.slice(-suffixe.length) !== suffixe) return;
  if (typeof window.__KALDO_BUREAU__ !== 'undefined') return;

  function invoquer(commande, args) {
    var interne = window.__KALDO_INTERNE__;
    if (!interne || typeof interne.invoke !== 'function') {
      return Promise.reject(new Error('pont_coquille_absent'));
    }
    return Promise.resolve(interne.invoke(commande, args || {}));
  }

  // The command's object when it holds a boolean `ok`; anything else is
  // replaced, and a failed call is written to the console.
  function resultat(promesse) {
    return promesse.then(function (r) {
      try {
        if (r !== null && typeof r === 'object' && typeof r.ok === 'boolean') return r;
      } catch (_) {}
      return { ok: false, error: 'reponse_invalide' };
    }, function (e) {
      try { console.error(PREFIXE, e); } catch (_) {}
      return { ok: false, error: 'erreur_pont' };
    });
  }

  // `args` builds the argument object; what it throws fails the call.
  function appeler(commande, args) {
    var promesse;
    try {
      promesse = invoquer(commande, args());
    } catch (e) {
      promesse = Promise.reject(e);
    }
    return resultat(promesse);
  }

  function whatsapp(action) {
    return appeler('bureau_whatsapp', function () { return { action: String(action) }; });
  }

  var bureau = {
    version: 4,
    appairerWhatsapp: function (arg) {
      return appeler('bureau_appairer', function () {
        return { qr: arg && typeof arg.qr === 'string' ? arg.qr : '' };
      });
    },
    whatsapp: function (action) { return whatsapp(action); },
    etatWhatsapp: function () { return whatsapp('etat'); },
    versionApp: VERSION_APP,
    majPrete: function () { return whatsapp('maj_prete'); },
    redemarrerPourMaj: function () { return whatsapp('redemarrer_maj'); }
  };

  try {
    Object.defineProperty(window, '__KALDO_BUREAU__', {
      value: Object.freeze(bureau), writable: false, configurable: false, enumerable: false
    });
  } catch (e) {
    try { console.error(PREFIXE + ' pont non posé', e); } catch (_) {}
  }
})();
