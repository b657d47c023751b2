// The HTTP client against a loopback HTTPS server (node) with a CA made for
// the run.
#include "plateforme/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include <openssl/sha.h>

#include "plateforme/pool.h"
#include "socketio/mandataire.h"
#include "socketio/pair_node.h"

using namespace kaldo;
using kaldo::essai::AutoriteTest;
using kaldo::essai::ProcessusNode;

namespace {

std::string sha256_hex(std::string_view octets) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(), h);
  static constexpr char hex[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : h) r += {hex[c >> 4], hex[c & 15]};
  return r;
}

constexpr const char* kServeur = R"JS(
const https = require('https');
const fs = require('fs');
const [cle, cert] = process.argv.slice(2);
const srv = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const u = new URL(req.url, 'https://x');
  // Takes the request, reads nothing of its body, never answers.
  if (u.pathname === '/sourd') { req.pause(); return; }
  // Reads the body slowly, a short pause after every piece, then answers
  // with its length and SHA-256: a peer that is slow but keeps taking.
  if (u.pathname === '/lecture-lente') {
    let n = 0;
    const somme = require('crypto').createHash('sha256');
    req.on('data', (d) => { n += d.length; somme.update(d); req.pause(); setTimeout(() => req.resume(), 5); });
    req.on('end', () => { res.writeHead(200); res.end(n + ' ' + somme.digest('hex')); });
    return;
  }
  const morceaux = [];
  req.on('data', (d) => morceaux.push(d));
  req.on('end', () => {
    const corps = Buffer.concat(morceaux);
    const q = (k) => u.searchParams.get(k);
    switch (u.pathname) {
      case '/statut':
        res.writeHead(+q('c'), { 'X-Essai': 'oui', 'Set-Cookie': ['a=1', 'b=2'] });
        res.end('s');
        break;
      case '/echo':
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ methode: req.method, entetes: req.headers, corps: corps.toString('base64') }));
        break;
      case '/texte':
        res.writeHead(200, q('ct') === null ? {} : { 'content-type': q('ct') });
        res.end(Buffer.from(q('hex'), 'hex'));
        break;
      case '/redir': res.writeHead(302, { location: '/cible' }); res.end(); break;
      case '/cible': res.writeHead(200); res.end('cible'); break;
      case '/boucle': res.writeHead(302, { location: '/boucle' }); res.end(); break;
      case '/lent': break;  // never answers
      case '/sans-reponse': console.log('RECU ' + corps.length); break;  // the whole body, no answer
      case '/somme':  // the body's length and SHA-256
        res.writeHead(200);
        res.end(corps.length + ' ' + require('crypto').createHash('sha256').update(corps).digest('hex'));
        break;
      case '/goutte': {  // a body that never ends, one byte at a time
        res.writeHead(200);
        const t = setInterval(() => res.write('x'), 100);
        res.on('close', () => clearInterval(t));
        break;
      }
      case '/gros': res.writeHead(+(q('c') || 200)); res.end(Buffer.alloc(+q('n'), 0x61)); break;
      case '/reinitialise': {  // announces 1000 bytes, sends 10, resets the connection
        res.writeHead(200, { 'content-length': '1000' });
        res.write('0123456789');
        setTimeout(() => req.socket._parent.resetAndDestroy(), 50);
        break;
      }
      case '/coupe': {  // announces 1000 bytes, sends 10, drops the connection
        res.writeHead(+q('c'), { 'content-length': '1000' });
        res.write('0123456789');
        setTimeout(() => res.socket.destroy(), 50);
        break;
      }
      case '/flot': {  // headers at once, then 64 MiB slowly
        res.writeHead(+(q('c') || 200), { 'x-essai': 'flot' });
        res.flushHeaders();
        let reste = 1024;
        const t = setInterval(() => { if (reste-- > 0) res.write(Buffer.alloc(65536, 0x61)); else res.end(); }, 200);
        res.on('close', () => clearInterval(t));
        break;
      }
      case '/vers-flot': res.writeHead(302, { location: '/flot' }); res.end('redirection'); break;
      case '/gzip': {
        res.writeHead(200, { 'content-encoding': 'gzip' });
        res.end(require('zlib').gzipSync(Buffer.alloc(+q('n'), 0x61)));
        break;
      }
      default: res.writeHead(404); res.end();
    }
  });
});
srv.listen(0, '127.0.0.1', () => {
  // A TCP peer that takes the connection and never speaks.
  const muet = require('net').createServer(() => {});
  muet.listen(0, '127.0.0.1', () => console.log('PORT ' + srv.address().port + ' ' + muet.address().port));
});
)JS";

