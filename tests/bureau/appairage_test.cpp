// Pairing: the pairing text and the gateway address it carries, the desk
// name, then whole pairings against a loopback HTTPS gateway (node, CA made
// for the run): the exact request, the answer of every status, what is left
// on disk, and the pairing flag under concurrent calls.
#include "bureau/appairage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/lien.h"
#include "bureau/nom_bureau.h"
#include "contexte/constantes.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "socketio/pair_node.h"
#include "support/ecrivain_bloque.h"
#include "support/fsync_crochet.h"
#include "whatsapp_vue/banc.h"

namespace kaldo {
namespace {

using essai::AutoriteTest;
using essai::ProcessusNode;
using namespace std::chrono_literals;

// The test of the built-in host expects hote_passerelle to equal this, so a build set up with
// another host fails there.
const std::string HOTE = "passerelle.tolvane.test";

std::string qr_objet(const std::string& u, const std::string& c) {
  return Json{{"v", 1}, {"u", u}, {"c", c}}.dump();
}

// Each text goes through appairage_verifier with HOTE as the one allowed host. Two refusals are
// told apart: qr_invalide when the text, the code or the address cannot be read,
// passerelle_non_autorisee when the address is readable but is not plain https to that host on
// port 443, with no user, path, query or fragment. A lone trailing slash passes.
TEST(TexteAppairage, TexteEtAdresse) {
  const std::string base = "https://" + HOTE;
  // A valid object padded to exactly `n` bytes with trailing spaces.
  auto rembourre = [&](size_t n) {
    // The object must be no longer than n, since n - t.size() is unsigned and would wrap to a huge
    // count. Trailing spaces are legal JSON, so length alone decides: 1000 bytes pass and 1001 do
    // not.
    std::string t = qr_objet(base, "ABCD2345");
    t.append(n - t.size(), ' ');
    return t;
  };
  // One field can hold both outcomes: the error names are lower case and a normalised code is
  // eight upper-case letters or digits, so an accepted text cannot pass for a refused one.
  struct Cas {
    std::string qr;
    std::string attendu;  // the error, or the normalised code
  } cas[] = {
      {qr_objet(base, "ABCD2345"), "ABCD2345"},
      {rembourre(1000), "ABCD2345"},
      {rembourre(1001), "qr_invalide"},
      // Upper-case host with a trailing slash, a lower-case code with spaces.
      {qr_objet("HTTPS://PASSERELLE.TOLVANE.TEST/", "  abcd2345 "), "ABCD2345"},
      {qr_objet("  " + base + ":443 ", "ABCD2345"), "ABCD2345"},
      {R"([1, ")" + base + R"(", "ZZZZ9999"])", "ZZZZ9999"},
      {R"({"v":1,"u":")" + base + R"(","c":"ABCD2345","autre":[1,2]})", "ABCD2345"},
      // The text itself.
      {"", "qr_invalide"},
      {"[1, \"" + base + "\"]", "qr_invalide"},
      {"[1, \"" + base + "\", \"ABCD2345\", 4]", "qr_invalide"},
      {R"({"v":"1","u":")" + base + R"(","c":"ABCD2345"})", "qr_invalide"},
      {R"({"v":1.5,"u":")" + base + R"(","c":"ABCD2345"})", "qr_invalide"},
      {R"({"v":2,"u":")" + base + R"(","c":"ABCD2345"})", "qr_invalide"},
      {R"({"v":null,"u":")" + base + R"(","c":"ABCD2345"})", "qr_invalide"},
      {R"({"v":1,"u":")" + base + R"("})", "qr_invalide"},
      {R"({"v":1,"u":7,"c":"ABCD2345"})", "qr_invalide"},
      {R"({"v":1,"v":1,"u":")" + base + R"(","c":"ABCD2345"})", "qr_invalide"},
      {qr_objet(base, "ABCD2345") + " x", "qr_invalide"},
      {"\"" + base + "\"", "qr_invalide"},
      // The code alphabet and length.
      {qr_objet(base, "ABCI2345"), "qr_invalide"},
      {qr_objet(base, "ABCO2345"), "qr_invalide"},
      {qr_objet(base, "ABCD0345"), "qr_invalide"},
      {qr_objet(base, "ABCD1345"), "qr_invalide"},
      {qr_objet(base, "ABCD234"), "qr_invalide"},
      {qr_objet(base, "ABCD23456"), "qr_invalide"},
      {qr_objet(base, "ABCD 2345"), "qr_invalide"},
      {qr_objet(base, "ABCD234é"), "qr_invalide"},
      // The address.
      {qr_objet("pas une adresse", "ABCD2345"), "qr_invalide"},
      {qr_objet("http://" + HOTE, "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("wss://" + HOTE, "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet(base + ":8443", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("https://moi@" + HOTE, "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("https://:secret@" + HOTE, "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet(base + "/x", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet(base + "/?", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet(base + "/?a=1", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet(base + "/#f", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("https://autre.tolvane.test", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("https://" + HOTE + ".", "ABCD2345"), "passerelle_non_autorisee"},
      {qr_objet("https://x." + HOTE, "ABCD2345"), "passerelle_non_autorisee"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.qr);
    auto r = appairage_verifier(c.qr, HOTE);
    EXPECT_EQ(r.ok() ? r->code : r.erreur(), c.attendu);
    if (r.ok()) {
      // The base comes back normalised: the upper-case address with a slash and the one with
      // spaces and :443 must both give this same lower-case text without slash or port.
      EXPECT_EQ(r->base, base);
    }
  }
}

TEST(TexteAppairage, HoteConfigureEtCorpsDeLaDemande) {
  EXPECT_EQ(std::string(hote_passerelle), HOTE) << "l'hôte intégré vient de la construction";
  struct Cas {
    // A pointer rather than a string, so that an unset variable (null) and an empty one stay
    // separate rows. Both fall back to HOTE, as do blanks and bytes that are not UTF-8. The last
    // row needs trimming and lower-casing beyond ASCII: U+00A0 and U+3000 go, É becomes é.
    const char* valeur;
    std::string hote;
  } cas[] = {
      {nullptr, HOTE},
      {"", HOTE},
      {" \t ", HOTE},
      {"\xff\xfe", HOTE},
      {"  PasSerelle.Exemple.TEST ", "passerelle.exemple.test"},
      {"\u00a0ÉTAPE.Exemple.test\u3000", "étape.exemple.test"},
  };
  for (const auto& c : cas) EXPECT_EQ(hote_passerelle_choisir(c.valeur), c.hote) << (c.valeur ? c.valeur : "(absent)");

  // The variable is read at every call; the accepted address follows it.
  setenv("KALDO_PASSERELLE_HOTE", " Passerelle.Exemple.TEST ", 1);
  auto r = appairage_verifier(qr_objet("https://passerelle.exemple.test", "ABCD2345"), hote_passerelle_configure());
  ASSERT_TRUE(r.ok()) << r.erreur();
  EXPECT_EQ(r->base, "https://passerelle.exemple.test");
  setenv("KALDO_PASSERELLE_HOTE", "   ", 1);
  EXPECT_EQ(hote_passerelle_configure(), HOTE);
  // The environment belongs to the whole process, so a value left here would change the host seen
  // by later tests.
  unsetenv("KALDO_PASSERELLE_HOTE");

  // The text must match byte for byte: keys in alphabetical order, no spaces between them, and the
  // quotes of the name escaped.
  EXPECT_EQ(corps_appairage("ABCD2345", "KALDO Bureau (Caisse \"2\")"),
            R"j({"kind":"bureau","name":"KALDO Bureau (Caisse \"2\")","pairingCode":"ABCD2345"})j");
}

// The status comes first, the body second. 400, 409 and 410 give their own error whether the body
// is lost, huge or valid, and 202 is refused although its body is good; in the 200 and 201 rows
// the body decides.
TEST(TexteAppairage, ReponseDeLaPasserelleSelonLeStatutEtLeCorps) {
  const std::string ok = R"({"id":"dev-1","token":"jeton-1"})";
  struct Cas {
    const char* nom;
    long statut;
    std::string corps;
    const char* erreur;  // nullptr: accepted
  } cas[] = {
      {"objet minimal", 201, ok, nullptr},
      {"tableau des cinq valeurs", 200, R"(["dev","tok","Poste","Orla","bureau"])", nullptr},
      {"tableau des cinq, null compris", 200, R"(["dev","tok",null,null,null])", nullptr},
      {"tableau de deux valeurs", 200, R"(["dev","tok"])", "reponse_invalide"},
      {"tableau de quatre valeurs", 200, R"(["dev","tok","Poste","Orla"])", "reponse_invalide"},
      {"tableau de six valeurs", 200, R"(["dev","tok","Poste","Orla","bureau","x"])", "reponse_invalide"},
      {"corps perdu d'un 200", 200, "", "reponse_invalide"},
      {"jeton avec CR LF", 200, R"({"id":"dev-1","token":"jeton\r\nX-Autre: 1"})", "reponse_invalide"},
      {"jeton avec NUL", 200, R"({"id":"dev-1","token":"jeton\u0000"})", "reponse_invalide"},
      {"jeton avec tabulation", 200, R"({"id":"dev-1","token":"je\tton"})", "reponse_invalide"},
      {"id avec DEL", 200, R"({"id":"dev\u007f","token":"jeton-1"})", "reponse_invalide"},
      {"id avec C1 (NEL)", 200, R"({"id":"dev\u0085","token":"jeton-1"})", "reponse_invalide"},
      {"nom sur deux lignes", 200, R"({"id":"dev-1","token":"jeton-1","name":"Poste\nBureau : faux"})",
       "reponse_invalide"},
      {"nom avec C1 (CSI)", 201, R"({"id":"dev-1","token":"jeton-1","name":"Poste\u009b"})", "reponse_invalide"},
      {"nom accentué, U+00A0 et U+00A1", 201, R"({"id":"dev-1","token":"jeton-1","name":"Épicerie\u00a0\u00a1"})",
       nullptr},
      {"400, page d'erreur", 400, "<html>" + std::string(20000, 'x'), "code_invalide"},
      {"409, corps perdu", 409, "", "code_utilise"},
      {"410, corps valide", 410, ok, "code_expire"},
      {"202, corps valide", 202, ok, "erreur_serveur"},
  };
  for (const auto& c : cas) {
    auto r = reponse_appairage_lire(c.statut, c.corps);
    if (!c.erreur) {
      EXPECT_TRUE(r.ok()) << c.nom << " : " << (r.ok() ? "" : r.erreur());
    } else {
      ASSERT_FALSE(r.ok()) << c.nom;
      EXPECT_EQ(r.erreur(), c.erreur) << c.nom;
    }
  }
}

TEST(NomBureau, CaracteresGardesEtSources) {
  struct Cas {
    // Dropped characters are not replaced and inner spaces are not merged: "Caisse #2 / Accueil"
    // keeps the two spaces around its slash. In the row of 39 x, the first 40 characters are the x
    // and one space; trimming then leaves 39. When nothing remains, the parentheses go too.
    std::string brut, nom;
  } cas[] = {
      {"Caisse #2 / Accueil", "KALDO Bureau (Caisse 2  Accueil)"},
      {std::string(60, 'a'), "KALDO Bureau (" + std::string(40, 'a') + ")"},
      {"Poste-1_b.local", "KALDO Bureau (Poste-1_b.local)"},
      {"   Caisse   ", "KALDO Bureau (Caisse)"},
      // Forty characters, not bytes; cut first, then trimmed.
      {std::string(39, 'x') + " é" + "zz", "KALDO Bureau (" + std::string(39, 'x') + ")"},
      {"Été٣ 収銀", "KALDO Bureau (Été٣ 収銀)"},
      {"#/!*", "KALDO Bureau"},
      {"", "KALDO Bureau"},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_bureau_composer(c.brut), c.nom) << c.brut;

  const std::optional<std::string> systeme = "machine-linux";
  EXPECT_EQ(nom_machine_choisir("CAISSE", "hote", systeme), "CAISSE");
  EXPECT_EQ(nom_machine_choisir(nullptr, "hote", systeme), "hote");
  // For the first source, bytes that are not UTF-8 count as unset and the next one is tried; an
  // empty value is an answer and ends the search.
  EXPECT_EQ(nom_machine_choisir("\xff", "hote", systeme), "hote");
  EXPECT_EQ(nom_machine_choisir("", "hote", systeme), "") << "une variable vide ne renvoie pas plus loin";
  EXPECT_EQ(nom_machine_choisir(nullptr, nullptr, systeme), "machine-linux");
  EXPECT_EQ(nom_machine_choisir(nullptr, nullptr, std::nullopt), "");
  // The second source differs: once set, it ends the search even when unreadable, so the system
  // name is not used and the result is empty.
  EXPECT_EQ(nom_machine_choisir(nullptr, "\xff", systeme), "");
}

// The stand-in gateway: POST /device answers by the pairing code it is sent.
constexpr const char* kPasserelle = R"JS(
const https = require('https');
const fs = require('fs');
const [cle, cert] = process.argv.slice(2);
let retenue = null;
const reponses = {
  AAAA2222: [201, '{"id":"dev-1","token":"jeton-1"}'],
  AAAA3333: [200, '{"id":" dev-2 ","token":"jeton 2","name":"Caisse 2","shopName":"Orla","kind":"bureau","x":[1]}'],
  AAAA4444: [200, '["dev-3","jeton-3","Poste","Orla","bureau"]'],
  BBBB2222: [201, '{"id":"dev-1","token":"jeton-1","kind":"BUREAU"}'],
  BBBB3333: [200, ''],
  BBBB4444: [200, 'pas du json'],
  BBBB5555: [200, '{"id":"dev-1","token":"  "}'],
  BBBB6666: [200, '{"id":"dev-1","id":"dev-2","token":"jeton-1"}'],
  BBBB7777: [200, '{"id":"dev-1","token":"jeton-1","x":"' + 'a'.repeat(20000) + '"}'],
  DDDD2222: [400, '<html>' + 'x'.repeat(40000) + '</html>'],
  DDDD3333: [409, '<html>' + 'x'.repeat(40000) + '</html>'],
  DDDD4444: [410, '<html>' + 'x'.repeat(40000) + '</html>'],
  DDDD5555: [200, '{"id":"dev-1","token":"jeton-1"}', 'coupe'],
  DDDD6666: [409, '{"error":"used"}', 'coupe'],
  BBBB8888: [200, '{"token":"jeton-1"}'],
  CCCC2222: [204, ''],
  CCCC3333: [301, ''],
  CCCC4444: [302, ''],
  CCCC5555: [400, '{"id":"dev-1","token":"jeton-1"}'],
  CCCC6666: [409, ''],
  CCCC7777: [410, ''],
  CCCC8888: [500, ''],
};
https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const morceaux = [];
  req.on('data', (d) => morceaux.push(d));
  req.on('end', () => {
    const corps = Buffer.concat(morceaux).toString('utf8');
    if (req.url === '/liberer') {
      res.end('ok');
      if (retenue) { retenue.writeHead(409); retenue.end(); retenue = null; }
      return;
    }
    if (req.url === '/ailleurs') { console.log('SUIVI'); res.writeHead(201); res.end('{"id":"x","token":"y"}'); return; }
    console.log('REQ ' + JSON.stringify({ methode: req.method, chemin: req.url,
      type: req.headers['content-type'] || null, corps }));
    let code = '';
    try { code = JSON.parse(corps).pairingCode; } catch (e) {}
    if (code === 'LENT2222') { retenue = res; return; }
    if (code === 'MUET2222') return;
    const r = reponses[code] || [500, ''];
    const entetes = { 'content-type': 'application/json' };
    if (r[0] === 301 || r[0] === 302) entetes.location = '/ailleurs';
    if (r[2] === 'coupe') {
      // Announces more than it sends, then drops the connection mid-body.
      entetes['content-length'] = String(r[1].length + 100);
      res.writeHead(r[0], entetes);
      res.write(r[1]);
      setTimeout(() => res.socket.destroy(), 50);
      return;
    }
    res.writeHead(r[0], entetes);
    res.end(r[1]);
  });
}).listen(0, '127.0.0.1', function () { console.log('PORT ' + this.address().port); });
)JS";

class Appairage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& ca = AutoriteTest::instance();
    auto script = ca.dossier / "passerelle.js";
    // The temporary stream is destroyed at the end of the statement, so the script is flushed and
    // closed before node opens it.
    std::ofstream(script) << kPasserelle;
    node_ = new ProcessusNode(script.string(), {ca.cle_serveur.string(), ca.cert_serveur.string()});
    port_ = node_->attendre("PORT ", essai::DEMARRAGE_NODE_MS);
    ASSERT_FALSE(port_.empty()) << "la passerelle de test n'a pas démarré";
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  void SetUp() override {
    banc.emplace(false);
    bureau = std::make_shared<BureauCourant>();
    // Pairing needs this slot: without it the answer is indisponible. The fixture keeps its own
    // pointer so tests can watch the flag while a pairing runs.
    ASSERT_TRUE(banc->app().gerer(bureau));
    dossier = banc->racine / "donnees" / "fr.kaldo.desktop";
    ASSERT_TRUE(dossier_creer(dossier).ok());
    setenv("KALDO_PASSERELLE_HOTE", "localhost", 1);
    setenv("COMPUTERNAME", "Caisse #2", 1);
    options.dossier = [this](Application&) -> std::optional<std::filesystem::path> { return dossier; };
    // Spaces, capitals and the final dot are there to be removed: the saved identity must hold
    // orla.kaldo.test.
    options.magasin = [](Application&) -> std::optional<std::string> { return std::string(" Orla.KALDO.test. "); };
    options.ancre_pem = AutoriteTest::instance().ca_pem;
    options.base_requete = "https://127.0.0.1:" + port_;
    // The observer holds its own shared pointer rather than this, so the list and its mutex stay
    // alive for as long as the observer does.
    auto l = lignes;
    diagnostic_observer([l](std::string_view t) {
      std::lock_guard v(l->m);
      if (t.starts_with("Bureau")) l->textes.push_back(std::string(t));
    });
  }
  void TearDown() override {
    // Requests a failed test left unread do not reach the next test.
    while (!node_->attendre("REQ ", 100).empty()) {
    }
    diagnostic_observer(nullptr);
    unsetenv("KALDO_PASSERELLE_HOTE");
    unsetenv("COMPUTERNAME");
    banc.reset();
  }

