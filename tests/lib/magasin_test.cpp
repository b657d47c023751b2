// The shop-address probe against a loopback HTTPS shop (node, CA made for the
// run): which answers let a shop be saved, and the time-out that bounds it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "lib/magasin.h"
#include "socketio/pair_node.h"

using namespace kaldo;
using kaldo::essai::AutoriteTest;
using kaldo::essai::ProcessusNode;

namespace {

// A path made of digits answers with that status; the redirects lead to such paths. The two stream
// paths send their headers, then 1024 blocks of 64 KiB, one each 200 ms, so about 205 s in all,
// far beyond the time-out. Port 0 lets the system choose a free port, which the script prints for
// the test to read.
constexpr const char* kBoutique = R"JS(
const https = require('https');
const fs = require('fs');
const [cle, cert] = process.argv.slice(2);
const srv = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const m = req.url.match(/^\/(\d+)$/);
  if (m) { res.writeHead(+m[1]); res.end('page'); return; }
  if (req.url === '/vers-panne') { res.writeHead(302, { location: '/503' }); res.end(); return; }
  if (req.url === '/vers-accueil') { res.writeHead(301, { location: '/200' }); res.end(); return; }
  if (req.url === '/flot' || req.url === '/flot-panne') {
    // Headers at once, then a 64 MiB page slowly.
    res.writeHead(req.url === '/flot' ? 200 : 503);
    res.flushHeaders();
    let reste = 1024;
    const t = setInterval(() => { if (reste-- > 0) res.write(Buffer.alloc(65536, 0x61)); else res.end(); }, 200);
    res.on('close', () => clearInterval(t));
    return;
  }
  // '/muet': never answers.
});
srv.listen(0, '127.0.0.1', () => console.log('PORT ' + srv.address().port));
)JS";

// One server process serves the whole suite, hence the static members: gtest sets a suite up
// without any test object.
class Sonde : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& ca = AutoriteTest::instance();
    auto script = ca.dossier / "boutique.js";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before node opens it.
    std::ofstream(script) << kBoutique;
    // Key first, certificate second: the script reads its arguments in that order.
    node_ = new ProcessusNode(script.string(), {ca.cle_serveur.string(), ca.cert_serveur.string()});
    port_ = node_->attendre("PORT ", essai::DEMARRAGE_NODE_MS);
    // An empty port means that the server did not announce itself in time; no address could be
    // built from it.
    ASSERT_FALSE(port_.empty());
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // Uses the program's own time limit, so the timing tests measure the real value, and trusts the
  // test CA that signed the server's certificate.
  static OptionsHttp options() {
    OptionsHttp o;
    o.delai_total_ms = DELAI_SONDE_MS;
    o.suivre_redirections = true;
    o.ancre_pem = AutoriteTest::instance().ca_pem;
    return o;
  }
  static std::string adresse(const std::string& chemin) { return "https://127.0.0.1:" + port_ + chemin; }
  static inline ProcessusNode* node_ = nullptr;
  static inline std::string port_;
};

}  // namespace

// Any answer below 500 shows that a site is there, even 401 or 404. With a redirect the final
// status decides, but the message names the address that was asked for: /vers-panne is reported
// with the 503 of its target.
TEST_F(Sonde, StatutsAcceptesEtRefuses) {
  struct Cas {
    std::string chemin;
    std::string erreur;  // empty: accepted
  };
  const Cas cas[] = {
      {"/200", ""},
      {"/404", ""},
      {"/401", ""},
      {"/vers-accueil", ""},
      {"/500", adresse("/500") + " a répondu avec une erreur serveur (500 Internal Server Error)."},
      {"/vers-panne", adresse("/vers-panne") + " a répondu avec une erreur serveur (503 Service Unavailable)."},
  };
  for (const auto& c : cas) {
    auto r = magasin_sonder(adresse(c.chemin), options());
    // An accepted address becomes an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.erreur(), c.erreur) << c.chemin;
  }
  // Without the test CA the certificate is not trusted.
  auto sans_ancre = options();
  sans_ancre.ancre_pem.clear();
  auto r = magasin_sonder(adresse("/200"), sans_ancre);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests the beginning only; the cause that follows comes from the TLS
  // layer and is not compared.
  EXPECT_EQ(r.erreur().rfind("Impossible de joindre " + adresse("/200") + " : ", 0), 0u) << r.erreur();
}

TEST_F(Sonde, LeStatutDecideSansLireLaPage) {
  const std::pair<std::string, std::string> cas[] = {
      {"/flot", ""},
      {"/flot-panne", adresse("/flot-panne") + " a répondu avec une erreur serveur (503 Service Unavailable)."},
  };
  for (const auto& [chemin, attendu] : cas) {
    // The steady clock cannot jump if the system time is adjusted during the measure.
    auto debut = std::chrono::steady_clock::now();
    auto r = magasin_sonder(adresse(chemin), options());
    auto duree = std::chrono::steady_clock::now() - debut;
    EXPECT_EQ(r.ok() ? std::string() : r.erreur(), attendu) << chemin;
    // Decided by the headers, long before the page or the time-out would end.
    EXPECT_LT(duree, std::chrono::milliseconds(DELAI_SONDE_MS)) << chemin;
  }
}

TEST_F(Sonde, UnSiteMuetEstAbandonneApresHuitSecondes) {
  auto debut = std::chrono::steady_clock::now();
  auto r = magasin_sonder(adresse("/muet"), options());
  auto duree = std::chrono::steady_clock::now() - debut;
  ASSERT_FALSE(r.ok());
  // Its own time-out gave it up, and not before.
  EXPECT_EQ(r.erreur(), "Impossible de joindre " + adresse("/muet") + " : délai dépassé (8 s)");
  // Only a lower bound: an immediate connection error would fail here, while a slow machine may
  // take longer without harm.
  EXPECT_GE(duree, std::chrono::milliseconds(DELAI_SONDE_MS));
}
