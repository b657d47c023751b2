// The page-side half of the command bridge (see coquille_gtk.h).
#include "coquille/gtk/interne.h"

namespace kaldo::gtk {

// Runs in the isolated world "kaldo-pont", in every frame. Page scripts
// cannot run code in this world, so nothing but this script can post to the
// handler, and the address it adds is read from the location of the document
// it lives in (the world's global object is per document and per frame: a
// message is never stamped with the top page's address when a frame sent it,
// nor with the next document's address when the view is mid-navigation).
const char* const SCRIPT_PONT_ISOLE = R"JS((function () {
  'use strict';
  var canal = window.webkit.messageHandlers.kaldo;
  var lieu = window.location;
  var AppelEvenement = CustomEvent;
  var json = JSON;
  document.addEventListener('__kaldo_appel', function (e) {
    if (!e || typeof e.detail !== 'string') return;
    var d;
    try { d = json.parse(e.detail); } catch (_) { return; }
    if (!d || typeof d.id !== 'number' || typeof d.message !== 'string') return;
    var envoi = json.stringify({ adresse: lieu.href, message: d.message });
    var rendre = function (texte) {
      document.dispatchEvent(new AppelEvenement('__kaldo_reponse',
        { detail: json.stringify({ id: d.id, reponse: texte }) }));
    };
    canal.postMessage(envoi).then(rendre, function (err) {
      rendre(json.stringify({ resolue: false, valeur: String(err && err.message || err) }));
    });
  }, true);
})();
)JS";

// Runs in the page's world of every frame, before the global scripts.
const char* const SCRIPT_TRANSPORT = R"JS((function () {
  'use strict';
  if (window.__KALDO_TRANSPORT__) return;
  var suivant = 0;
  var attente = new Map();
  document.addEventListener('__kaldo_reponse', function (e) {
    var d, r;
    try { d = JSON.parse(e.detail); r = JSON.parse(d.reponse); } catch (_) { return; }
    var a = attente.get(d.id);
    if (!a) return;
    attente.delete(d.id);
    if (r.resolue) a.ok(r.valeur); else a.ko(r.valeur);
  }, true);
  Object.defineProperty(window, '__KALDO_TRANSPORT__', {
    value: function (message) {
      return new Promise(function (ok, ko) {
        var id = ++suivant;
        attente.set(id, { ok: ok, ko: ko });
        document.dispatchEvent(new CustomEvent('__kaldo_appel',
          { detail: JSON.stringify({ id: id, message: String(message) }) }));
      });
    },
    configurable: false, enumerable: false, writable: false,
  });
})();
)JS";

}  // namespace kaldo::gtk