  std::string appairer_code(const std::string& code) {
    return json_ecrire(appairer(banc->app(), qr_objet("https://LOCALHOST/", code), options));
  }
  // The next request the gateway received.
  Json requete() {
    // Requests queue up in the node output, so a test must take one for each pairing that reached
    // the gateway, or the next read returns an older one. Silence for 5 s gives a null Json.
    auto l = node_->attendre("REQ ", 5000);
    return l.empty() ? Json() : Json::parse(l);
  }
  std::vector<std::string> lignes_bureau() {
    std::lock_guard v(lignes->m);
    return lignes->textes;
  }
  void fichiers_semer() {
    for (auto nom : FICHIERS_FILES_BUREAU) std::ofstream(dossier / nom) << "{}";
  }
  size_t fichiers_restants() {
    size_t n = 0;
    for (auto nom : FICHIERS_FILES_BUREAU) n += std::filesystem::exists(dossier / nom);
    return n;
  }

  struct Lignes {
    std::mutex m;
    std::vector<std::string> textes;
  };
  std::optional<essai::Banc> banc;
  std::shared_ptr<BureauCourant> bureau;
  std::filesystem::path dossier;
  OptionsAppairage options;
  std::shared_ptr<Lignes> lignes = std::make_shared<Lignes>();
  static inline ProcessusNode* node_ = nullptr;
  static inline std::string port_;
};

