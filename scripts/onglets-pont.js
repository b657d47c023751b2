// Tab bridge: runs first in every top-level document of a tab. It reports the
// page's title, sends links meant for another tab to the host, downloads the
// page's own objects (blob:, data:) in place, and gives Ctrl+T / Ctrl+W to
// the host. Everything it writes goes to the page's console.
(function () {
  'use strict';
  if (window.__kaldoOngletsPont) return;
  window.__kaldoOngletsPont = true;

  var PREFIXE = 'KALDO onglets:';
  var NOM_EXPORT = 'export';

  function pont() {
    var k = window.__KALDO_INTERNE__;
    if (k && typeof k.invoke === 'function') return k;
    var g = window.__KALDO__;
    if (g && g.core && typeof g.core.invoke === 'function') return g.core;
    if (g && typeof g.invoke === 'function') return g;
    return null;
  }

  function appeler(commande, args) {
    var p = pont();
    if (!p) return;
    try {
      Promise.resolve(p.invoke(commande, args || {})).catch(function (e) {
        try { console.warn(PREFIXE, commande, e); } catch (_) {}
      });
    } catch (e) {
      try { console.warn(PREFIXE, commande, e); } catch (_) {}
    }
  }

  // --- titles ----------------------------------------------------------
  var dernierTitre = null;
  function titreVerifier() {
    var t = '';
    try { t = document.title || ''; } catch (_) {}
    if (t !== dernierTitre) {
      dernierTitre = t;
      appeler('onglet_titre', { titre: t });
    }
  }
  document.addEventListener('DOMContentLoaded', titreVerifier);
  window.addEventListener('load', titreVerifier);
  setInterval(titreVerifier, 1000);

  // --- local objects ---------------------------------------------------
  function estLocal(adresse) {
    return typeof adresse === 'string' && (adresse.indexOf('blob:') === 0 || adresse.indexOf('data:') === 0);
  }

  function telechargerIci(adresse) {
    var a = document.createElement('a');
    a.href = adresse;
    a.download = NOM_EXPORT;
    a.style.display = 'none';
    var parent = document.body || document.documentElement;
    parent.appendChild(a);
    a.click();
    setTimeout(function () {
      if (a.parentNode) a.parentNode.removeChild(a);
    }, 0);
  }

  function ouvrirAilleurs(adresse) {
    if (estLocal(adresse)) telechargerIci(adresse);
    else appeler('onglet_ouvrir_url', { url: adresse });
  }

  // --- links -----------------------------------------------------------
  function lienDe(ev) {
    if (ev.defaultPrevented) return null;
    var n = ev.target;
    while (n && n.nodeType !== 1) n = n.parentNode;
    var lien = n && typeof n.closest === 'function' ? n.closest('a[href], area[href]') : null;
    if (!lien) return null;
    if (lien.hasAttribute('download')) return null;
    var brut = lien.getAttribute('href') || '';
    if (brut.trim() === '') return null;
    var adresse = lien.href || '';
    if (adresse === '') return null;
    var bas = adresse.toLowerCase();
    if (bas.indexOf('javascript:') === 0 || bas.indexOf('mailto:') === 0 || bas.indexOf('tel:') === 0) return null;
    return lien;
  }

  function intercepter(ev, lien) {
    ev.preventDefault();
    ev.stopPropagation();
    ouvrirAilleurs(lien.href);
  }

  document.addEventListener('click', function (ev) {
    var lien = lienDe(ev);
    if (!lien) return;
    var cible = (lien.getAttribute('target') || '').toLowerCase();
    if (ev.metaKey || ev.ctrlKey || cible === '_blank') intercepter(ev, lien);
  }, true);

  document.addEventListener('auxclick', function (ev) {
    if (ev.button !== 1) return;
    var lien = lienDe(ev);
    if (lien) intercepter(ev, lien);
  }, true);

  // --- window.open -----------------------------------------------------
  var ouvrirOrigine = typeof window.open === 'function' ? window.open : null;
  window.open = function (adresse) {
    if (adresse === undefined || adresse === null || adresse === '') {
      return ouvrirOrigine ? ouvrirOrigine.apply(window, arguments) : null;
    }
    try {
      var absolue = new URL(String(adresse), document.baseURI || location.href).href;
      ouvrirAilleurs(absolue);
    } catch (_) {}
    return null;
  };

  // --- keyboard --------------------------------------------------------
  window.addEventListener('keydown', function (ev) {
    if (!(ev.metaKey || ev.ctrlKey) || ev.altKey) return;
    var k = typeof ev.key === 'string' ? ev.key.toLowerCase() : '';
    if (k === 't') {
      ev.preventDefault();
      appeler('onglet_nouveau', {});
    } else if (k === 'w') {
      ev.preventDefault();
      appeler('onglet_fermer_actif', {});
    }
  }, true);
})();