class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& ca = AutoriteTest::instance();
    auto script = ca.dossier / "serveur_https.js";
    std::ofstream(script) << kServeur;
    node_ = new ProcessusNode(script.string(), {ca.cle_serveur.string(), ca.cert_serveur.string()});
    std::string ports = node_->attendre("PORT ", essai::DEMARRAGE_NODE_MS);
    ASSERT_FALSE(ports.empty()) << "le serveur de test n'a pas démarré";
    port_ = ports.substr(0, ports.find(' '));
    port_muet_ = ports.substr(ports.find(' ') + 1);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }

  static std::string url(const std::string& chemin) { return "https://127.0.0.1:" + port_ + chemin; }

  static ClientHttp client(uint32_t delai_ms = 5000, bool suivre = true) {
    OptionsHttp o;
    o.delai_total_ms = delai_ms;
    o.suivre_redirections = suivre;
    o.ancre_pem = AutoriteTest::instance().ca_pem;
    auto c = ClientHttp::creer(o);
    if (!c.ok()) throw std::runtime_error(c.erreur());
    return *c;
  }

  static inline ProcessusNode* node_ = nullptr;
  static inline std::string port_, port_muet_;
};

TEST_F(Http, StatutEtEntetesDeLaReponse) {
  for (long statut : {200L, 204L, 301L, 401L, 404L, 500L, 503L}) {
    auto r = client(5000, false).executer(RequeteHttp::get(url("/statut?c=" + std::to_string(statut))));
    ASSERT_TRUE(r.ok()) << statut << " : " << r.erreur();
    EXPECT_EQ(r->statut, statut);
    EXPECT_EQ(r->entete("x-essai").value_or(""), "oui") << statut;
    EXPECT_EQ(r->entete("X-ESSAI").value_or(""), "oui") << statut;
    EXPECT_FALSE(r->entete("absent").has_value());
  }
  auto r = client().executer(RequeteHttp::get(url("/statut?c=200")));
  ASSERT_TRUE(r.ok());
  int cookies = 0;
  for (const auto& [n, v] : r->entetes) cookies += n == "set-cookie";
  EXPECT_EQ(cookies, 2) << "un en-tête répété garde toutes ses valeurs";
}