TEST_F(Appairage, ReponsesDeLaPasserelle) {
  struct Cas {
    std::string code;
    std::string reponse;
  } cas[] = {
      {"BBBB2222", R"({"ok":false,"error":"reponse_invalide"})"},
      {"BBBB3333", R"({"ok":false,"error":"reponse_invalide"})"},
      {"BBBB4444", R"({"ok":false,"error":"reponse_invalide"})"},
      {"BBBB5555", R"({"ok":false,"error":"reponse_invalide"})"},
      {"BBBB6666", R"({"ok":false,"error":"reponse_invalide"})"},
      {"BBBB8888", R"({"ok":false,"error":"reponse_invalide"})"},
      {"CCCC2222", R"({"ok":false,"error":"erreur_serveur"})"},
      {"CCCC3333", R"({"ok":false,"error":"erreur_serveur"})"},
      {"CCCC4444", R"({"ok":false,"error":"erreur_serveur"})"},
      {"CCCC5555", R"({"ok":false,"error":"code_invalide"})"},
      {"CCCC6666", R"({"ok":false,"error":"code_utilise"})"},
      {"CCCC7777", R"({"ok":false,"error":"code_expire"})"},
      {"CCCC8888", R"({"ok":false,"error":"erreur_serveur"})"},
      // A body far larger than any pairing answer is not read: it counts as
      // empty and the status decides, like a body cut while reading.
      {"BBBB7777", R"({"ok":false,"error":"reponse_invalide"})"},
      {"DDDD2222", R"({"ok":false,"error":"code_invalide"})"},
      {"DDDD3333", R"({"ok":false,"error":"code_utilise"})"},
      {"DDDD4444", R"({"ok":false,"error":"code_expire"})"},
      {"DDDD5555", R"({"ok":false,"error":"reponse_invalide"})"},
      {"DDDD6666", R"({"ok":false,"error":"code_utilise"})"},
  };
  // Sown once, before the loop: a failed pairing that deleted even one file would show in the
  // final count.
  fichiers_semer();
  for (const auto& c : cas) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(appairer_code(" " + c.code + " "), c.reponse);
    Json r = requete();
    EXPECT_EQ(r["methode"], "POST");
    EXPECT_EQ(r["chemin"], "/device");
    EXPECT_EQ(r["type"], "application/json");
    EXPECT_EQ(r["corps"], R"j({"kind":"bureau","name":"KALDO Bureau (Caisse 2)","pairingCode":")j" + c.code + "\"}");
    // A flag left set would turn the next row into appairage_en_cours.
    EXPECT_FALSE(bureau->appairage_en_cours.load());
  }
  // Nothing changed on disk; no redirect was followed; no line: every answer
  // had its status, and the bodies are never logged.
  EXPECT_FALSE(std::filesystem::exists(dossier / FICHIER_IDENTITE));
  EXPECT_EQ(fichiers_restants(), 6u);
  // The 301 and 302 answers point to /ailleurs, which prints SUIVI when asked; 300 ms of silence
  // means neither was followed.
  EXPECT_EQ(node_->attendre("SUIVI", 300), "");
  EXPECT_EQ(lignes_bureau(), std::vector<std::string>{});
  EXPECT_FALSE(banc->moteur->actif.load());
}

