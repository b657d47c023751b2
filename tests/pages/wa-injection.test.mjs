// The page script as the WhatsApp view injects it: inside the host guard,
// after the WA-JS configuration and the real WA-JS 4.6.0 library text.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { charger, message, nonConformite, verifierConformite, scriptPourHote, TEXTE_SCRIPT } from './wa/harnais.mjs';

afterEach(verifierConformite);

const racine = process.env.KALDO_SOURCES || path.resolve(import.meta.dirname, '..', '..');
const WA_JS = fs.readFileSync(path.join(racine, 'node_modules', '@wppconnect', 'wa-js', 'dist', 'wppconnect-wa.js'), 'utf8');
const INIT = "if (location.hostname === 'web.whatsapp.com') {\n"
  + 'window.WPPConfig = { disableGoogleAnalytics: true, linkPreviewApiServers: [], syncAllStatus: false, sendStatusToDevice: false, deviceName: false };'
  + '\n' + WA_JS + '\n;\n' + TEXTE_SCRIPT + '\n}';

test('after the real WA-JS, before WhatsApp Web loads: installed, loading, subscribed', async () => {
  const page = charger({ wpp: null, texte: INIT });
  const WPP = page.fenetre.WPP;
  assert.equal(WPP.version, '4.6.0');
  assert.equal(page.kaldo.version, 5);
  assert.deepEqual(page.evenements(), [{ type: 'etat', etat: 'deconnecte', raison: 'chargement' }]);
  assert.deepEqual(page.journal.filter((l) => l.startsWith('KALDO WA:')), [], 'every subscription accepted');

  WPP.emit('conn.logout');
  WPP.emit('conn.logout_reason', 'account_locked');
  await page.horloge.vider();
  assert.deepEqual(page.evenements().slice(1), [
    { type: 'deconnexion', raison: 'logout' },
    { type: 'etat', etat: 'deconnecte', raison: 'deconnecte_par_whatsapp' },
    { type: 'etat', etat: 'restreint', raison: 'account_locked' },
  ]);
  await page.horloge.avancer(10000);
  assert.deepEqual(page.evenements('info'), [], 'WA-JS not ready: no info');
  assert.deepEqual(page.evenements('battement'), [{ type: 'battement', etat: 'restreint' }]);
});

test('on another host nothing runs at all', () => {
  const page = charger({ wpp: null, texte: INIT, hote: 'example.org' });
  assert.equal(page.fenetre.WPP, undefined);
  assert.equal(page.kaldo, undefined);
  assert.deepEqual(page.evenements(), []);
});

test('the script runs on the host it is given, and nowhere when given none', () => {
  const cas = [
    { texte: scriptPourHote('wa.exemple.test'), hote: 'wa.exemple.test', installe: true },
    { texte: scriptPourHote('wa.exemple.test'), hote: 'web.whatsapp.com', installe: false },
    { texte: scriptPourHote('web.whatsapp.com'), hote: 'web.whatsapp.com', installe: true },
    { texte: fs.readFileSync(path.join(racine, 'scripts', 'wa-page.js'), 'utf8'), hote: 'web.whatsapp.com', installe: false },
  ];
  cas.forEach((c, i) => {
    const page = charger({ texte: c.texte, hote: c.hote });
    assert.equal(page.kaldo !== undefined, c.installe, `cas ${i} (${c.hote})`);
  });
});

test("events go through the shell's page interface as wa_evenement messages", async () => {
  const interfaceCoquille = fs.readFileSync(path.join(racine, 'scripts', 'coquille-interface.js'), 'utf8');
  const messages = [];
  const page = charger({
    pont: null,
    texte: interfaceCoquille + '\n' + TEXTE_SCRIPT,
    preparer(fenetre) {
      fenetre.__KALDO_TRANSPORT__ = (texte) => { messages.push(JSON.parse(texte)); return Promise.resolve(null); };
    },
  });
  page.declencher('chat.new_message', message({ id: 'A', body: 'x'.repeat(3999) + '😀' }));
  await page.horloge.vider();
  assert.deepEqual(messages.map((m) => [m.commande, Object.keys(m.arguments), m.arguments.payload.type]),
    [['wa_evenement', ['payload'], 'etat'], ['wa_evenement', ['payload'], 'entrant']]);
  assert.deepEqual(messages.map((m) => nonConformite(m.arguments.payload)), [null, null]);
  assert.equal(messages[1].arguments.payload.texte, 'x'.repeat(3999));
});
