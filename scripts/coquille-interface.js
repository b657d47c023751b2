// The shell's page interface: window.__KALDO__, in every document of every
// webview, before the page's own scripts. Its own operations are named
// "plugin:<family>|<operation>"; the program's commands by their bare names.
//
// Everything goes through one transport that the shell's backend supplies:
//   window.__KALDO_INTERNE__.envoyer(texte) -> Promise
// (or window.__KALDO_TRANSPORT__(texte), looked up at each call)
// where `texte` is the JSON message {"commande": name, "arguments": {...}}
// (or {"commande": name, "octets": base64} for raw bytes); the promise
// resolves with the command's value or rejects with its error. The host
// delivers events by calling window.__KALDO_INTERNE__.recevoir({evenement, charge}).
// The host judges every call on the document that really sent it; nothing
// here is trusted for access decisions.
(function () {
  'use strict';
  if (typeof window === 'undefined' || window.__KALDO__) return;

  // The backend sets window.__KALDO_INTERNE__.envoyer, before or after this
  // script runs (creating the object when it is first), and never replaces
  // the object.
  var interne = window.__KALDO_INTERNE__;
  if (!interne || typeof interne !== 'object') {
    interne = {};
    window.__KALDO_INTERNE__ = interne;
  }

  function base64(octets) {
    var alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
    var sortie = '';
    for (var i = 0; i < octets.length; i += 3) {
      var n = (octets[i] << 16) | ((i + 1 < octets.length ? octets[i + 1] : 0) << 8) |
        (i + 2 < octets.length ? octets[i + 2] : 0);
      sortie += alphabet[(n >> 18) & 63] + alphabet[(n >> 12) & 63] +
        (i + 1 < octets.length ? alphabet[(n >> 6) & 63] : '=') +
        (i + 2 < octets.length ? alphabet[n & 63] : '=');
    }
    return sortie;
  }

  function octetsDe(valeur) {
    if (typeof ArrayBuffer === 'undefined') return null;
    if (valeur instanceof ArrayBuffer) return new Uint8Array(valeur);
    if (ArrayBuffer.isView && ArrayBuffer.isView(valeur)) {
      return new Uint8Array(valeur.buffer, valeur.byteOffset, valeur.byteLength);
    }
    return null;
  }

  // One call of a command or of a shell operation: a promise of its answer.
  function invoke(commande, args) {
    return new Promise(function (resoudre, rejeter) {
      var envoyer = interne.envoyer;
      var porteur = interne;
      if (typeof envoyer !== 'function' && typeof window.__KALDO_TRANSPORT__ === 'function') {
        envoyer = window.__KALDO_TRANSPORT__;
        porteur = window;
      }
      if (typeof envoyer !== 'function') {
        rejeter('pont de commandes absent');
        return;
      }
      var message = { commande: String(commande) };
      var octets = octetsDe(args);
      if (octets) message.octets = base64(octets);
      else message.arguments = args === undefined || args === null ? {} : args;
      var texte;
      try {
        texte = JSON.stringify(message);
      } catch (e) {
        rejeter('arguments non transmissibles : ' + String(e && e.message ? e.message : e));
        return;
      }
      var reponse;
      try {
        reponse = envoyer.call(porteur, texte);
      } catch (e) {
        rejeter(String(e && e.message ? e.message : e));
        return;
      }
      Promise.resolve(reponse).then(resoudre, rejeter);
    });
  }

  // Events: the page's listeners, by event name and subscription id.
  var ecouteurs = Object.create(null);
  var suivant = 0;

  function oublier(evenement, id) {
    var liste = ecouteurs[evenement];
    if (liste && liste[id]) delete liste[id];
    return invoke('plugin:event|unlisten', { evenement: String(evenement), id: id });
  }

  function ecouter(evenement, gestionnaire) {
    if (typeof gestionnaire !== 'function') return Promise.reject('gestionnaire invalide');
    evenement = String(evenement);
    var id = ++suivant;
    (ecouteurs[evenement] = ecouteurs[evenement] || Object.create(null))[id] = gestionnaire;
    return invoke('plugin:event|listen', { evenement: evenement, id: id }).then(function () {
      return function () { return oublier(evenement, id); };
    }, function (raison) {
      delete ecouteurs[evenement][id];
      throw raison;
    });
  }

  function une_fois(evenement, gestionnaire) {
    var fin = null;
    var fait = false;
    return ecouter(evenement, function (e) {
      if (fait) return;
      fait = true;
      if (fin) fin();
      gestionnaire(e);
    }).then(function (f) {
      fin = f;
      return f;
    });
  }

  interne.recevoir = function (e) {
    if (!e || typeof e.evenement !== 'string') return;
    var liste = ecouteurs[e.evenement];
    if (!liste) return;
    Object.keys(liste).forEach(function (id) {
      var g = liste[id];
      if (!g) return;
      try {
        g({ event: e.evenement, id: Number(id), payload: e.charge });
      } catch (err) {
        if (typeof console !== 'undefined' && console.error) console.error(err);
      }
    });
  };
  interne.invoke = invoke;

  function label(l) { return l === undefined ? {} : { label: String(l) }; }

  var kaldo = {
    invoke: invoke,
    core: { invoke: invoke },
    event: {
      listen: ecouter,
      once: une_fois,
      unlisten: oublier,
      emit: function (evenement, charge) {
        return invoke('plugin:event|emit', { evenement: String(evenement), charge: charge === undefined ? null : charge });
      },
      emitTo: function (cible, evenement, charge) {
        return invoke('plugin:event|emit_to', {
          cible: String(cible), evenement: String(evenement), charge: charge === undefined ? null : charge
        });
      }
    },
    app: {
      getName: function () { return invoke('plugin:app|name'); },
      getVersion: function () { return invoke('plugin:app|version'); },
      getIdentifier: function () { return invoke('plugin:app|identifier'); },
      getToolkitVersion: function () { return invoke('plugin:app|toolkit_version'); },
      getBundleType: function () { return invoke('plugin:app|bundle_type'); },
      supportsMultipleWindows: function () { return invoke('plugin:app|supports_multiple_windows'); }
    },
    path: {
      basename: function (chemin, extension) {
        var a = { chemin: String(chemin) };
        if (extension !== undefined) a.extension = String(extension);
        return invoke('plugin:path|basename', a);
      },
      dirname: function (chemin) { return invoke('plugin:path|dirname', { chemin: String(chemin) }); },
      extname: function (chemin) { return invoke('plugin:path|extname', { chemin: String(chemin) }); },
      isAbsolute: function (chemin) { return invoke('plugin:path|is_absolute', { chemin: String(chemin) }); },
      normalize: function (chemin) { return invoke('plugin:path|normalize', { chemin: String(chemin) }); },
      join: function () {
        return invoke('plugin:path|join', { parties: Array.prototype.map.call(arguments, String) });
      },
      resolve: function () {
        return invoke('plugin:path|resolve', { parties: Array.prototype.map.call(arguments, String) });
      },
      // dossier: home, config, data, cache, download, temp, appConfig,
      // appData, appLocalData, appCache.
      resolveDirectory: function (dossier, sousChemin) {
        var a = { dossier: String(dossier) };
        if (sousChemin !== undefined) a.sous_chemin = String(sousChemin);
        return invoke('plugin:path|resolve_directory', a);
      }
    },
    window: {
      all: function () { return invoke('plugin:window|get_all_windows'); },
      innerSize: function (l) { return invoke('plugin:window|inner_size', label(l)); },
      scaleFactor: function (l) { return invoke('plugin:window|scale_factor', label(l)); },
      isFullscreen: function (l) { return invoke('plugin:window|is_fullscreen', label(l)); },
      isVisible: function (l) { return invoke('plugin:window|is_visible', label(l)); },
      title: function (l) { return invoke('plugin:window|title', label(l)); }
    },
    webview: {
      all: function () { return invoke('plugin:webview|get_all_webviews'); },
      position: function (l) { return invoke('plugin:webview|webview_position', label(l)); },
      size: function (l) { return invoke('plugin:webview|webview_size', label(l)); },
      print: function () { return invoke('plugin:webview|print'); }
    }
  };

  try {
    Object.defineProperty(window, '__KALDO__', { value: kaldo, configurable: false, writable: false, enumerable: false });
  } catch (e) {
    window.__KALDO__ = kaldo;
  }
})();