// Three accepted shapes of answer, one after another in the same folder, so the second and third
// also replace an identity already there.
TEST_F(Appairage, ReussiteIdentiteFichiersEtWhatsApp) {
  struct Cas {
    std::string code;
    // The fields run base, token, id, name, shop, shop host, so token and id are swapped relative
    // to the gateway's array. Without a name in the answer the identity takes plain "KALDO
    // Bureau", not the machine's name that was sent. The spaces in " dev-2 " and "jeton 2" are
    // kept.
    Identite identite;
  } cas[] = {
      {"AAAA2222", {"https://localhost", "jeton-1", "dev-1", "KALDO Bureau", std::nullopt, "orla.kaldo.test"}},
      {"AAAA3333", {"https://localhost", "jeton 2", " dev-2 ", "Caisse 2", "Orla", "orla.kaldo.test"}},
      {"AAAA4444", {"https://localhost", "jeton-3", "dev-3", "Poste", "Orla", "orla.kaldo.test"}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.code);
    fichiers_semer();
    EXPECT_EQ(appairer_code(c.code), R"({"ok":true})");
    (void)requete();
    auto lue = identite_lire(dossier);
    ASSERT_TRUE(lue.has_value());
    EXPECT_EQ(*lue, c.identite);
    std::string brut = essai::lire_fichier(dossier / FICHIER_IDENTITE);
    // The token must not be readable in the file: its plain text is searched for in the raw bytes,
    // while identite_lire above gives it back whole.
    EXPECT_EQ(brut.find(c.identite.token), std::string::npos) << "jeton en clair : " << brut;
    EXPECT_EQ(fichiers_restants(), 0u);
    EXPECT_FALSE(bureau->appairage_en_cours.load());
  }
  auto l = lignes_bureau();
  EXPECT_EQ(l, (std::vector<std::string>{"Bureau : appairé (KALDO Bureau)", "Bureau : appairé (Caisse 2)",
                                         "Bureau : appairé (Poste)"}));
  EXPECT_TRUE(banc->moteur->actif.load());
  auto vue = banc->app().vue("whatsapp");
  ASSERT_TRUE(vue);
  std::lock_guard v(banc->moteur->donnees_verrou);
  EXPECT_TRUE(banc->moteur->donnees.visible);
}

