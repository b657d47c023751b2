// Dialogs: window.__KALDO__.dialog, when the shell's page interface is there
// (otherwise the page is left untouched). The page's own alert() and
// confirm() stay the engine's native, synchronous ones: a promise in their
// place would make `if (confirm(…))` go ahead without asking.
(function () {
  'use strict';
  var k = typeof window !== 'undefined' ? window.__KALDO__ : undefined;
  if (!k || typeof k.invoke !== 'function' || k.dialog) return;
  k.dialog = {
    message: function (texte, options) {
      return k.invoke('plugin:dialog|message', { message: String(texte), options: options || {} });
    },
    open: function (options) { return k.invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return k.invoke('plugin:dialog|save', { options: options || {} }); }
  };
})();
