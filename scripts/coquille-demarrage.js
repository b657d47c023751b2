// Start with the computer: window.__KALDO__.autostart, when the shell's page
// interface is there (otherwise the page is left untouched).
(function () {
  'use strict';
  var k = typeof window !== 'undefined' ? window.__KALDO__ : undefined;
  if (!k || typeof k.invoke !== 'function' || k.autostart) return;
  k.autostart = {
    enable: function () { return k.invoke('plugin:autostart|enable'); },
    disable: function () { return k.invoke('plugin:autostart|disable'); },
    isEnabled: function () { return k.invoke('plugin:autostart|is_enabled'); }
  };
})();