TEST_F(Appairage, LesSauvegardesDeLAncienneIdentiteNeReviennentPas) {
  // Saves of the old identity's queue files still on their way when a new
  // pairing stores its own: waiting behind a writer busy elsewhere, or one of
  // them stuck in its flush. Once the disk answers none of them is there;
  // only the stuck write costs the one bounded wait.
  const std::string toujours =
      "Bureau : fichiers du bureau toujours en écriture après 10 s, la suite ne les attend plus";
  for (bool bloquee : {false, true}) {
    SCOPED_TRACE(bloquee ? "écriture bloquée sur le disque" : "écrivain occupé ailleurs");
    fichiers_semer();
    std::optional<essai::EcrivainBloque> ailleurs;
    std::optional<essai::FsyncRetenu> retenu;
    if (bloquee) {
      retenu.emplace((dossier / "wa-sync.").string());
      fichier_bureau_ecrire(dossier, FICHIER_SYNC, R"({"seq":4})", LIBELLE_SYNC);
      // Waits until the write is really stuck in its flush; otherwise the pairing could overtake
      // it and the bounded wait would not be exercised.
      retenu->attendre_tenu();
    } else {
      ailleurs.emplace(banc->racine);
    }
    // Queued after the hold is in place, so these old saves are still pending when the pairing
    // starts.
    for (auto nom : FICHIERS_FILES_BUREAU) fichier_bureau_ecrire(dossier, nom, R"({"ancien":1})", "file");
    // Runs in its own thread because this one must stay free to release the disk.
    auto reponse = std::async(std::launch::async, [this] { return appairer_code("AAAA2222"); });
    // A bound for a hang only.
    const bool rendu = reponse.wait_for(60s) == std::future_status::ready;
    // Both holds are released before the assertion. A return from it destroys the future of
    // std::async, whose destructor waits for the pairing, and a pairing still blocked would hang
    // there.
    if (retenu) retenu->liberer();
    if (ailleurs) ailleurs->liberer();
    ASSERT_TRUE(rendu);
    EXPECT_EQ(reponse.get(), R"({"ok":true})");
    (void)requete();
    // Lets the released writes finish first; counting sooner could miss an old save that lands
    // late.
    fichiers_bureau_attendre();
    EXPECT_EQ(fichiers_restants(), 0u);
    auto l = lignes_bureau();
    // The list is kept across both laps, so the line is counted over all of it: 0 after the first,
    // 1 after the second.
    EXPECT_EQ(std::count(l.begin(), l.end(), toujours), bloquee ? 1 : 0);
  }
}