TEST_F(Http, MethodesEntetesEtCorpsEnvoyes) {
  const std::string binaire("\x00\x01\xff\r\n" "fin", 8);
  struct Cas {
    RequeteHttp requete;
    std::string methode, type, corps;
  } cas[] = {
      {RequeteHttp::get(url("/echo")), "GET", "", ""},
      {RequeteHttp::json("POST", url("/echo"), R"({"erreur":"introuvable"})"), "POST", "application/json",
       R"({"erreur":"introuvable"})"},
      {RequeteHttp::envoi("PUT", url("/echo"), binaire, "image/jpeg"), "PUT", "image/jpeg", binaire},
      {RequeteHttp::envoi("POST", url("/echo"), "", "text/plain"), "POST", "text/plain", ""},
  };
  for (auto& c : cas) {
    c.requete.entetes.emplace_back("X-Device-Token", "jeton-123");
    c.requete.entetes.emplace_back("X-Media-Nom", "photo%C3%A9.jpg");
    auto r = client().executer(c.requete);
    ASSERT_TRUE(r.ok()) << c.methode << " : " << r.erreur();
    auto j = nlohmann::json::parse(r->corps);
    EXPECT_EQ(j["methode"], c.methode);
    EXPECT_EQ(j["entetes"]["x-device-token"], "jeton-123");
    EXPECT_EQ(j["entetes"]["x-media-nom"], "photo%C3%A9.jpg");
    EXPECT_EQ(j["entetes"].value("content-type", ""), c.type) << c.methode;
    EXPECT_FALSE(j["entetes"].contains("expect"));
    // Decode node's base64 of the received body.
    std::string b64 = j["corps"], recu;
    int val = 0, bits = -8;
    for (char ch : b64) {
      auto p = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(ch);
      if (p == std::string::npos) break;
      val = (val << 6) + static_cast<int>(p);
      bits += 6;
      if (bits >= 0) {
        recu.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    EXPECT_EQ(recu, c.corps) << c.methode;
  }
}

TEST_F(Http, TexteDecodeSelonLeCharset) {
  struct Cas {
    const char* type;  // nullptr: no content type at all
    const char* hex;
    const char* attendu;
  } cas[] = {
      {nullptr, "c3a9", "é"},
      {"text/plain", "c3a9e282ac", "é€"},
      {"text/plain; charset=UTF-8", "c3a9", "é"},
      {"text/plain; charset=ISO-8859-1", "e9", "é"},
      {"text/html; charset=latin1", "4361f66665", "Caöfe"},
      {"text/html;charset=\"windows-1252\"", "80e99c", "€éœ"},
      {"text/plain; format=flowed; charset=us-ascii", "41", "A"},
      {"application/json; charset=utf-8", "ff41", "\xEF\xBF\xBD" "A"},  // invalid byte: U+FFFD
      {"text/plain; charset=utf-8", "efbbbf6f6b", "ok"},                  // BOM dropped
      {"text/plain; charset=x-inconnu", "c3a9", "é"},
  };
  for (const auto& c : cas) {
    std::string chemin = std::string("/texte?hex=") + c.hex;
    if (c.type) {
      std::string t = c.type;
      std::string enc;
      for (unsigned char ch : t) {
        if (isalnum(ch)) enc.push_back(static_cast<char>(ch));
        else {
          char b[4];
          snprintf(b, sizeof b, "%%%02X", ch);
          enc += b;
        }
      }
      chemin += "&ct=" + enc;
    }
    auto r = client().executer(RequeteHttp::get(url(chemin)));
    ASSERT_TRUE(r.ok()) << r.erreur();
    EXPECT_EQ(r->texte(), c.attendu) << (c.type ? c.type : "(aucun)");
  }
}

TEST_F(Http, RedirectionsSuiviesOuNon) {
  auto suivie = client(5000, true).executer(RequeteHttp::get(url("/redir")));
  ASSERT_TRUE(suivie.ok()) << suivie.erreur();
  EXPECT_EQ(suivie->statut, 200);
  EXPECT_EQ(suivie->corps, "cible");

  auto brute = client(5000, false).executer(RequeteHttp::get(url("/redir")));
  ASSERT_TRUE(brute.ok()) << brute.erreur();
  EXPECT_EQ(brute->statut, 302);
  EXPECT_EQ(brute->entete("location").value_or(""), "/cible");

  auto boucle = client(5000, true).executer(RequeteHttp::get(url("/boucle")));
  ASSERT_FALSE(boucle.ok());
  EXPECT_NE(boucle.erreur().find("trop de redirections"), std::string::npos) << boucle.erreur();
}

TEST_F(Http, DelaiTotalBorneLaRequete) {
  // A server that never answers, and one whose body never ends.
  for (const char* chemin : {"/lent", "/goutte"}) {
    auto debut = std::chrono::steady_clock::now();
    auto r = client(800).executer(RequeteHttp::get(url(chemin)));
    auto duree = std::chrono::steady_clock::now() - debut;
    ASSERT_FALSE(r.ok()) << chemin;
    // The total time-out ended it (a trickle never ends by itself), not before.
    EXPECT_EQ(r.erreur(), "délai dépassé (800 ms)") << chemin;
    EXPECT_GE(duree, std::chrono::milliseconds(800)) << chemin;
  }
}

TEST_F(Http, UnEnvoiBorneParSonProgresDureTantQuIlAvance) {
  // The client's total time-out (200 ms but for the connection) is far
  // shorter than any of these transfers.
  struct Cas {
    const char* nom;
    std::string url;
    size_t octets;
    uint32_t inactivite_ms;
    bool sans_total;
    std::string attendu;  // the error, or "HTTP 200 <bytes read>"
    uint32_t total_ms = 200;
    uint32_t en_vol_ms = 0;
  };
  const std::string lente = url("/lecture-lente");
  // Bytes that show a piece lost, doubled or out of place.
  std::string corps(4u << 20, '\0');
  for (size_t i = 0; i < corps.size(); ++i) corps[i] = static_cast<char>((i * 131) ^ (i >> 11));
  const std::string lu = "HTTP 200 " + std::to_string(corps.size()) + " " + sha256_hex(corps);
  const Cas cas[] = {
      // Slow, at least a second and a half, but taking all along.
      {"lecteur lent", lente, 4u << 20, 20'000, true, lu},
      {"lecteur lent, délai total gardé", lente, 4u << 20, 20'000, false, "délai dépassé (200 ms)"},
      // The body handed as the in-flight bound lets it go: whole, in order.
      {"lecteur lent, en vol borné", lente, 4u << 20, 20'000, true, lu, 200, 500},
      // Takes nothing: the buffers fill, then nothing moves.
      {"passerelle sourde", url("/sourd"), 16u << 20, 500, true, "aucun progrès depuis 500 ms"},
      {"passerelle sourde, en vol borné", url("/sourd"), 16u << 20, 500, true, "aucun progrès depuis 500 ms", 200, 500},
      // Takes the whole body and does not answer.
      {"sans réponse", url("/sans-reponse"), 1u << 20, 500, true, "aucun progrès depuis 500 ms"},
      // Never gets as far as TLS: the connection is bounded by its progress too.
      {"connexion muette", "https://127.0.0.1:" + port_muet_ + "/", 10, 500, true, "aucun progrès depuis 500 ms",
       60'000},
  };
  for (bool boucle : {false, true}) {
    BoucleHttp fond("essai-progres");
    for (const auto& c : cas) {
      SCOPED_TRACE(std::string(c.nom) + (boucle ? " (boucle)" : ""));
      auto rq = RequeteHttp::envoi("PUT", c.url, c.octets == corps.size() ? corps : std::string(c.octets, 'm'));
      rq.inactivite_max_ms = c.inactivite_ms;
      rq.sans_delai_total = c.sans_total;
      rq.en_vol_max_ms = c.en_vol_ms;
      Resultat<ReponseHttp> r = erreur("(rien)");
      if (boucle) {
        std::promise<Resultat<ReponseHttp>> p;
        client(c.total_ms).executer_async(std::make_shared<const RequeteHttp>(std::move(rq)), fond,
                                   [&](Resultat<ReponseHttp> x) { p.set_value(std::move(x)); });
        auto f = p.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        r = f.get();
      } else {
        r = client(c.total_ms).executer(rq);
      }
      EXPECT_EQ(r.ok() ? "HTTP " + std::to_string(r->statut) + " " + r->corps : r.erreur(), c.attendu);
      if (std::string(c.nom) == "sans réponse") {
        // It ended once the whole body was in, answer awaited.
        EXPECT_EQ(node_->attendre("RECU ", 10'000), std::to_string(1u << 20));
      }
    }
  }
}

TEST_F(Http, DerriereUnRelaisLaReponseEstAttendueLeTempsQuIlPorteLeCorps) {
  // A hop that ends TCP (a proxy, a line accelerator) before a line of
  // 256 KB/s: it takes 512 KiB of the body at once, then carries it at the
  // line's pace, so that the whole body is acknowledged some 2 s before the
  // server holds it. The progress bound, 1 s, is shorter.
  struct Cas {
    const char* nom;
    const char* chemin;
    size_t octets;
    uint32_t plancher;   // bytes a second; 0: no allowance for a hop
    uint32_t en_vol_ms;
    bool repondu;        // else: given up ("aucun progrès depuis …")
  };
  const Cas cas[] = {
      // The pace is seen after the hop's buffer filled: what it took beyond.
      {"corps plus grand que le relais", "/somme", 3u << 19, 8'000, 0, true},
      {"corps plus grand que le relais, en vol borné", "/somme", 3u << 19, 8'000, 2'000, true},
      // All taken in the first second: no pace seen, the slowest assumed.
      {"corps tenu en entier par le relais", "/somme", 450'000, 100'000, 0, true},
      // As before: the body acknowledged, the answer awaited 1 s.
      {"sans compter le relais", "/somme", 3u << 19, 0, 0, false},
      // A server that never answers is still given up, once the hop is
      // thought empty.
      {"serveur muet derrière le relais", "/sans-reponse", 3u << 19, 8'000, 0, false},
  };
  std::string corps(3u << 19, '\0');
  for (size_t i = 0; i < corps.size(); ++i) corps[i] = static_cast<char>((i * 131) ^ (i >> 11));
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    essai::Mandataire relais(port_, 256'000, 1u << 19);
    const std::string octets = corps.substr(0, c.octets);
    auto rq = RequeteHttp::envoi("PUT", "https://127.0.0.1:" + relais.port() + c.chemin, octets);
    rq.inactivite_max_ms = 1'000;
    rq.sans_delai_total = true;
    rq.en_vol_max_ms = c.en_vol_ms;
    rq.debit_plancher_octets_s = c.plancher;
    auto debut = std::chrono::steady_clock::now();
    auto r = client(200).executer(rq);
    auto duree = std::chrono::steady_clock::now() - debut;
    if (c.repondu) {
      ASSERT_TRUE(r.ok()) << r.erreur();
      EXPECT_EQ(r->corps, std::to_string(octets.size()) + " " + sha256_hex(octets));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erreur().rfind("aucun progrès depuis ", 0), 0u) << r.erreur();
    }
    if (std::string(c.chemin) == "/sans-reponse") {
      // Given up after the server held it all, within the bound and what
      // the hop held (512 KiB at 256 KB/s), not at the cap.
      EXPECT_EQ(node_->attendre("RECU ", 60'000), std::to_string(octets.size()));
      EXPECT_LT(duree, std::chrono::seconds(60)) << r.erreur();
    }
  }
}

TEST_F(Http, CorpsPlafonne) {
  struct Cas {
    std::string chemin;
    size_t plafond;
    bool ok;
  } cas[] = {
      {"/gros?n=1000", 1000, true},
      {"/gros?n=1001", 1000, false},
      {"/gros?n=3000000", 1 << 20, false},
      {"/gzip?n=5000000", 1 << 20, false},  // the cap counts decoded bytes
      {"/gzip?n=1000", 1000, true},
  };
  for (const auto& c : cas) {
    auto rq = RequeteHttp::get(url(c.chemin));
    rq.taille_max = c.plafond;
    auto r = client().executer(rq);
    ASSERT_EQ(r.ok(), c.ok) << c.chemin << " " << (r.ok() ? "" : r.erreur());
    if (c.ok) {
      EXPECT_EQ(r->corps, std::string(1000, 'a'));
    } else {
      EXPECT_EQ(r.erreur(), "réponse trop grande (plus de " + std::to_string(c.plafond) + " octets)");
    }
  }
}

TEST_F(Http, CorpsFacultatifLeStatutResteQuandLeCorpsSePerd) {
  struct Cas {
    std::string chemin;
    uint32_t delai_ms;
    long statut;
    bool perdu;  // false: the whole body, 1000 'a'
    bool par_le_delai = false;  // ended by its time-out, else well before it
  } cas[] = {
      {"/gros?n=1000", 20'000, 200, false},
      {"/gros?n=1001&c=409", 20'000, 409, true},  // over the cap
      {"/flot?c=410", 20'000, 410, true},         // over the cap, not read to its end
      {"/gzip?n=5000000", 20'000, 200, true},     // over the cap once decoded
      {"/coupe?c=200", 20'000, 200, true},        // cut while reading
      {"/coupe?c=400", 20'000, 400, true},
      {"/goutte", 800, 200, true, true},          // the time-out fell in the body
  };
  for (const auto& c : cas) {
    auto rq = RequeteHttp::get(url(c.chemin));
    rq.taille_max = 1000;
    rq.corps_facultatif = true;
    auto debut = std::chrono::steady_clock::now();
    auto r = client(c.delai_ms).executer(rq);
    auto duree = std::chrono::steady_clock::now() - debut;
    ASSERT_TRUE(r.ok()) << c.chemin << " " << r.erreur();
    EXPECT_EQ(r->statut, c.statut) << c.chemin;
    EXPECT_EQ(r->corps_perdu, c.perdu) << c.chemin;
    EXPECT_EQ(r->corps, c.perdu ? "" : std::string(1000, 'a')) << c.chemin;
    // curl times the request on its own clock, from a little after ours
    // started, and its timer may fire a hair early by ours (799.99 ms for
    // 800 ms was seen): a body that never ends was cut by the time-out when
    // the request lasted the time-out to the millisecond.
    if (c.par_le_delai) EXPECT_GE(duree, std::chrono::milliseconds(c.delai_ms - 1)) << c.chemin;
    else EXPECT_LT(duree, std::chrono::milliseconds(c.delai_ms)) << c.chemin;
  }

  // Before the status is known, failures stay errors.
  auto rq = RequeteHttp::get(url("/lent"));
  rq.corps_facultatif = true;
  auto muet = client(800).executer(rq);
  ASSERT_FALSE(muet.ok());
  EXPECT_EQ(muet.erreur(), "délai dépassé (800 ms)");
  rq.url = "https://127.0.0.1:" + std::to_string(essai::port_ferme()) + "/";
  auto refus = client().executer(rq);
  ASSERT_FALSE(refus.ok());
  EXPECT_EQ(refus.erreur().rfind("connexion refusée", 0), 0u) << refus.erreur();
  // Without the option, a cut body is an error, never a short success.
  auto coupe = client().executer(RequeteHttp::get(url("/coupe?c=200")));
  EXPECT_FALSE(coupe.ok());
}

TEST_F(Http, EntetesSeulementArreteLeTransfertApresLesEntetes) {
  struct Cas {
    std::string chemin;
    bool suivre;
    long statut;
  } cas[] = {
      {"/flot", true, 200},
      {"/flot?c=503", true, 503},
      {"/vers-flot", true, 200},   // the redirect is followed, then the final headers decide
      {"/vers-flot", false, 302},  // not followed: the redirect is the answer
      {"/statut?c=204", true, 204},
  };
  for (const auto& c : cas) {
    auto rq = RequeteHttp::get(url(c.chemin));
    rq.entetes_seulement = true;
    rq.taille_max = 1000;  // a body read would overflow it at once
    auto debut = std::chrono::steady_clock::now();
    auto r = client(20'000, c.suivre).executer(rq);
    auto duree = std::chrono::steady_clock::now() - debut;
    ASSERT_TRUE(r.ok()) << c.chemin << " " << r.erreur();
    EXPECT_EQ(r->statut, c.statut) << c.chemin;
    EXPECT_TRUE(r->corps.empty()) << c.chemin;
    // Ended by the headers, long before the body or the time-out would.
    EXPECT_LT(duree, std::chrono::seconds(20)) << c.chemin;
  }
  auto r = RequeteHttp::get(url("/flot"));
  r.entetes_seulement = true;
  auto rep = client().executer(r);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->entete("x-essai").value_or(""), "flot");
}

TEST_F(Http, ErreursDeTransportEnClair) {
  auto refus = client().executer(RequeteHttp::get("https://127.0.0.1:" +
                                                  std::to_string(essai::port_ferme()) + "/"));
  ASSERT_FALSE(refus.ok());
  EXPECT_EQ(refus.erreur().rfind("connexion refusée", 0), 0u) << refus.erreur();

  // A reset is named as one, in the middle of an answer as in the TLS
  // handshake (a peer that resets once it has the client's first bytes).
  auto milieu = client().executer(RequeteHttp::get(url("/reinitialise")));
  ASSERT_FALSE(milieu.ok());
  EXPECT_EQ(milieu.erreur().rfind("connexion réinitialisée (", 0), 0u) << milieu.erreur();
  {
    int ecoute = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ASSERT_EQ(bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ecoute, 1), 0);
    ASSERT_EQ(getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l), 0);
    std::thread pair([ecoute] {
      int c = accept(ecoute, nullptr, nullptr);
      char t[512];
      (void)recv(c, t, sizeof t, 0);
      linger sans_attente{1, 0};  // closed with a reset
      setsockopt(c, SOL_SOCKET, SO_LINGER, &sans_attente, sizeof sans_attente);
      close(c);
    });
    auto poignee = client().executer(RequeteHttp::get("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"));
    pair.join();
    close(ecoute);
    ASSERT_FALSE(poignee.ok());
    EXPECT_EQ(poignee.erreur().rfind("connexion réinitialisée (", 0), 0u) << poignee.erreur();
  }

  // The test CA is not in the system store.
  auto systeme = ClientHttp::creer(OptionsHttp{});
  ASSERT_TRUE(systeme.ok());
  auto tls = systeme->executer(RequeteHttp::get(url("/statut?c=200")));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.erreur().rfind("échec TLS : ", 0), 0u) << tls.erreur();

  auto schema = client().executer(RequeteHttp::get("file:///etc/passwd"));
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.erreur(), "adresse refusée : file:///etc/passwd");

  auto rq = RequeteHttp::get(url("/statut?c=200"));
  rq.entetes.emplace_back("X-Injecte", "a\r\nX-Autre: b");
  auto injection = client().executer(rq);
  ASSERT_FALSE(injection.ok());

  auto annulee = RequeteHttp::get(url("/lent"));
  annulee.annulation = std::make_shared<std::atomic<bool>>(true);
  auto a = client().executer(annulee);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.erreur(), "requête annulée");

  OptionsHttp mauvaise_ancre;
  mauvaise_ancre.ancre_pem = "pas un certificat";
  EXPECT_FALSE(ClientHttp::creer(mauvaise_ancre).ok());
  OptionsHttp delai_nul;
  delai_nul.delai_total_ms = 0;
  EXPECT_FALSE(ClientHttp::creer(delai_nul).ok());
}

TEST_F(Http, FormeAsynchroneSurLExecuteurDonne) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Resultat<ReponseHttp>> resultat;
  std::thread::id fil_tache;
  std::vector<std::thread> fils;
  Executeur executeur = [&](std::function<void()> tache) {
    fils.emplace_back([&, tache = std::move(tache)] {
      {
        std::lock_guard<std::mutex> g(m);
        fil_tache = std::this_thread::get_id();
      }
      tache();
    });
  };
  {
    auto c = client();
    c.executer_async(RequeteHttp::get(url("/cible")), executeur, [&](Resultat<ReponseHttp> r) {
      std::lock_guard<std::mutex> g(m);
      resultat.emplace(std::move(r));
      cv.notify_all();
    });
  }  // the client is gone; the task keeps what it needs
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return resultat.has_value(); }));
    ASSERT_TRUE(resultat->ok()) << resultat->erreur();
    EXPECT_EQ((*resultat)->corps, "cible");
    EXPECT_NE(fil_tache, std::this_thread::get_id());
  }
  for (auto& f : fils) f.join();

  // On the worker pool; a stopped pool answers at once.
  Pool pool(1, "essai-http");
  std::promise<Resultat<ReponseHttp>> promesse;
  client().executer_async(RequeteHttp::get(url("/statut?c=204")), pool,
                          [&](Resultat<ReponseHttp> r) { promesse.set_value(std::move(r)); });
  auto futur = promesse.get_future();
  ASSERT_EQ(futur.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = futur.get();
  ASSERT_TRUE(r.ok()) << r.erreur();
  EXPECT_EQ(r->statut, 204);
  ASSERT_TRUE(pool.arreter(std::chrono::seconds(5)));
  std::optional<std::string> refus;
  client().executer_async(RequeteHttp::get(url("/cible")), pool,
                          [&](Resultat<ReponseHttp> r2) { refus = r2.ok() ? "" : r2.erreur(); });
  EXPECT_EQ(refus.value_or("(pas appelé)"), "file de tâches arrêtée");
}

// Outcomes delivered on the loop's thread, waited for by the test.
class Issues {
 public:
  std::function<void(Resultat<ReponseHttp>)> fin(const std::string& nom) {
    return [this, nom](Resultat<ReponseHttp> r) {
      std::lock_guard<std::mutex> g(m_);
      textes_[nom] = r.ok() ? "HTTP " + std::to_string(r->statut) + " " + r->corps : r.erreur();
      fils_[nom] = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  // The outcome of `nom`, or "(rien)" after 10 s.
  std::string attendre(const std::string& nom) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return textes_.count(nom) > 0; })) return "(rien)";
    return textes_[nom];
  }
  bool recu(const std::string& nom) {
    std::lock_guard<std::mutex> g(m_);
    return textes_.count(nom) > 0;
  }
  std::thread::id fil(const std::string& nom) {
    std::lock_guard<std::mutex> g(m_);
    return fils_[nom];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> textes_;
  std::map<std::string, std::thread::id> fils_;
};

TEST_F(Http, BoucleMeneLesRequetesEnsembleSurUnSeulFil) {
  Issues issues;
  std::vector<std::shared_ptr<std::atomic<bool>>> annulations;
  {
    BoucleHttp boucle("essai-boucle");
    // Requests the server never answers hold no thread: the others go on.
    for (int n = 0; n < 6; ++n) {
      auto rq = RequeteHttp::get(url("/lent"));
      rq.annulation = annulations.emplace_back(std::make_shared<std::atomic<bool>>(false));
      client(60'000).executer_async(std::make_shared<const RequeteHttp>(std::move(rq)), boucle,
                                    issues.fin("lent" + std::to_string(n)));
    }
    const std::string binaire("\x00\x01\xff" "fin", 6);
    auto envoi = std::make_shared<const RequeteHttp>(RequeteHttp::envoi("PUT", url("/echo"), binaire, "image/png"));
    client().executer_async(envoi, boucle, issues.fin("echo"));
    client().executer_async(std::make_shared<const RequeteHttp>(RequeteHttp::get(url("/statut?c=503"))), boucle,
                            issues.fin("503"));
    client(300).executer_async(std::make_shared<const RequeteHttp>(RequeteHttp::get(url("/lent"))), boucle,
                               issues.fin("delai"));
    client().executer_async(std::make_shared<const RequeteHttp>(RequeteHttp::get(
                                "https://127.0.0.1:" + std::to_string(essai::port_ferme()) + "/")),
                            boucle, issues.fin("ferme"));
    auto echo = nlohmann::json::parse(issues.attendre("echo").substr(9));
    EXPECT_EQ(echo["methode"], "PUT");
    EXPECT_EQ(echo["corps"], "AAH/Zmlu");
    EXPECT_EQ(issues.attendre("503").substr(0, 8), "HTTP 503");
    EXPECT_EQ(issues.attendre("delai"), "délai dépassé (300 ms)");
    EXPECT_EQ(issues.attendre("ferme").rfind("connexion refusée", 0), 0u) << issues.attendre("ferme");
    EXPECT_NE(issues.fil("echo"), std::this_thread::get_id());
    EXPECT_TRUE(boucle.attendre_au_plus(6, std::chrono::seconds(5)));

    // A cancelled request ends at once; the others still wait.
    annulations[2]->store(true);
    EXPECT_EQ(issues.attendre("lent2"), "requête annulée");
    EXPECT_FALSE(issues.recu("lent0"));
    // The count falls just after the answer is handed over.
    EXPECT_TRUE(boucle.attendre_au_plus(5, std::chrono::seconds(5)));
    EXPECT_EQ(boucle.requetes_en_cours(), 5u);

    // Timers run on the loop's thread in the order they fall due.
    std::promise<std::vector<std::string>> ordre;
    auto vus = std::make_shared<std::vector<std::string>>();
    boucle.differer(std::chrono::milliseconds(30), [&, vus] {
      vus->push_back("30 ms");
      ordre.set_value(*vus);
    });
    boucle.differer(std::chrono::milliseconds(0), [vus] { vus->push_back("0 ms"); });
    auto f = ordre.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<std::string>{"0 ms", "30 ms"}));
  }
  // The loop's end ends what it still ran.
  for (int n : {0, 1, 3, 4, 5}) EXPECT_EQ(issues.attendre("lent" + std::to_string(n)), "requête annulée") << n;
}

TEST(HttpCharset, ParametreDuTypeDeContenu) {
  struct Cas {
    const char* type;
    const char* charset;
  } cas[] = {
      {"text/html", ""},
      {"text/html; charset=UTF-8", "utf-8"},
      {"text/html;CHARSET = \"ISO-8859-1\" ", "iso-8859-1"},
      {"multipart/form-data; boundary=\"a;b\"; charset=latin1", "latin1"},
      {"text/plain; charset=", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(charset_de(c.type), c.charset) << c.type;
  EXPECT_EQ(raison_http(503), "Service Unavailable");
  EXPECT_EQ(raison_http(299), "");
}

}  // namespace
