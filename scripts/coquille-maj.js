// Updates: window.__KALDO__.updater, when the shell's page interface is there
// (otherwise the page is left untouched). The program checks and installs
// updates itself; pages are refused these operations.
(function () {
  'use strict';
  var k = typeof window !== 'undefined' ? window.__KALDO__ : undefined;
  if (!k || typeof k.invoke !== 'function' || k.updater) return;
  k.updater = {
    check: function () { return k.invoke('plugin:updater|check'); },
    download: function () { return k.invoke('plugin:updater|download'); },
    install: function () { return k.invoke('plugin:updater|install'); },
    downloadAndInstall: function () { return k.invoke('plugin:updater|download_and_install'); }
  };
})();