// These refusals come before the network. AAAA2222 would succeed at the gateway, so a request sent
// by mistake would change the answer as well as leave a REQ line.
TEST_F(Appairage, EchecsAvantLaRequeteEtSansDossier) {
  // No slot: nothing is asked of the gateway.
  {
    essai::Banc sans_bureau(false);
    EXPECT_EQ(json_ecrire(appairer(sans_bureau.app(), qr_objet("https://localhost", "AAAA2222"), options)),
              R"({"ok":false,"error":"indisponible"})");
  }
  EXPECT_EQ(appairer_code("ABCI2345"), R"({"ok":false,"error":"qr_invalide"})");
  // HOTE is the built-in host, yet it is refused: the variable set to localhost replaces it and
  // does not add to it.
  EXPECT_EQ(json_ecrire(appairer(banc->app(), qr_objet("https://" + HOTE, "AAAA2222"), options)),
            R"({"ok":false,"error":"passerelle_non_autorisee"})");
  auto sans_dossier = options;
  sans_dossier.dossier = [](Application&) { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(json_ecrire(appairer(banc->app(), qr_objet("https://localhost", "AAAA2222"), sans_dossier)),
            R"({"ok":false,"error":"stockage"})");
  EXPECT_FALSE(bureau->appairage_en_cours.load());
  EXPECT_EQ(node_->attendre("REQ ", 300), "") << "aucune requête envoyée";
}

TEST_F(Appairage, UnePasserelleMuetteEstAbandonneeApresQuinzeSecondes) {
  auto debut = std::chrono::steady_clock::now();
  // The gateway takes the request and keeps the connection open without a word, so the client's
  // own limit has to end the call.
  EXPECT_EQ(appairer_code("MUET2222"), R"({"ok":false,"error":"reseau"})");
  auto duree = std::chrono::steady_clock::now() - debut;
  // Its own time-out gave it up, and not before.
  EXPECT_GE(duree, std::chrono::milliseconds(DELAI_APPAIRAGE_MS));
  auto l = lignes_bureau();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], "Bureau : appairage, réseau (délai dépassé (15 s))");
  EXPECT_FALSE(bureau->appairage_en_cours.load());
}

