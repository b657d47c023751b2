// KALDO page script for WhatsApp Web, injected right after the WA-JS library.
// It defines window.__kaldoWa (sending, state, logout, catch-up, shared-inbox
// export, media download) and reports everything to the host as events of the
// command "wa_evenement". WhatsApp Web changes often: every access to WPP is
// guarded, WPP members are read at call time and never cached, and one failing
// watcher never stops the others.
(function () {
  'use strict';

  // The WhatsApp Web host of the build, written in by the host when it
  // injects the script (the same value as the guard around it).
  var HOTE_WHATSAPP = "__HOTE_WHATSAPP__";
  if (typeof location === 'undefined' || location.hostname !== HOTE_WHATSAPP) return;
  if (window.__kaldoWa) return;

  // --- constants (milliseconds unless the name says otherwise) ---
  var DELAI_ENVOI_MS = 60000;
  var DELAI_FICHIER_MS = 120000;
  var DELAI_REQUETE_MS = 20000;
  var DELAI_DECONNEXION_MS = 8000;
  var DELAI_LID_MS = 5000;
  var PAUSE_REQUETE_MS = 2500;
  var PERIODE_BATTEMENT_MS = 10000;
  var PERIODE_ETAT_MS = 3000;
  var ERREUR_MAX = 300;

  var MAX_MEMOIRE = 500;
  var AGE_MAX_S = 600;
  var TEXTE_ENTRANT_MAX = 4000;
  var MAX_RATTRAPAGE = 200;
  var FENETRE_RATTRAPAGE_S = 172800;
  var AVANCE_MAX_S = 300;
  var TEXTE_SYNC_MAX = 4000;
  var NOM_MAX = 200;
  var LOT_PAGE = 100;
  var DELAI_VIDAGE_MS = 300;
  var FILE_DIRECT_MAX = 5000;
  var MAX_ACKS = 2000;
  var PAUSE_LOT_MS = 50;
  var RATTRAPAGE_PAR_PAUSE = 20;
  var TYPES_IGNORES = ['e2e_notification', 'notification_template', 'protocol', 'gp2', 'revoked'];

  var MEDIA_MAX_OCTETS = 16777216;
  var MORCEAU_OCTETS = 196608;
  var SOUS_MORCEAU = 8192;
  var DELAI_MEDIA_MS = 90000;
  var TYPES_MEDIA = ['image', 'video', 'ptt', 'audio', 'document', 'sticker'];

  var JAMAIS = {}; // "nothing reported yet": differs from every state and reason

  // --- page-side state, one document long ---
  var debut = maintenant();
  var dernierEtat = JAMAIS;
  var dernierRaison = JAMAIS;
  var verrou = null;
  var infoEnvoyee = false;
  var deconnexionEnCours = false;

  var entrantsVus = new Set();
  var ordreEntrants = [];
  var rattrapageEnCours = false;
  var fileDirect = [];
  var minuterieDirect = null;
  var chaineDirect = Promise.resolve();
  var annonces = new Set();
  var acksVus = new Map();
  var ordreAcks = [];
  var synchroEnCours = false;
  var synchroReportee = null; // { consigne } while an instruction waits
  var mediaEnCours = false;

  // --- small helpers ---
  function maintenant() {
    return Date.now() / 1000;
  }

  function attendre(ms) {
    return new Promise(function (resoudre) { setTimeout(resoudre, ms); });
  }

  function wpp() {
    try { return window.WPP; } catch (e) { return undefined; }
  }

  function journal(texte, a, b) {
    try {
      if (b !== undefined) console.warn('KALDO WA: ' + texte, a, b);
      else if (a !== undefined) console.warn('KALDO WA: ' + texte, a);
      else console.warn('KALDO WA: ' + texte);
    } catch (e) { /* no console: nothing to do */ }
  }

  // First `max` UTF-16 units of `texte`, never splitting a surrogate pair: a
  // lone surrogate makes the host's JSON reader refuse the whole event.
  function couper(texte, max) {
    if (texte.length <= max) return texte;
    var fin = max;
    var c = texte.charCodeAt(fin - 1);
    if (c >= 0xd800 && c <= 0xdbff) fin -= 1;
    return texte.slice(0, fin);
  }

  function texteNonVide(v) {
    return typeof v === 'string' && v !== '';
  }

  function texteOuNull(v) {
    if (v === undefined || v === null) return null;
    return typeof v === 'string' ? v : String(v);
  }

  // Serialized form of a WhatsApp id (string, or object with _serialized).
  function serialise(w) {
    if (typeof w === 'string') return w;
    if (w && typeof w === 'object' && typeof w._serialized === 'string') return w._serialized;
    return '';
  }

  // { user, server } of a WhatsApp id given as an object or as "user@server".
  function partiesWid(w) {
    if (w && typeof w === 'object' && (w.server !== undefined || w.user !== undefined)) {
      return { user: texteOuNull(w.user), server: texteOuNull(w.server) };
    }
    var s = serialise(w);
    var a = s.lastIndexOf('@');
    if (a < 0) return { user: null, server: null };
    return { user: s.slice(0, a), server: s.slice(a + 1) };
  }

  function estIndividuel(server) {
    return server === 'c.us' || server === 'lid';
  }

  // Chat identifier: its serialized id, else user@server.
  function idChat(chat) {
    if (!chat || !chat.id) return '';
    var s = serialise(chat.id);
    if (s) return s;
    var p = partiesWid(chat.id);
    return p.user !== null && p.server !== null ? p.user + '@' + p.server : '';
  }

  function serveurChat(chat) {
    if (!chat || !chat.id) return null;
    var p = partiesWid(chat.id);
    return p.server !== null ? p.server : partiesWid(idChat(chat)).server;
  }

  var FORME_CLE = /^(?:true|false)_([^_@]+@(?:c\.us|lid))_.+$/;

  function chatIdDeCle(cle) {
    if (typeof cle !== 'string') return null;
    var m = FORME_CLE.exec(cle);
    return m ? m[1] : null;
  }

  function messagesLocaux(chat) {
    var m = chat && chat.msgs;
    if (!m) return [];
    var a = typeof m.getModelsArray === 'function' ? m.getModelsArray() : m.models;
    return Array.isArray(a) ? a : [];
  }

  function borne(v, min, max, defaut) {
    var n = Number(v);
    if (!isFinite(n) || n <= 0) return defaut;
    n = Math.floor(n);
    return Math.min(max, Math.max(min, n));
  }

  function chiffres(v) {
    if (v === undefined || v === null) return null;
    var d = String(v).replace(/[^0-9]/g, '');
    return d.length >= 7 && d.length <= 15 ? d : null;
  }

  function premierTexte() {
    for (var i = 0; i < arguments.length; i++) {
      var v = arguments[i];
      if (typeof v === 'string' && v.trim() !== '') return v;
    }
    return null;
  }

  // --- the command bridge ---
  // The shell's internal bridge first, then its global page interface.
  function pont() {
    try {
      var interne = window.__KALDO_INTERNE__;
      if (interne && typeof interne.invoke === 'function') return interne;
      var globale = window.__KALDO__;
      if (globale && globale.core && typeof globale.core.invoke === 'function') return globale.core;
      if (globale && typeof globale.invoke === 'function') return globale;
    } catch (e) { /* no bridge */ }
    return null;
  }

  function emettre(payload) {
    var p = pont();
    if (!p) return;
    try {
      Promise.resolve(p.invoke('wa_evenement', { payload: payload })).catch(function (raison) {
        journal('wa_evenement refusé', raison);
      });
    } catch (e) {
      journal('émission impossible', e);
    }
  }

  // Awaited emission of the media transfer: settles as the command settles.
  function emettreAttendre(payload) {
    var p = pont();
    if (!p) return Promise.reject(new Error('pont_absent'));
    try {
      return Promise.resolve(p.invoke('wa_evenement', { payload: payload }));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function avecDelai(promesse, ms, etiquette) {
    return new Promise(function (resoudre, rejeter) {
      var minuterie = setTimeout(function () { rejeter(new Error('delai:' + etiquette)); }, ms);
      Promise.resolve(promesse).then(function (v) {
        clearTimeout(minuterie);
        resoudre(v);
      }, function (e) {
        clearTimeout(minuterie);
        rejeter(e);
      });
    });
  }

  function texteErreur(e) {
    var t;
    try {
      if (e && texteNonVide(e.message)) t = e.message;
      else if (e && e.code !== undefined && e.code !== null && e.code !== '') t = String(e.code);
      else if (e && texteNonVide(e.name)) t = e.name;
      else t = String(e);
    } catch (x) {
      t = 'erreur';
    }
    return couper(t, ERREUR_MAX);
  }

  // --- state ---
  function lireEtat() {
    if (verrou) return { etat: 'restreint', raison: verrou };
    var W = wpp();
    if (!W) return { etat: 'deconnecte', raison: 'wajs_absent' };
    try {
      if (!W.isInjected || !W.isReady) return { etat: 'deconnecte', raison: 'chargement' };
    } catch (e) {
      return { etat: 'deconnecte', raison: 'chargement' };
    }
    var mode = '';
    try {
      var donnees = W.conn.getStreamData();
      if (donnees && donnees.mode !== undefined && donnees.mode !== null) mode = String(donnees.mode);
    } catch (e) {
      mode = ''; // older WhatsApp Web builds
    }
    switch (mode) {
      case 'TOS_BLOCK':
      case 'SMB_TOS_BLOCK': return { etat: 'restreint', raison: 'tos_block' };
      case 'CONFLICT': return { etat: 'deconnecte', raison: 'conflit' };
      case 'PROXYBLOCK': return { etat: 'deconnecte', raison: 'proxyblock' };
      case 'DEPRECATED_VERSION': return { etat: 'deconnecte', raison: 'version_obsolete' };
      case 'OFFLINE': return { etat: 'deconnecte', raison: 'hors_ligne' };
      case 'QR': return { etat: 'qr', raison: null };
      case 'SYNCING': return { etat: 'connecte', raison: 'synchronisation' };
      default: break;
    }
    try {
      if (!W.conn.isAuthenticated()) return { etat: 'qr', raison: null };
      if (W.conn.isMainReady() && W.conn.isOnline()) return { etat: 'pret', raison: null };
      return { etat: 'connecte', raison: null };
    } catch (e) {
      return { etat: 'deconnecte', raison: 'etat_illisible' };
    }
  }

  function estPret() {
    return lireEtat().etat === 'pret';
  }

  function reevaluer(raisonForcee) {
    var lu = lireEtat();
    if (raisonForcee && lu.etat === 'deconnecte') lu.raison = raisonForcee;
    if (lu.etat === 'pret' && synchroReportee && !synchroEnCours) lancerSynchro();
    if (lu.etat === dernierEtat && lu.raison === dernierRaison) return;
    dernierEtat = lu.etat;
    dernierRaison = lu.raison;
    emettre({ type: 'etat', etat: lu.etat, raison: lu.raison });
  }

  function envoyerInfo() {
    if (infoEnvoyee) return;
    var W = wpp();
    try {
      if (!W || !W.isReady) return;
    } catch (e) {
      return;
    }
    infoEnvoyee = true;
    var wajs = null;
    var waweb = null;
    var ua = null;
    try { wajs = texteOuNull(W.version); } catch (e) { wajs = null; }
    try {
      var constantes = W.conn.getBuildConstants();
      waweb = constantes ? texteOuNull(constantes.VERSION_STR) : null;
    } catch (e) {
      waweb = null;
    }
    try { ua = typeof navigator !== 'undefined' ? texteOuNull(navigator.userAgent) : null; } catch (e) { ua = null; }
    emettre({ type: 'info', wajs: wajs, waweb: waweb, ua: ua });
  }

  function ecouter(W, nom, action) {
    try {
      W.on(nom, function (argument) {
        try {
          action(argument);
        } catch (e) {
          journal('écoute en échec', nom, e);
        }
      });
    } catch (e) {
      journal('écoute impossible', nom, e);
    }
  }

  function brancher() {
    var W = wpp();
    var on;
    try { on = W && W.on; } catch (e) { on = undefined; }
    if (typeof on !== 'function') {
      emettre({ type: 'etat', etat: 'deconnecte', raison: 'wajs_absent' });
      return;
    }
    ecouter(W, 'conn.main_ready', function () { envoyerInfo(); reevaluer(); });
    ['conn.authenticated', 'conn.require_auth', 'conn.qrcode_idle', 'conn.online',
      'conn.stream_mode_changed'].forEach(function (nom) {
      ecouter(W, nom, function () { reevaluer(); });
    });
    ecouter(W, 'conn.needs_update', function () { reevaluer('maj_whatsapp_requise'); });
    ecouter(W, 'conn.logout', function () {
      emettre({ type: 'deconnexion', raison: 'logout' });
      reevaluer('deconnecte_par_whatsapp');
    });
    ecouter(W, 'conn.logout_reason', function (r) {
      var raison = String(r);
      if (raison === 'account_locked') {
        verrou = 'account_locked';
        reevaluer();
        return;
      }
      emettre({ type: 'deconnexion', raison: raison });
      reevaluer('logout_' + raison);
    });
    ecouter(W, 'chat.new_message', traiterEntrant);
    ecouter(W, 'chat.new_message', function (msg) { enchainer(function () { return capturerMessage(msg); }); });
    ecouter(W, 'chat.new_chat', function (chat) { enchainer(function () { return capturerDiscussion(chat); }); });
    ecouter(W, 'chat.msg_ack_change', function (ev) { enchainer(function () { traiterAcquittement(ev); }); });
    ecouter(W, 'chat.msg_revoke', function (ev) { enchainer(function () { traiterRevocation(ev); }); });
  }

  // --- sending ---
  function echec(id, code, detail) {
    emettre({ type: 'echec', id: id, code: code, detail: detail === undefined ? null : detail });
  }

  async function interroger(wid) {
    for (var essai = 0; essai < 2; essai++) {
      if (essai > 0) await attendre(PAUSE_REQUETE_MS);
      var r = await avecDelai(wpp().contact.queryExists(wid), DELAI_REQUETE_MS, 'queryExists');
      if (r && r.wid) return r;
    }
    return null;
  }

  function idResultat(resultat) {
    if (!resultat) return '';
    var id = resultat.id;
    if (typeof id === 'string') return id;
    if (id && typeof id._serialized === 'string') return id._serialized;
    return '';
  }

  async function envoyer(cmd) {
    if (!cmd || cmd.id === undefined || cmd.id === null) return;
    var id = String(cmd.id);
    if (id === '') return;
    try {
      var lu = lireEtat();
      if (lu.etat !== 'pret') return echec(id, 'pas_pret', 'état ' + lu.etat);
      var numero = String(cmd.to === undefined || cmd.to === null ? '' : cmd.to).replace(/[^0-9]/g, '');
      if (numero.length < 8 || numero.length > 15) return echec(id, 'numero_invalide', null);
      var texte = typeof cmd.texte === 'string' ? cmd.texte : '';
      var fichier = cmd.fichier && texteNonVide(cmd.fichier.base64) ? cmd.fichier : null;
      if (texte === '' && !fichier) return echec(id, 'texte_invalide', 'message vide');

      var trouve = await interroger(numero + '@c.us');
      if (!trouve) return echec(id, 'pas_whatsapp', null);
      var chat = serialise(trouve.wid) || trouve.wid;

      // No link preview (fetched through outside servers), never mark the chat
      // read: the shop's staff read their chats themselves.
      var options = { createChat: true, linkPreview: false, markIsRead: false, detectMentioned: false, waitForAck: true };
      var resultat;
      if (fichier) {
        var mime = texteNonVide(fichier.mimetype) ? fichier.mimetype : 'application/octet-stream';
        options.type = 'auto-detect';
        if (fichier.nom !== undefined && fichier.nom !== null) options.filename = String(fichier.nom);
        options.mimetype = mime;
        if (texte !== '') options.caption = texte;
        resultat = await avecDelai(
          wpp().chat.sendFileMessage(chat, 'data:' + mime + ';base64,' + fichier.base64, options),
          DELAI_FICHIER_MS, 'sendFileMessage');
      } else {
        resultat = await avecDelai(wpp().chat.sendTextMessage(chat, texte, options),
          DELAI_ENVOI_MS, 'sendTextMessage');
      }

      var ack = resultat && typeof resultat.ack === 'number' && isFinite(resultat.ack) ? Math.trunc(resultat.ack) : 0;
      var waId = idResultat(resultat);
      if (ack >= 1) emettre({ type: 'accuse', id: id, wa_id: waId, ack: ack });
      else if (ack < 0) echec(id, 'erreur_wa', 'ack ' + ack);
      else echec(id, 'incertain', "pas d'accusé serveur (ack 0)");
    } catch (e) {
      var detail = texteErreur(e);
      echec(id, detail.indexOf('delai:') === 0 ? 'incertain' : 'erreur_wa', detail);
    }
  }

  async function deconnecter() {
    if (deconnexionEnCours) return;
    deconnexionEnCours = true;
    var ok = false;
    var detail = null;
    try {
      var W = wpp();
      if (!W || !W.conn || typeof W.conn.logout !== 'function') {
        detail = 'wajs_absent';
      } else {
        var r = await avecDelai(W.conn.logout(), DELAI_DECONNEXION_MS, 'logout');
        ok = r !== false;
        if (!ok) detail = 'logout_refuse';
      }
    } catch (e) {
      ok = false;
      detail = texteErreur(e);
    }
    deconnexionEnCours = false;
    emettre({ type: 'fin_deconnexion', ok: ok, detail: detail });
  }

  // --- incoming messages ---
  function retenir(cle) {
    entrantsVus.add(cle);
    ordreEntrants.push(cle);
    if (ordreEntrants.length > MAX_MEMOIRE) entrantsVus.delete(ordreEntrants.shift());
  }

  // Message of an individual chat, either direction.
  function identifierMessage(msg) {
    if (!msg || !msg.id) return null;
    var cle = serialise(msg.id);
    if (!cle) return null;
    var remote = msg.id.remote;
    var parties = partiesWid(remote);
    if (!estIndividuel(parties.server)) return null;
    var chatId = serialise(remote) || (parties.user !== null ? parties.user + '@' + parties.server : '');
    var fromMe = msg.id.fromMe === true || (msg.id.fromMe === undefined && msg.fromMe === true);
    return { cle: cle, user: parties.user, server: parties.server, chatId: chatId, fromMe: fromMe };
  }

  function identifierEntrant(msg) {
    var ident = identifierMessage(msg);
    return ident && !ident.fromMe ? ident : null;
  }

  function rechercheLid(chatId) {
    return avecDelai(wpp().contact.getPnLidEntry(chatId), DELAI_LID_MS, 'getPnLidEntry');
  }

  async function construireEntrant(msg, ident, t) {
    var nom = texteOuNull(msg.notifyName);
    var de = null;
    if (ident.server === 'c.us') {
      de = '+' + ident.user;
    } else {
      try {
        var entree = await rechercheLid(ident.chatId);
        if (entree && entree.phoneNumber && entree.phoneNumber.id !== undefined && entree.phoneNumber.id !== null) {
          de = '+' + String(entree.phoneNumber.id);
        }
        if (nom === null && entree && entree.contact) {
          nom = texteOuNull(entree.contact.pushname) || texteOuNull(entree.contact.name) || null;
        }
      } catch (e) {
        de = null; // the name alone is enough
      }
    }
    var contenu;
    if (msg.type === 'chat') {
      contenu = typeof msg.body === 'string' ? msg.body : '';
    } else if (texteNonVide(msg.caption)) {
      contenu = msg.caption;
    } else {
      contenu = '[' + (texteNonVide(msg.type) ? msg.type : 'message') + ']';
    }
    return {
      type: 'entrant',
      id: ident.cle,
      de: de,
      nom: nom,
      texte: couper(contenu, TEXTE_ENTRANT_MAX),
      horodatage: Math.trunc(t),
      type_message: texteOuNull(msg.type)
    };
  }

  async function traiterEntrant(msg) {
    try {
      var ident = identifierEntrant(msg);
      if (!ident) return;
      if (msg.isNewMsg === false) return;
      var t = typeof msg.t === 'number' && isFinite(msg.t) ? msg.t : maintenant();
      if (t < debut - AGE_MAX_S) return;
      if (entrantsVus.has(ident.cle)) return;
      retenir(ident.cle);
      emettre(await construireEntrant(msg, ident, t));
    } catch (e) {
      journal('entrant ignoré', e);
    }
  }

  async function rattraper(consigne) {
    if (rattrapageEnCours) return 0;
    rattrapageEnCours = true;
    var emis = 0;
    try {
      var W = wpp();
      if (!estPret() || !W.chat || typeof W.chat.list !== 'function') return 0;
      var c = consigne && typeof consigne === 'object' ? consigne : {};
      var now = maintenant();
      var fenetre = typeof c.fenetreS === 'number' && c.fenetreS > 0 ? c.fenetreS : FENETRE_RATTRAPAGE_S;
      fenetre = Math.min(fenetre, FENETRE_RATTRAPAGE_S);
      var depuis = typeof c.depuis === 'number' && isFinite(c.depuis) ? c.depuis : 0;
      var plancher = Math.max(depuis, now - fenetre);
      var limite = typeof c.max === 'number' && c.max > 0 ? Math.min(Math.floor(c.max), MAX_RATTRAPAGE) : MAX_RATTRAPAGE;
      var livres = new Set(Array.isArray(c.vus) ? c.vus.filter(function (v) { return typeof v === 'string'; }) : []);

      var chats = await W.chat.list({});
      var candidats = [];
      (Array.isArray(chats) ? chats : []).forEach(function (chat) {
        if (!estIndividuel(serveurChat(chat))) return;
        messagesLocaux(chat).forEach(function (msg) {
          var ident = identifierEntrant(msg);
          if (!ident || livres.has(ident.cle) || entrantsVus.has(ident.cle)) return;
          var t = typeof msg.t === 'number' && isFinite(msg.t) ? msg.t : 0;
          if (t < plancher || t > now + AVANCE_MAX_S) return;
          candidats.push({ msg: msg, ident: ident, t: t });
        });
      });
      candidats.sort(function (a, b) { return a.t - b.t; });
      candidats = candidats.slice(0, limite);

      for (var i = 0; i < candidats.length; i++) {
        var k = candidats[i];
        if (entrantsVus.has(k.ident.cle)) continue; // reported live meanwhile
        retenir(k.ident.cle);
        emettre(await construireEntrant(k.msg, k.ident, k.t));
        emis += 1;
        if (emis % RATTRAPAGE_PAR_PAUSE === 0) await attendre(PAUSE_LOT_MS);
      }
      return emis;
    } catch (e) {
      journal('rattrapage interrompu', e);
      return emis;
    } finally {
      rattrapageEnCours = false;
    }
  }

  // --- shared inbox: items ---
  function itemMessage(msg, ident, historique) {
    if (!msg || !ident) return null;
    var type = msg.type;
    if (typeof type === 'string' && TYPES_IGNORES.indexOf(type) >= 0) return null;
    if (typeof msg.t !== 'number' || !isFinite(msg.t) || !(msg.t > 0)) return null;
    var t = Math.floor(msg.t);
    if (t <= 0) return null;
    var item = {
      type: 'message',
      id: ident.cle,
      chatId: ident.chatId,
      fromMe: ident.fromMe,
      t: t,
      typeContenu: texteNonVide(type) ? type : 'inconnu'
    };
    var texte = type === 'chat' ? msg.body : msg.caption;
    if (texteNonVide(texte)) item.texte = couper(texte, TEXTE_SYNC_MAX);
    if (ident.fromMe && typeof msg.ack === 'number' && isFinite(msg.ack)) item.ack = Math.trunc(msg.ack);
    if (historique) item.historique = true;
    return item;
  }

  async function itemDiscussion(chatId, chat, nomSecours) {
    var nom = null;
    var t = null;
    if (chat) {
      var contact = chat.contact || {};
      nom = premierTexte(chat.name, chat.formattedTitle, contact.name, contact.pushname, contact.formattedName);
      if (typeof chat.t === 'number' && isFinite(chat.t) && chat.t > 0) t = Math.floor(chat.t);
    }
    var parties = partiesWid(chatId);
    var tel = null;
    if (parties.server === 'c.us') {
      tel = chiffres(parties.user);
    } else if (parties.server === 'lid') {
      try {
        var entree = await rechercheLid(chatId);
        if (entree && entree.phoneNumber) tel = chiffres(entree.phoneNumber.id);
        if (nom === null && entree && entree.contact) nom = premierTexte(entree.contact.name, entree.contact.pushname);
      } catch (e) {
        tel = null;
      }
    }
    if (nom === null) nom = nomSecours;
    var item = { type: 'discussion', chatId: chatId };
    if (t) item.t = t;
    if (tel) item.tel = '+' + tel;
    if (typeof nom === 'string' && nom.trim() !== '') item.nom = couper(nom.trim(), NOM_MAX);
    return item;
  }

  // --- shared inbox: live capture ---
  // Live handlers run one after the other, so a chat's discussion item always
  // goes out before its messages even when a LID look-up has to be awaited.
  function enchainer(tache) {
    chaineDirect = chaineDirect.then(tache).catch(function () { /* each task logs its own failure */ });
  }

  function pousserDirect(items) {
    for (var i = 0; i < items.length; i++) if (items[i]) fileDirect.push(items[i]);
    if (fileDirect.length > FILE_DIRECT_MAX) fileDirect.splice(0, fileDirect.length - FILE_DIRECT_MAX);
    if (fileDirect.length > 0 && minuterieDirect === null) minuterieDirect = setTimeout(viderDirect, DELAI_VIDAGE_MS);
  }

  function viderDirect() {
    minuterieDirect = null;
    while (fileDirect.length > 0) {
      emettre({ type: 'sync', source: 'direct', items: fileDirect.splice(0, LOT_PAGE) });
    }
  }

  async function capturerMessage(msg) {
    try {
      var ident = identifierMessage(msg);
      if (!ident) return;
      if (msg.isNewMsg === false) return;
      var t = typeof msg.t === 'number' && isFinite(msg.t) ? msg.t : maintenant();
      if (t < debut - AGE_MAX_S) return;
      var item = itemMessage(msg, ident, false);
      if (!item) return;
      var items = [];
      if (!annonces.has(ident.chatId)) {
        annonces.add(ident.chatId);
        items.push(await itemDiscussion(ident.chatId, null, ident.fromMe ? null : msg.notifyName));
      }
      items.push(item);
      pousserDirect(items);
    } catch (e) {
      journal('capture ignorée', e);
    }
  }

  async function capturerDiscussion(chat) {
    try {
      if (!chat || !estIndividuel(serveurChat(chat))) return;
      var chatId = idChat(chat);
      if (!chatId || annonces.has(chatId)) return;
      annonces.add(chatId);
      pousserDirect([await itemDiscussion(chatId, chat, null)]);
    } catch (e) {
      journal('discussion ignorée', e);
    }
  }

  function traiterAcquittement(ev) {
    try {
      if (!ev || !Array.isArray(ev.ids) || typeof ev.ack !== 'number' || !isFinite(ev.ack)) return;
      var ack = Math.trunc(ev.ack);
      var items = [];
      ev.ids.forEach(function (k) {
        var cle = serialise(k);
        if (cle.indexOf('true_') !== 0 || !chatIdDeCle(cle)) return;
        if (acksVus.has(cle)) {
          if (acksVus.get(cle) === ack) return;
        } else {
          ordreAcks.push(cle);
          if (ordreAcks.length > MAX_ACKS) acksVus.delete(ordreAcks.shift());
        }
        acksVus.set(cle, ack);
        items.push({ type: 'statut', id: cle, ack: ack });
      });
      pousserDirect(items);
    } catch (e) {
      journal('accusé ignoré', e);
    }
  }

  function traiterRevocation(ev) {
    try {
      var cle = serialise(ev && ev.refId);
      if (chatIdDeCle(cle)) pousserDirect([{ type: 'supprime', id: cle }]);
    } catch (e) {
      journal('suppression ignorée', e);
    }
  }

  // --- shared inbox: store read ---
  function estImportInitial(consigne) {
    return !!consigne && typeof consigne === 'object' && (consigne.depuis === undefined || consigne.depuis === null);
  }

  async function lireStore(consigne) {
    if (!consigne || typeof consigne !== 'object') return 0;
    var initial = estImportInitial(consigne);
    var now = maintenant();
    var plancherJour = now - borne(consigne.jours, 1, 365, 30) * 86400;
    var nbDiscussions = borne(consigne.discussions, 1, 200, 50);
    var nbMessages = borne(consigne.messages, 1, 100, 30);
    var limite = borne(consigne.max, 1, 5000, 2000);
    annonces = new Set();

    var liste = await wpp().chat.list({});
    var chats = (Array.isArray(liste) ? liste : []).filter(function (chat) {
      return estIndividuel(serveurChat(chat)) && idChat(chat) !== '';
    });
    var sortie = [];
    var i;

    if (initial) {
      var retenus = chats.map(function (chat) {
        var msgs = messagesLocaux(chat);
        var t = chat.t;
        if (typeof t !== 'number') {
          t = 0;
          msgs.forEach(function (m) { if (m && typeof m.t === 'number' && m.t > t) t = m.t; });
        }
        return { chat: chat, msgs: msgs, t: t };
      }).filter(function (c) { return c.t >= plancherJour; });
      retenus.sort(function (a, b) { return b.t - a.t; });
      retenus = retenus.slice(0, nbDiscussions);
      for (i = 0; i < retenus.length; i++) {
        var items = [];
        retenus[i].msgs.forEach(function (m) {
          var item = itemMessage(m, identifierMessage(m), true);
          if (item) items.push(item);
        });
        items.sort(function (a, b) { return a.t - b.t; });
        if (items.length > nbMessages) items = items.slice(items.length - nbMessages);
        var chatId = idChat(retenus[i].chat);
        annonces.add(chatId);
        sortie.push(await itemDiscussion(chatId, retenus[i].chat, null));
        Array.prototype.push.apply(sortie, items);
      }
    } else {
      var depuis = typeof consigne.depuis === 'number' && isFinite(consigne.depuis) ? consigne.depuis : 0;
      var plancher = Math.max(depuis, plancherJour);
      var candidats = [];
      chats.forEach(function (chat) {
        messagesLocaux(chat).forEach(function (m) {
          var item = itemMessage(m, identifierMessage(m), false);
          if (item && item.t >= plancher && item.t <= now + AVANCE_MAX_S) candidats.push({ item: item, chat: chat });
        });
      });
      candidats.sort(function (a, b) { return a.item.t - b.item.t; });
      candidats = candidats.slice(0, limite);
      for (i = 0; i < candidats.length; i++) {
        var id = candidats[i].item.chatId;
        if (!annonces.has(id)) {
          annonces.add(id);
          sortie.push(await itemDiscussion(id, candidats[i].chat, null));
        }
        sortie.push(candidats[i].item);
      }
    }

    var source = initial ? 'initial' : 'reprise';
    for (i = 0; i < sortie.length; i += LOT_PAGE) {
      if (i > 0) await attendre(PAUSE_LOT_MS);
      emettre({ type: 'sync', source: source, items: sortie.slice(i, i + LOT_PAGE) });
    }
    return sortie.length;
  }

  function synchroniser(consigne) {
    // A waiting initial import is never replaced by a mere resume.
    var garder = synchroReportee && estImportInitial(synchroReportee.consigne) && !estImportInitial(consigne);
    if (!garder) synchroReportee = { consigne: consigne };
    return lancerSynchro();
  }

  async function lancerSynchro() {
    if (synchroEnCours || !synchroReportee) return;
    var W = wpp();
    try {
      if (!estPret() || !W.chat || typeof W.chat.list !== 'function') return;
    } catch (e) {
      return;
    }
    synchroEnCours = true;
    try {
      while (synchroReportee) {
        var consigne = synchroReportee.consigne;
        synchroReportee = null;
        await lireStore(consigne);
      }
    } catch (e) {
      journal('synchronisation interrompue', e);
    } finally {
      synchroEnCours = false;
    }
  }

  // --- media ---
  function echecMedia(requestId, erreur, detail) {
    emettre({ type: 'media_echec', request_id: requestId, erreur: erreur, detail: detail === undefined ? null : detail });
  }

  async function messageLocal(cle) {
    var chatId = chatIdDeCle(cle);
    if (!chatId) return null;
    var liste = await wpp().chat.list({});
    var chats = Array.isArray(liste) ? liste : [];
    for (var i = 0; i < chats.length; i++) {
      if (idChat(chats[i]) !== chatId) continue;
      var msgs = messagesLocaux(chats[i]);
      for (var j = 0; j < msgs.length; j++) {
        if (msgs[j] && msgs[j].id && serialise(msgs[j].id) === cle) return msgs[j];
      }
    }
    return null;
  }

  function lireOctets(morceau) {
    if (typeof morceau.arrayBuffer === 'function') return morceau.arrayBuffer();
    return new Promise(function (resoudre, rejeter) {
      var lecteur = new FileReader();
      lecteur.onload = function () { resoudre(lecteur.result); };
      lecteur.onerror = function () { rejeter(lecteur.error || new Error('lecture_impossible')); };
      lecteur.readAsArrayBuffer(morceau);
    });
  }

  async function encoderBase64(morceau) {
    var octets = new Uint8Array(await lireOctets(morceau));
    var binaire = '';
    for (var i = 0; i < octets.length; i += SOUS_MORCEAU) {
      binaire += String.fromCharCode.apply(null, octets.subarray(i, i + SOUS_MORCEAU));
    }
    return btoa(binaire);
  }

  async function telecharger(consigne) {
    var requestId = consigne && consigne.requestId !== undefined && consigne.requestId !== null ? String(consigne.requestId) : '';
    var cle = consigne && consigne.id !== undefined && consigne.id !== null ? String(consigne.id) : '';
    if (requestId === '') return;
    if (mediaEnCours) return echecMedia(requestId, 'telechargement', 'occupe');
    mediaEnCours = true;
    try {
      var W = wpp();
      if (!estPret() || !W.chat || typeof W.chat.list !== 'function' || typeof W.chat.downloadMedia !== 'function') {
        return echecMedia(requestId, 'telechargement', 'pas_pret');
      }
      var msg = await messageLocal(cle);
      if (!msg) return echecMedia(requestId, 'introuvable', null);
      if (TYPES_MEDIA.indexOf(msg.type) < 0) return echecMedia(requestId, 'type_non_pris_en_charge', texteOuNull(msg.type));
      if (Number(msg.size) > MEDIA_MAX_OCTETS) return echecMedia(requestId, 'trop_gros', null);

      var blob;
      try {
        blob = await avecDelai(wpp().chat.downloadMedia(serialise(msg.id) || cle), DELAI_MEDIA_MS, 'downloadMedia');
      } catch (e) {
        var code = e && e.code;
        if (code === 'message_not_contains_media') return echecMedia(requestId, 'type_non_pris_en_charge', code);
        if (code === 'media_not_found' || code === 'msg_not_found') return echecMedia(requestId, 'introuvable', code);
        return echecMedia(requestId, 'telechargement', texteErreur(e));
      }
      if (!blob || typeof blob.size !== 'number' || !isFinite(blob.size) || typeof blob.slice !== 'function') {
        return echecMedia(requestId, 'telechargement', 'blob_invalide');
      }
      if (blob.size > MEDIA_MAX_OCTETS) return echecMedia(requestId, 'trop_gros', null);
      if (blob.size <= 0) return echecMedia(requestId, 'telechargement', 'vide');

      var mime = texteNonVide(blob.type) ? blob.type : (texteNonVide(msg.mimetype) ? msg.mimetype : 'application/octet-stream');
      var nom = texteNonVide(msg.filename) ? msg.filename : null;
      var total = blob.size;
      await emettreAttendre({ type: 'media_debut', request_id: requestId, mime: mime, nom: nom, taille: total });
      for (var index = 0, debutMorceau = 0; debutMorceau < total; index++, debutMorceau += MORCEAU_OCTETS) {
        var base64 = await encoderBase64(blob.slice(debutMorceau, Math.min(debutMorceau + MORCEAU_OCTETS, total)));
        await emettreAttendre({ type: 'media_morceau', request_id: requestId, index: index, base64: base64 });
      }
      await emettreAttendre({ type: 'media_fin', request_id: requestId });
    } catch (e) {
      echecMedia(requestId, 'telechargement', texteErreur(e));
    } finally {
      mediaEnCours = false;
    }
  }

  // --- installation ---
  window.__kaldoWa = {
    version: 5,
    envoyer: envoyer,
    etat: function () { return lireEtat(); },
    deconnecter: deconnecter,
    rattraper: rattraper,
    synchroniser: synchroniser,
    telecharger: telecharger
  };

  brancher();
  reevaluer();
  setInterval(function () {
    try { reevaluer(); } catch (e) { journal('réévaluation impossible', e); }
    try { envoyerInfo(); } catch (e) { journal('info impossible', e); }
  }, PERIODE_ETAT_MS);
  setInterval(function () {
    try { emettre({ type: 'battement', etat: lireEtat().etat }); } catch (e) { journal('battement impossible', e); }
  }, PERIODE_BATTEMENT_MS);
})();