TEST_F(Appairage, UnSeulAppairageALaFois) {
  auto premier = std::async(std::launch::async, [this] { return appairer_code("LENT2222"); });
  // The request having arrived proves that the first pairing is under way, with no need for a
  // sleep.
  ASSERT_FALSE(requete().is_null()) << "le premier appairage attend la passerelle";
  EXPECT_TRUE(bureau->appairage_en_cours.load());
  EXPECT_EQ(appairer_code("AAAA2222"), R"({"ok":false,"error":"appairage_en_cours"})");
  EXPECT_TRUE(bureau->appairage_en_cours.load()) << "le drapeau reste à l'appairage en cours";

  // The held answer is released: the first pairing ends, a new one is admitted.
  auto client = ClientHttp::creer({.delai_total_ms = 5000, .suivre_redirections = false,
                                   .ancre_pem = AutoriteTest::instance().ca_pem});
  ASSERT_TRUE(client.ok());
  // The gateway answers /liberer, then ends the held request with 409, hence code_utilise below.
  // It prints no REQ line for it, so the queue read by requete is undisturbed.
  ASSERT_TRUE(client->executer(RequeteHttp::get(*options.base_requete + "/liberer")).ok());
  ASSERT_EQ(premier.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(premier.get(), R"({"ok":false,"error":"code_utilise"})");
  EXPECT_FALSE(bureau->appairage_en_cours.load());
  EXPECT_EQ(appairer_code("CCCC7777"), R"({"ok":false,"error":"code_expire"})");
  (void)requete();

  // A WhatsApp logout under way refuses the pairing before the flag.
  banc->moteur->deconnexion_en_cours = true;
  // The gateway would accept AAAA2222, so the refusal has to come from the logout in progress.
  EXPECT_EQ(appairer_code("AAAA2222"), R"({"ok":false,"error":"deconnexion_en_cours"})");
  EXPECT_FALSE(bureau->appairage_en_cours.load());
  banc->moteur->deconnexion_en_cours = false;
}

}  // namespace
}  // namespace kaldo
