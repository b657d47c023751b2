// The socket.io client against the real npm socket.io server (and a raw
// WebSocket server that misbehaves), over TLS on 127.0.0.1 with a CA made for
// the run. Every wait is bounded.
#include "plateforme/socketio/client_socketio.h"
#include "plateforme/socketio/ecriture_groupee.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "plateforme/socketio/session_moteur.h"
#include "socketio/ligne_lente.h"
#include "socketio/mandataire.h"
#include "socketio/pair_node.h"

using namespace kaldo;
using kaldo::essai::AutoriteTest;
using kaldo::essai::ProcessusNode;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Everything the callbacks saw, in order, with the threads they ran on.
class Journal {
 public:
  void noter(const std::string& quoi, const Charge& c) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (++en_cours_ > 1) chevauchement_ = true;
      entrees_.emplace_back(quoi, c);
      fils_.insert(std::this_thread::get_id());
    }
    cv_.notify_all();
    std::lock_guard<std::mutex> g(m_);
    --en_cours_;
  }
  bool attendre(const std::string& quoi, int n = 1, std::chrono::milliseconds delai = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, delai, [&] { return compter_(quoi) >= n; });
  }
  int compte(const std::string& quoi) {
    std::lock_guard<std::mutex> g(m_);
    return compter_(quoi);
  }
  Charge premier(const std::string& quoi) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [q, c] : entrees_)
      if (q == quoi) return c;
    return {};
  }
  std::string texte(const std::string& quoi) {
    auto v = premier(quoi).premiere();
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  size_t taille() {
    std::lock_guard<std::mutex> g(m_);
    return entrees_.size();
  }
  std::set<std::thread::id> fils() {
    std::lock_guard<std::mutex> g(m_);
    return fils_;
  }
  bool chevauchement() {
    std::lock_guard<std::mutex> g(m_);
    return chevauchement_;
  }

 private:
  int compter_(const std::string& quoi) {
    int n = 0;
    for (auto& e : entrees_) n += e.first == quoi;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Charge>> entrees_;
  std::set<std::thread::id> fils_;
  int en_cours_ = 0;
  bool chevauchement_ = false;
};

struct Serveur {
  explicit Serveur(const json& options = json::object(), const std::string& script = "serveur_sio.js",
                   std::vector<std::string> args = {}) {
    const auto& ca = AutoriteTest::instance();
    std::vector<std::string> tout = {ca.cle_serveur.string(), ca.cert_serveur.string()};
    if (args.empty()) tout.push_back(options.dump());
    tout.insert(tout.end(), args.begin(), args.end());
    node = std::make_unique<ProcessusNode>(std::string(KALDO_PAIRS_NODE) + "/" + script, tout);
    port = node->attendre("PORT ", essai::DEMARRAGE_NODE_MS);
    if (port.empty()) throw std::runtime_error("le serveur de test n'a pas démarré");
  }
  std::string adresse() const { return "https://127.0.0.1:" + port; }
  std::unique_ptr<ProcessusNode> node;
  std::string port;
};

const char* const kEvenements[] = {"echo",  "salut", "binaire", "apres", "tardif-envoye",
                                   "fin",   "gros",  "liberes", "pings"};

ConstructeurSocketIo constructeur(const std::string& adresse, Journal& j, json auth = {{"token", "t1"}}) {
  ConstructeurSocketIo b(adresse);
  b.espace("/")
      .authentification(std::move(auth))
      .ancre_pem(AutoriteTest::instance().ca_pem)
      .delai_ouverture_ms(5000)
      .sur_connexion([&j](const Charge& c, ClientSocketIo&) { j.noter("connexion", c); })
      .sur_fermeture([&j](const Charge& c, ClientSocketIo&) { j.noter("fermeture", c); })
      .sur_erreur([&j](const Charge& c, ClientSocketIo&) { j.noter("erreur", c); });
  for (const char* e : kEvenements)
    b.sur(e, [&j, nom = std::string(e)](const Charge& c, ClientSocketIo&) { j.noter(nom, c); });
  return b;
}

// Polls `condition` until it holds or `delai` has passed; its last value.
template <class F>
bool attendre_que(F condition, std::chrono::milliseconds delai) {
  auto fin = std::chrono::steady_clock::now() + delai;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= fin) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A close from another thread, on a link that no longer moves: it waits for
// the link (two of its checks pass without it ending), then gives up once
// the fake clock has gone past the heartbeat's bound. True when it did both.
bool fermer_sur_lien_immobile(ClientSocketIo& client, HorlogeFactice& h) {
  std::atomic<bool> fini{false};
  std::thread t([&] {
    client.deconnecter();
    fini = true;
  });
  bool attendu = attendre_que([&] { return !client.connecte(); }, 10s);
  const auto borne = client.battement().silence_max;
  const uint64_t c = client.battement().controles;
  attendu = attendu && attendre_que([&] { return client.battement().controles >= c + 2 || fini.load(); }, 10s) &&
            !fini.load();
  for (int i = 0; i < 100 && !fini.load(); ++i) {
    h.avancer_ms(static_cast<uint64_t>(borne.count()));
    attendre_que([&] { return fini.load(); }, 100ms);
  }
  t.join();
  return attendu && fini.load();
}

// Ballast emitted until the send queue stays full: a refusal that the
// transport does not relieve within 500 ms. One event in two asks for an
// acknowledgement (never given). Notes the largest figures the queue showed
// and the first refusal that did not say the queue was full.
struct Remplissage {
  std::vector<int> acceptes;
  int avec_accuse = 0;
  int refus = 0;
  bool bloquee = false;
  FileEnvoi plus_haut;
  std::string mauvais_refus;
};
const size_t kLest = 16 * 1024;

Remplissage remplir(ClientSocketIo& client, int essais_max = 8000) {
  Remplissage r;
  const std::string lest(kLest, 'x');
  for (int i = 0; i < essais_max && !r.bloquee; ++i) {
    json d = {{"i", i}, {"lest", lest}};
    auto e = i % 2 ? client.emettre_avec_accuse("lest", d, 60'000, [](const Charge&) {}) : client.emettre("lest", d);
    auto f = client.file_envoi();
    r.plus_haut.paquets = std::max(r.plus_haut.paquets, f.paquets);
    r.plus_haut.octets = std::max(r.plus_haut.octets, f.octets);
    if (e.ok()) {
      r.acceptes.push_back(i);
      r.avec_accuse += i % 2;
      continue;
    }
    if (e.erreur().rfind("file d'envoi pleine", 0) != 0 && r.mauvais_refus.empty()) r.mauvais_refus = e.erreur();
    ++r.refus;
    r.bloquee = !attendre_que([&] { return client.file_envoi_disponible(); }, 500ms);
  }
  return r;
}

// The events, acknowledgements and handshake a link relies on; run over each
// transport.
void verifier_echanges(Serveur& s, bool polling_seul) {
  Journal j;
  json auth = {{"token", "jeton-é"}, {"protocol", 3}, {"appVersion", "0.5.0"}, {"kind", "bureau"}};
  // "salut" answers from inside the callback: emitting there must work.
  auto b = constructeur(s.adresse(), j, auth);
  b.sur("salut", [&j](const Charge& c, ClientSocketIo& client) {
    j.noter("salut", c);
    EXPECT_TRUE(client.emettre("reponse", {{"depuis", "rappel"}}).ok());
  });
  auto client = b.connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  EXPECT_EQ(client->transport(), polling_seul ? "polling" : "websocket");
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(json::parse(s.node->attendre("AUTH ")), auth);
  EXPECT_EQ(s.node->attendre("TRANSPORT "), polling_seul ? "polling" : "websocket");

  // Client to server and back; the server's event reaches its callback.
  ASSERT_TRUE(client->emettre("echo", {{"n", 1}}).ok());
  ASSERT_TRUE(j.attendre("echo"));
  EXPECT_EQ(j.premier("echo").premiere(), json({{"n", 1}}));

  // Server to client with two arguments; the callback emits its answer.
  ASSERT_TRUE(client->emettre("dis-salut", nullptr).ok());
  ASSERT_TRUE(j.attendre("salut"));
  EXPECT_EQ(j.premier("salut").valeurs, (std::vector<json>{{{"de", "serveur"}}, 2}));
  EXPECT_EQ(s.node->attendre("RECU reponse "), R"([{"depuis":"rappel"}])");

  // An acknowledgement: its first argument is the server's answer.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Charge> accuses;
  std::thread::id fil_accuse;
  ASSERT_TRUE(client->emettre_avec_accuse("echo", "é\u2028", 5000, [&](const Charge& c) {
                                  std::lock_guard<std::mutex> g(m);
                                  accuses.push_back(c);
                                  fil_accuse = std::this_thread::get_id();
                                  cv.notify_all();
                                }).ok());
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return !accuses.empty(); }));
    EXPECT_EQ(accuses[0].premiere(), json({{"ok", true}, {"recu", "é\u2028"}}));
  }

  // Binary packets: their payload reads as null, and what follows still works.
  std::optional<Charge> accuse_binaire;
  ASSERT_TRUE(client->emettre_avec_accuse("binaire", 0, 5000, [&](const Charge& c) {
                                  std::lock_guard<std::mutex> g(m);
                                  accuse_binaire = c;
                                  cv.notify_all();
                                }).ok());
  ASSERT_TRUE(j.attendre("apres"));
  EXPECT_TRUE(j.premier("binaire").binaire);
  EXPECT_TRUE(j.premier("binaire").premiere().is_null());
  EXPECT_EQ(j.premier("apres").premiere(), "ok");
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return accuse_binaire.has_value(); }));
    EXPECT_TRUE(accuse_binaire->premiere().is_null());
  }

  // Callbacks ran one at a time, all on the client's own thread.
  auto fils = j.fils();
  EXPECT_EQ(fils.size(), 1u);
  EXPECT_EQ(fils.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(fils.count(fil_accuse), 1u);
  EXPECT_FALSE(j.chevauchement());

  // Pings are answered: the session outlives several ping intervals.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.node->attendre("PONG ", 5000), "recu") << "pong " << i;
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0);

  // A local disconnect: the server is told; no callback afterwards.
  auto avant = j.taille();
  ASSERT_TRUE(client->deconnecter().ok());
  EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
  EXPECT_FALSE(client->connecte());
  EXPECT_FALSE(client->emettre("echo", 1).ok());
  EXPECT_EQ(j.taille(), avant);
  EXPECT_TRUE(client->deconnecter().ok());  // twice is fine
}

TEST(SocketIo, EchangesSurWebSocket) {
  Serveur s(json{{"pingInterval", 300}, {"pingTimeout", 2000}});
  verifier_echanges(s, false);
}

TEST(SocketIo, RepliSurLongPollingQuandWebSocketEstRefuse) {
  Serveur s(json{{"transports", {"polling"}}, {"pingInterval", 300}, {"pingTimeout", 2000}});
  verifier_echanges(s, true);
}

// Long-polling keeps its connections between requests: the handshake and
// every GET over one, every POST over another, however many polls and
// emissions go by.
TEST(SocketIo, LongPollingGardeSesConnexions) {
  Serveur s(json{{"transports", {"polling"}}, {"pingInterval", 200}, {"pingTimeout", 2000}});
  Journal j;
  auto client = constructeur(s.adresse(), j).websocket(false).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client->emettre("echo", i).ok());
    ASSERT_TRUE(j.attendre("echo", i + 1));
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(s.node->attendre("PONG ", 5000), "recu") << "pong " << i;
  std::promise<json> n;
  ASSERT_TRUE(client->emettre_avec_accuse("connexions", nullptr, 5000, [&](const Charge& c) { n.set_value(c.premiere()); })
                  .ok());
  auto f = n.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 2) << "connexions TLS ouvertes";
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
}

TEST(SocketIo, AccusesHorsDelaiOuOrphelinsNeRappellentJamais) {
  Serveur s;
  Journal j;
  auto client = constructeur(s.adresse(), j).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  std::atomic<int> rappels{0};
  auto compter = [&](const Charge&) { ++rappels; };
  // Never answered; answered after the time-out (the event that follows the
  // late answer on the wire proves it was received and dropped).
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 1, 200, compter).ok());
  ASSERT_TRUE(client->emettre_avec_accuse("accuse-tardif", 600, 200, compter).ok());
  ASSERT_TRUE(j.attendre("tardif-envoye"));
  // Pending at the close: dropped, never called.
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 2, 30'000, compter).ok());
  ASSERT_TRUE(client->emettre("deconnecte-moi", nullptr).ok());
  ASSERT_TRUE(j.attendre("fermeture"));
  EXPECT_EQ(rappels.load(), 0);
  EXPECT_FALSE(client->emettre_avec_accuse("echo", 1, 1000, compter).ok());
}

// A wait kept past its delay counts as run out, and its late answer still
// calls it; one not kept is dropped at its delay. Delays are cut to the
// client's longest.
TEST(SocketIo, AccuseGardeAuDelaDeSonDelaiRecoitLaReponseTardive) {
  Serveur s;
  Journal j;
  auto client = constructeur(s.adresse(), j).delai_accuse_max_ms(50).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  std::mutex m;
  std::vector<json> gardes;
  std::atomic<int> abandonnes{0};
  ASSERT_TRUE(client->emettre_avec_accuse("retenu", 1, 30'000, [&](const Charge& c) {
                        std::lock_guard<std::mutex> g(m);
                        gardes.push_back(c.premiere());
                      }, Retard::garde).ok());
  ASSERT_TRUE(client->emettre_avec_accuse("retenu", 2, 30'000, [&](const Charge&) { ++abandonnes; }).ok());
  EXPECT_EQ(client->accuses_en_attente(), 2u);
  // The server holds both answers: past the 50 ms, one wait is left, run out.
  ASSERT_TRUE(attendre_que([&] { return client->accuses_en_attente() == 1 && client->accuses_en_retard() == 1; }, 10s));
  ASSERT_TRUE(client->emettre("libere", nullptr).ok());
  ASSERT_TRUE(j.attendre("liberes"));  // sent after both answers
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(gardes, std::vector<json>{1});
  }
  EXPECT_EQ(abandonnes.load(), 0);
  EXPECT_EQ(client->accuses_en_attente(), 0u);
  EXPECT_EQ(client->accuses_en_retard(), 0u);
}

TEST(SocketIo, RefusDuServeurAtteintLeRappelDErreur) {
  Serveur s;
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    Journal j;
    auto client = constructeur(s.adresse(), j, {{"token", "refuse"}}).websocket(websocket).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("erreur"));
    EXPECT_EQ(j.texte("erreur"), "invalid token");
    EXPECT_EQ(j.compte("connexion"), 0);
    EXPECT_EQ(j.compte("fermeture"), 0);
    EXPECT_FALSE(client->connecte());
    EXPECT_FALSE(client->emettre("echo", 1).ok());
  }
}

TEST(SocketIo, FermeturesParLeServeurAtteignentLeRappelDeFermeture) {
  Serveur s;
  for (bool websocket : {true, false}) {
    for (const char* ordre : {"deconnecte-moi", "ferme-transport"}) {
      SCOPED_TRACE(std::string(ordre) + (websocket ? " (websocket)" : " (polling)"));
      Journal j;
      auto client = constructeur(s.adresse(), j).websocket(websocket).connecter();
      ASSERT_TRUE(client.ok()) << client.erreur();
      ASSERT_TRUE(j.attendre("connexion"));
      EXPECT_EQ(client->transport(), websocket ? "websocket" : "polling");
      ASSERT_TRUE(client->emettre(ordre, nullptr).ok());
      ASSERT_TRUE(j.attendre("fermeture"));
      EXPECT_EQ(j.compte("erreur"), 0) << j.texte("erreur");
      EXPECT_FALSE(client->connecte());
      EXPECT_FALSE(client->emettre("echo", 1).ok());
    }
  }
}

// The heartbeat's decision as the error callback saw it: the figures the
// client went by, and when it gave the server up.
struct Abandon {
  std::mutex m;
  std::optional<Battement> battement;
  uint64_t quand = 0;  // on the system's monotonic clock, the client's default

  // Installs the error callback that notes it (and the error in `j`).
  ConstructeurSocketIo& suivre(ConstructeurSocketIo& b, Journal& j) {
    return b.sur_erreur([this, &j](const Charge& c, ClientSocketIo& client) {
      {
        std::lock_guard<std::mutex> g(m);
        quand = horloge_systeme()->monotone_ms();
        battement = client.battement();
      }
      j.noter("erreur", c);
    });
  }

  // The server was given up on the bound it announced, never before that
  // much silence.
  void verifier(std::chrono::milliseconds annoncee) {
    std::lock_guard<std::mutex> g(m);
    ASSERT_TRUE(battement.has_value());
    EXPECT_EQ(battement->silence_max, annoncee);
    EXPECT_GE(quand - battement->entendu_ms, static_cast<uint64_t>(battement->silence_max.count()));
  }
};

// A server gone without closing its connection (the whole process stopped:
// its socket stays open, and the kernel keeps it so) is given up once it has
// said nothing for the ping's interval and delay it announced, over either
// transport, whether the client is quiet or keeps emitting reports whose
// acknowledgement waits are kept: nothing the client writes is a sign of the
// server's life.
TEST(SocketIo, ServeurMuetDetecteParLeHeartbeat) {
  struct Cas {
    bool websocket;
    bool rapports;  // a report every 100 ms during the silence
  };
  for (Cas c : {Cas{true, false}, Cas{true, true}, Cas{false, false}, Cas{false, true}}) {
    SCOPED_TRACE(std::string(c.websocket ? "websocket" : "polling") + (c.rapports ? ", rapports" : ", muet"));
    Serveur s(json{{"pingInterval", 1000}, {"pingTimeout", 1000}});
    Journal j;
    Abandon a;
    auto b = constructeur(s.adresse(), j).websocket(c.websocket).delai_ouverture_ms(60'000);  // POSTs held
    auto client = a.suivre(b, j).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    kill(s.node->pid(), SIGSTOP);
    int rapports = 0;
    auto fin = std::chrono::steady_clock::now() + 30s;
    while (!j.attendre("erreur", 1, c.rapports ? 100ms : 30s) && std::chrono::steady_clock::now() < fin) {
      if (c.rapports && client->emettre_avec_accuse("rapport", rapports, 50, [](const Charge&) {}, Retard::garde).ok())
        ++rapports;
    }
    kill(s.node->pid(), SIGCONT);
    ASSERT_EQ(j.compte("erreur"), 1) << rapports << " rapports émis sans abandon";
    EXPECT_EQ(j.texte("erreur").rfind("aucun signe du serveur depuis ", 0), 0u) << j.texte("erreur");
    a.verifier(2000ms);
    if (c.rapports) {
      EXPECT_GE(rapports, 5);
    }
    EXPECT_EQ(j.compte("fermeture"), 0);
    EXPECT_FALSE(client->connecte());
  }
}

// The heartbeat's decision, pinned on a fake clock: never before the bound
// has passed since the last packet read, and at the first check after it
// has. A packet read moves the deadline, counted from that read: the clock
// moves on by a quarter of the bound before any check sees it (the event's
// callback runs on the thread that checks). The client's own writes and the
// answers to its POSTs, made after that, do not move it.
TEST(SocketIo, DecisionDuHeartbeatBorneeDesDeuxCotesSurUneHorlogeFactice) {
  // A ping interval far beyond the test: the server says nothing unless asked.
  Serveur s(json{{"pingInterval", 600'000}, {"pingTimeout", 20'000}});
  const uint64_t S = 620'000;
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    auto h = std::make_shared<HorlogeFactice>();
    Journal j;
    Abandon a;
    auto b = constructeur(s.adresse(), j).websocket(websocket).horloge(h);
    b.sur("echo", [&j, h, S](const Charge& c, ClientSocketIo&) {
      h->avancer_ms(S / 4);
      j.noter("echo", c);
    });
    auto client = a.suivre(b, j).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    const uint64_t debut = h->monotone_ms();
    ASSERT_EQ(client->battement().entendu_ms, debut);
    ASSERT_EQ(client->battement().silence_max, std::chrono::milliseconds(S));
    // Checks made after this call: none decided anything.
    auto deux_controles = [&] {
      uint64_t c = client->battement().controles;
      return attendre_que([&] { return client->battement().controles >= c + 2 || !client->connecte(); }, 10s) &&
             client->connecte();
    };
    // The clock moved on to `debut + t`.
    auto aller = [&](uint64_t t) { h->avancer_ms(debut + t - h->monotone_ms()); };
    // Half-way, the server speaks: the deadline moves to that read.
    aller(S / 2);
    ASSERT_TRUE(client->emettre("echo", 1).ok());
    ASSERT_TRUE(j.attendre("echo"));
    const uint64_t entendu = debut + S / 2;
    EXPECT_EQ(client->battement().entendu_ms, entendu);
    // Our writes, answered POSTs on long-polling, are no sign of life.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->emettre("retenir", i).ok());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.node->attendre("RECU retenir "), "[" + std::to_string(i) + "]");
    aller(S);  // the bound since the first read
    EXPECT_TRUE(deux_controles());
    aller(S / 2 + S - 1);  // one ms short of the bound since the last read
    EXPECT_TRUE(deux_controles()) << j.texte("erreur");
    const uint64_t avant = client->battement().controles;
    h->avancer_ms(1);
    ASSERT_TRUE(j.attendre("erreur")) << "pas de décision au terme";
    EXPECT_EQ(j.texte("erreur"), "aucun signe du serveur depuis " + std::to_string(S) + " ms (limite " +
                                     std::to_string(S) + " ms)");
    std::lock_guard<std::mutex> g(a.m);
    EXPECT_EQ(a.battement->entendu_ms, entendu);
    EXPECT_LE(a.battement->controles, avant + 2) << "décision tardive";
  }
}

// A server whose ping does not come while it keeps talking (its ping waits
// behind its own messages) is busy, not gone: every message read is a sign
// of life. Once silent, it is lost on the heartbeat's bound, counted from
// the last message read.
TEST(SocketIo, UnServeurQuiParleSansPingerResteConnecte) {
  Serveur s({}, "serveur_brut.js", {"bavard"});
  Journal j;
  Abandon a;
  std::atomic<int> q{0};
  auto b = constructeur(s.adresse(), j).sur("q", [&](const Charge&, ClientSocketIo&) { ++q; });
  auto client = a.suivre(b, j).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  // Twice the 2 s the server allows between its pings, one exchange after
  // another.
  auto fin = std::chrono::steady_clock::now() + 4s;
  uint64_t derniere = 0;
  for (int n = 0; std::chrono::steady_clock::now() < fin; ++n) {
    derniere = horloge_systeme()->monotone_ms();
    ASSERT_TRUE(client->emettre("r", n).ok());
    ASSERT_TRUE(attendre_que([&] { return q.load() > n; }, 10s));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(j.compte("erreur"), 0) << j.texte("erreur");
  EXPECT_TRUE(client->connecte());
  ASSERT_TRUE(j.attendre("erreur", 1, 30s));
  a.verifier(2000ms);
  std::lock_guard<std::mutex> g(a.m);
  EXPECT_GE(a.battement->entendu_ms, derniere);  // the answer to the last event
}

// A close toward a frozen server waits for it, within the heartbeat's
// bound: it ends once nothing has moved for that long.
TEST(SocketIo, DeconnexionBorneeFaceAUnServeurFige) {
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    Serveur s;
    auto h = std::make_shared<HorlogeFactice>();
    Journal j;
    auto client = constructeur(s.adresse(), j).websocket(websocket).horloge(h).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    kill(s.node->pid(), SIGSTOP);
    EXPECT_TRUE(fermer_sur_lien_immobile(*client, *h));
    kill(s.node->pid(), SIGCONT);
    EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0);
  }
}

TEST(SocketIo, EchecsDOuvertureRendusParConnecter) {
  Journal j;
  // Nothing listens: both transports fail fast, the text names them.
  auto debut = std::chrono::steady_clock::now();
  auto ferme = constructeur("https://127.0.0.1:" + std::to_string(essai::port_ferme()), j).connecter();
  ASSERT_FALSE(ferme.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - debut, 5s);
  EXPECT_NE(ferme.erreur().find("WebSocket"), std::string::npos) << ferme.erreur();
  EXPECT_NE(ferme.erreur().find("long-polling : connexion refusée"), std::string::npos) << ferme.erreur();

  // A server whose certificate the system store does not know.
  Serveur s;
  auto tls = ConstructeurSocketIo(s.adresse()).delai_ouverture_ms(5000).connecter();
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.erreur().find("TLS"), std::string::npos) << tls.erreur();

  for (const char* adresse : {"http://127.0.0.1:1", "wss://127.0.0.1:1", "https://", "https://u@h", "https://h:99999"}) {
    auto r = ConstructeurSocketIo(adresse).connecter();
    EXPECT_FALSE(r.ok()) << adresse;
  }
  EXPECT_EQ(j.taille(), 0u);
}

TEST(SocketIo, ServeurBrutDechetsIgnores) {
  Serveur s({}, "serveur_brut.js", {"dechets"});
  Journal j;
  auto client = constructeur(s.adresse(), j).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("fin")) << j.texte("erreur") << j.texte("fermeture");
  EXPECT_EQ(j.premier("fin").premiere(), json({{"ok", true}}));
  EXPECT_EQ(j.compte("connexion"), 1);
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
  // Still working after all that.
  ASSERT_TRUE(client->emettre("apres-dechets", 1).ok());
  EXPECT_EQ(s.node->attendre("RECU 42[\"apres-dechets\""), ",1]");
}

TEST(SocketIo, TropGrandEntrantFermeAvecErreurEtMaxPayloadRespecte) {
  {
    Serveur s({}, "serveur_brut.js", {"enorme"});
    Journal j;
    auto client = constructeur(s.adresse(), j).taille_max_entree(64 * 1024).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("erreur"));
    EXPECT_NE(j.texte("erreur").find("trop grand"), std::string::npos) << j.texte("erreur");
    EXPECT_EQ(j.compte("gros"), 0);
    EXPECT_FALSE(client->connecte());
  }
  {
    Serveur s({}, "serveur_brut.js", {"plafond", "100"});
    Journal j;
    auto client = constructeur(s.adresse(), j).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    auto gros = client->emettre("e", std::string(100, 'x'));
    ASSERT_FALSE(gros.ok());
    EXPECT_NE(gros.erreur().find("maxPayload 100"), std::string::npos) << gros.erreur();
    ASSERT_TRUE(client->emettre("e", "petit").ok());
    EXPECT_EQ(s.node->attendre("RECU 42"), R"(["e","petit"])");
    EXPECT_TRUE(client->connecte());
  }
}

TEST(SocketIo, DeconnexionDepuisUnRappelEtAbandonDesPoignees) {
  Serveur s;
  Journal j;
  // Disconnecting from inside a callback neither blocks nor deadlocks.
  auto b = constructeur(s.adresse(), j);
  b.sur("echo", [&j](const Charge& c, ClientSocketIo& client) {
    j.noter("echo", c);
    client.deconnecter();
    j.noter("apres-deconnexion", c);
  });
  auto client = b.connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_TRUE(client->emettre("echo", 1).ok());
  ASSERT_TRUE(j.attendre("apres-deconnexion"));
  EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
  EXPECT_FALSE(client->connecte());

  // Dropping every handle disconnects too.
  {
    Journal j2;
    auto c2 = constructeur(s.adresse(), j2).connecter();
    ASSERT_TRUE(c2.ok()) << c2.erreur();
    ASSERT_TRUE(j2.attendre("connexion"));
  }
  EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
}

// An emission made inside a callback reaches the transport only once that
// callback has returned; a close decided in between (here from the callback
// itself, as a close posted from another thread may run first) writes it
// ahead of DISCONNECT, once, over either transport.
TEST(SocketIo, CeQuiEstEmisAvantUneFermetureDecideePartAvantElle) {
  Serveur s;
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    Journal j;
    auto b = constructeur(s.adresse(), j).websocket(websocket);
    b.sur("salut", [](const Charge&, ClientSocketIo& client) {
      EXPECT_TRUE(client.emettre("reponse", "refus").ok());
      EXPECT_TRUE(client.emettre_avec_accuse("reponse", "issue", 5000, [](const Charge&) {}).ok());
      client.deconnecter();
    });
    auto client = b.connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_TRUE(client->emettre("dis-salut", nullptr).ok());
    std::vector<std::string> vus;
    for (std::string l = s.node->ligne(); !l.empty(); l = s.node->ligne()) {
      if (l.rfind("RECU reponse ", 0) == 0 || l.rfind("DECONNEXION ", 0) == 0) vus.push_back(l);
      if (l.rfind("DECONNEXION ", 0) == 0) break;
    }
    EXPECT_EQ(vus, (std::vector<std::string>{R"(RECU reponse ["refus"])", R"(RECU reponse ["issue"])",
                                             "DECONNEXION client namespace disconnect"}));
    EXPECT_FALSE(client->connecte());
  }
}

// A close we decide loses nothing it was handed: on a narrow line it writes
// what waits while the line carries it (within its bound, on the client's
// clock: here a fake one that stands still), and the server gets every
// emission, then DISCONNECT, and none comes back. When the line stalls, the
// close gives up at its bound: every emission the server had not answered
// (an acknowledgement of its own or of a later one) comes back through
// `non_ecrit`, in order, before `deconnecter` returns; each of the others the
// server gets once the line moves again (some of those that came back may
// reach it too: told twice, never lost).
TEST(SocketIo, UneFermetureDecideeNePerdRienDeCeQuElleAvaitCommence) {
  for (bool calee : {false, true}) {
    SCOPED_TRACE(calee ? "ligne calée" : "ligne lente");
    Serveur s({}, "serveur_brut.js", {"plafond", "4000000"});
    essai::LigneLente ligne(s.port, 6000);
    auto h = std::make_shared<HorlogeFactice>();
    Journal j;
    auto client = constructeur("https://127.0.0.1:" + ligne.port(), j).horloge(h).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_EQ(s.node->attendre("RECU ").substr(0, 2), "40");
    const int emises = 300;  // some 40 KB: several seconds of the line
    auto rendus = std::make_shared<std::vector<int>>();  // on the receiving thread, then read here
    const std::string lest(100, 'x');
    // As the desk tells a refusal: the answer asked for, and ignored.
    for (int i = 0; i < emises; ++i)
      ASSERT_TRUE(client->emettre_accuse_ignore("refus", json{{"i", i}, {"lest", lest}}, [rendus, i] { rendus->push_back(i); }).ok());
    // The line has carried a few of them when the close comes.
    std::vector<int> recus;
    auto lire_recu = [&](const std::string& l) {
      const std::string debut = R"(["refus",{"i":)";
      const auto crochet = l.find('[');
      if (l.rfind("42", 0) != 0 || crochet == std::string::npos || l.compare(crochet, debut.size(), debut) != 0)
        return false;
      recus.push_back(std::stoi(l.substr(crochet + debut.size())));
      return true;
    };
    while (recus.size() < 20) {
      auto l = s.node->attendre("RECU ", 60'000);
      ASSERT_FALSE(l.empty()) << "rien ne passe la ligne";
      lire_recu(l);
    }
    if (calee) {
      ligne.caler(true);
      ASSERT_TRUE(fermer_sur_lien_immobile(*client, *h));
      { auto fin = std::move(*client); }  // the last handle: its socket is closed
      ligne.caler(false);
    } else {
      ASSERT_TRUE(client->deconnecter().ok());
    }
    bool deconnexion = false;
    for (std::string l = s.node->ligne(60'000); l != "FERME"; l = s.node->ligne(60'000)) {
      ASSERT_FALSE(l.empty()) << "le pair n'a pas vu la fin de la connexion";
      if (l.rfind("RECU ", 0) != 0) continue;
      if (lire_recu(l.substr(5))) continue;
      if (l == "RECU 41") deconnexion = true;
    }
    for (size_t k = 0; k < recus.size(); ++k) ASSERT_EQ(recus[k], static_cast<int>(k)) << "reçus dans le désordre";
    std::set<int> vus(recus.begin(), recus.end());
    for (int i : *rendus) vus.insert(i);
    EXPECT_EQ(vus.size(), static_cast<size_t>(emises)) << "émissions perdues";
    if (!calee) {
      EXPECT_TRUE(rendus->empty()) << rendus->size() << " rendues alors que le serveur a tout lu";
      EXPECT_EQ(recus.size(), static_cast<size_t>(emises));
      EXPECT_TRUE(deconnexion);
      continue;
    }
    ASSERT_FALSE(rendus->empty()) << "la ligne calée n'a rien retenu";
    std::vector<int> attendus;
    for (int i = rendus->front(); i < emises; ++i) attendus.push_back(i);
    EXPECT_EQ(*rendus, attendus);
    // Those the server answered before the stall (it read 20 of them, and
    // its answers came back at once) are not told again.
    EXPECT_GT(rendus->front(), 0);
  }
}

// A POST in flight when a close we decide gives up (the peer never reads
// it) is not known to have reached the server: its emission comes back with
// all those behind it.
TEST(SocketIo, UnPostEnVolALaFermetureRevient) {
  Serveur s({}, "serveur_brut.js", {"cale", "4000000"});
  auto h = std::make_shared<HorlogeFactice>();
  Journal j;
  auto client = constructeur(s.adresse(), j).websocket(false).horloge(h).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_FALSE(s.node->attendre("POST ").empty());  // the CONNECT
  const int emises = 8;
  auto rendus = std::make_shared<std::vector<int>>();
  const std::string lest(64 * 1024, 'x');
  for (int i = 0; i < emises; ++i)
    ASSERT_TRUE(client->emettre("lest", json{{"i", i}, {"lest", lest}}, [rendus, i] { rendus->push_back(i); }).ok());
  ASSERT_TRUE(fermer_sur_lien_immobile(*client, *h));
  EXPECT_EQ(*rendus, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// On long-polling the server reads a POST once its whole body is in: the
// pong goes alone in the POST after the one in flight, never joined to the
// backlog that waits (on a slow line, that body's time would be added to the
// 20 s the server gives it).
TEST(SocketIo, EnLongPollingLePongPartSeulDansSonPost) {
  Serveur s({}, "serveur_brut.js", {"cale", "4000000"});
  Journal j;
  auto client = constructeur(s.adresse(), j).websocket(false).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_FALSE(s.node->attendre("POST ").empty());  // the CONNECT
  // Small emissions, many to a POST: the first is held by the peer, the
  // rest wait behind it.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(client->emettre("lest", json{{"i", i}, {"lest", std::string(100, 'x')}}).ok());
  ASSERT_TRUE(attendre_que([&] { return client->file_envoi().paquets < 400; }, 10s));
  const auto avant = client->file_envoi().paquets;
  ASSERT_GT(avant, 10u);
  kill(s.node->pid(), SIGUSR2);
  // The ping is read and its pong queued; then the peer reads.
  ASSERT_TRUE(attendre_que([&] { return client->file_envoi().paquets == avant + 1; }, 10s));
  kill(s.node->pid(), SIGUSR1);
  EXPECT_EQ(s.node->attendre("PONG ", 30'000), "1") << "paquets joints au pong dans son POST";
  EXPECT_TRUE(attendre_que([&] { return client->file_envoi().paquets == 0; }, 30s));
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
}

// A report as the desk tells the gateway one it waits for no answer to: a
// refusal, or a receipt that is not final; `i` its place, `connexion` the
// connection it went on.
std::pair<std::string, json> rapport(int i, int connexion) {
  const std::string id = std::to_string(i);
  if (i % 2)
    return {"message.refused", {{"attemptId", "A" + id}, {"messageId", "M" + id}, {"code", "pas_pret"},
                                {"detail", "WhatsApp n'est pas prêt"}, {"i", i}, {"connexion", connexion}}};
  return {"message.ack",
          {{"attemptId", "A" + id}, {"messageId", "M" + id}, {"state", "DELIVERED"}, {"i", i}, {"connexion", connexion}}};
}

// The reports the server read, by connection, in the order it read them
// (from its lines, read up to a given count on a connection).
struct RapportsLus {
  std::map<int, std::vector<int>> lus;
  bool lire(Serveur& s, int connexion, size_t n) {
    while (lus[connexion].size() < n) {
      auto l = s.node->ligne(60'000);
      if (l.empty()) return false;
      for (const char* debut : {"RECU message.refused ", "RECU message.ack "}) {
        if (l.rfind(debut, 0) != 0) continue;
        auto d = json::parse(l.substr(std::string(debut).size()))[0];
        lus[d["connexion"].get<int>()].push_back(d["i"].get<int>());
      }
    }
    return true;
  }
};

// Emissions numbered from `premier` on, up to `fin`, one after the other:
// what came back is that.
void verifier_suite(const std::vector<int>& v, int premier, int fin, const char* quoi) {
  std::vector<int> attendus;
  for (int i = premier; i < fin; ++i) attendus.push_back(i);
  EXPECT_EQ(v, attendus) << quoi;
}

// Behind a proxy that takes what the client sends (its TCP acknowledges
// bytes the gateway may never read), an emission is known received only on
// the gateway's word: its acknowledgement or a later one's, the answer to
// the POST that carried it, or to our close. The gateway's side goes with
// refusals and receipts in flight (each asks for the answer the gateway
// gives, and ignores it, as the desk does): its connections closed, or
// reset, or frozen while the proxy still takes what comes, then a close we
// decide. Over either transport, every report reaches the gateway at least
// once, in order: on this connection, or handed back and told on the next.
TEST(SocketIo, DerriereUnMandataireSeuleLaParoleDuServeurVautReception) {
  using Coupure = essai::Mandataire::Coupure;
  const std::pair<Coupure, const char*> coupures[] = {
      {Coupure::fermer, "fermée"}, {Coupure::reinitialiser, "réinitialisée"}, {Coupure::figer, "figée"}};
  Serveur s;
  for (bool websocket : {true, false}) {
    for (auto [coupure, nom] : coupures) {
      SCOPED_TRACE(std::string(websocket ? "websocket" : "polling") + ", passerelle " + nom);
      essai::Mandataire mandataire(s.port, 4000);
      auto h = std::make_shared<HorlogeFactice>();
      Journal j;
      auto client = constructeur("https://127.0.0.1:" + mandataire.port(), j).websocket(websocket).horloge(h).connecter();
      ASSERT_TRUE(client.ok()) << client.erreur();
      ASSERT_TRUE(j.attendre("connexion"));
      const int emises = 200;  // some 7 s of the line
      // One of them waits for its answer, as the desk's final receipts do:
      // once that answer is in, the gateway's word covers it and those before.
      const int repere = 20;
      auto repondu = std::make_shared<std::atomic<bool>>(false);
      auto rendus = std::make_shared<std::vector<int>>();  // on the receiving thread, then read here
      for (int i = 0; i < emises; ++i) {
        auto [evenement, charge] = rapport(i, 1);
        if (i == repere) {
          ASSERT_TRUE(client->emettre_avec_accuse(evenement, charge, 60'000, [repondu](const Charge&) { *repondu = true; }).ok());
          continue;
        }
        ASSERT_TRUE(client->emettre_accuse_ignore(evenement, charge, [rendus, i] { rendus->push_back(i); }).ok());
      }
      ASSERT_TRUE(attendre_que([&] { return repondu->load(); }, 60s));
      RapportsLus r;
      ASSERT_TRUE(r.lire(s, 1, 40));
      mandataire.couper(coupure);
      if (coupure == Coupure::figer) {
        ASSERT_TRUE(fermer_sur_lien_immobile(*client, *h));
      } else {
        ASSERT_TRUE(attendre_que([&] { return j.compte("erreur") + j.compte("fermeture") > 0; }, 60s));
        client->deconnecter();
      }
      { auto fin = std::move(*client); }
      ASSERT_FALSE(rendus->empty()) << "rien n'est revenu";
      verifier_suite(*rendus, rendus->front(), emises, "rendus");
      // What the gateway's answer covered does not come back.
      EXPECT_GT(rendus->front(), repere) << "les réponses de la passerelle ne disent rien de ce qu'elle a lu";

      // The next connection tells what came back.
      Journal j2;
      auto suivant = constructeur(s.adresse(), j2).websocket(websocket).connecter();
      ASSERT_TRUE(suivant.ok()) << suivant.erreur();
      ASSERT_TRUE(j2.attendre("connexion"));
      for (int i : *rendus) {
        auto [evenement, charge] = rapport(i, 2);
        ASSERT_TRUE(suivant->emettre_accuse_ignore(evenement, charge).ok());
      }
      ASSERT_TRUE(r.lire(s, 2, rendus->size()));
      suivant->deconnecter();
      const auto& premiere = r.lus[1];
      verifier_suite(premiere, 0, static_cast<int>(premiere.size()), "lus sur la première connexion");
      EXPECT_LE(rendus->front(), static_cast<int>(premiere.size())) << "perdus entre les deux connexions";
      EXPECT_EQ(r.lus[2], *rendus);
    }
  }
}

// A close we decide on a slow line, with a backlog that takes longer to
// drain than the server's heartbeat: over either transport it answers the
// server's pings while it drains, and it ends within its bound, on the
// client's clock: drained, when the clock stands still (the server gets
// everything, then DISCONNECT), or, once the bound has passed, with what the
// server had not read handed back, in order. (The server pings again a
// second after each pong; on WebSocket a pong crosses what is already on the
// line, up to a quarter of the ping's delay: one ping in the drain.)
TEST(SocketIo, UneFermetureDecideeRepondAuxPingsEtFinitDansSaBorne) {
  for (bool websocket : {true, false}) {
    const int pongs_min = websocket ? 1 : 2;
    for (bool borne : {false, true}) {
      SCOPED_TRACE(std::string(websocket ? "websocket" : "polling") + (borne ? ", borne atteinte" : ", vidée"));
      // A ping a second after each pong, 5 s to answer it: 6 s of heartbeat.
      Serveur s(json{{"pingInterval", 1000}, {"pingTimeout", 5000}});
      essai::Mandataire ligne(s.port, 8000, 8 * 1024);
      auto h = std::make_shared<HorlogeFactice>();
      Journal j;
      auto client = constructeur("https://127.0.0.1:" + ligne.port(), j)
                        .websocket(websocket)
                        .horloge(h)
                        .delai_ouverture_ms(2000)  // each POST some 0.5 s of the line
                        .connecter();
      ASSERT_TRUE(client.ok()) << client.erreur();
      ASSERT_TRUE(j.attendre("connexion"));
      const int emises = 600;  // some 9 s of the line
      auto rendus = std::make_shared<std::vector<int>>();
      for (int i = 0; i < emises; ++i) {
        auto [evenement, charge] = rapport(i, 1);
        ASSERT_TRUE(client->emettre_accuse_ignore(evenement, charge, [rendus, i] { rendus->push_back(i); }).ok());
      }
      RapportsLus r;
      ASSERT_TRUE(r.lire(s, 1, 10));
      std::atomic<bool> fini{false};
      std::thread fermeture([&] {
        client->deconnecter();
        fini = true;
      });
      // The server's lines from the close on: its pongs, what it read, and,
      // drained, how the connection ended for it; or, two pongs in, the
      // bound passes once the pings were answered.
      int pongs = 0;
      std::string deconnexion;
      for (std::string l = s.node->ligne(60'000); !l.empty(); l = s.node->ligne(60'000)) {
        if (l == "PONG recu" && ++pongs == pongs_min && borne) {
          h->avancer_ms(sio::FERMETURE_MAX_MS);
          break;
        }
        if (l.rfind("DECONNEXION ", 0) == 0) {
          deconnexion = l.substr(12);
          break;
        }
        for (const char* debut : {"RECU message.refused ", "RECU message.ack "})
          if (l.rfind(debut, 0) == 0) r.lus[1].push_back(json::parse(l.substr(std::string(debut).size()))[0]["i"].get<int>());
      }
      fermeture.join();
      EXPECT_GE(pongs, pongs_min) << "pings laissés sans réponse pendant la fermeture";
      if (!borne) {
        EXPECT_EQ(deconnexion, "client namespace disconnect");
        verifier_suite(r.lus[1], 0, emises, "lus");
        EXPECT_TRUE(rendus->empty()) << rendus->size() << " rendus d'une fermeture vidée";
        continue;
      }
      ASSERT_FALSE(rendus->empty()) << "la borne n'a rien rendu";
      verifier_suite(*rendus, rendus->front(), emises, "rendus");
      // The server read each of the others before it answered.
      ASSERT_TRUE(r.lire(s, 1, static_cast<size_t>(rendus->front()))) << "perdus";
      verifier_suite(r.lus[1], 0, static_cast<int>(r.lus[1].size()), "lus");
    }
  }
}

// What a slow callback shares with the test. Held by shared_ptr so that a
// client that fails to wait cannot write to freed memory.
struct RappelLent {
  std::mutex m;
  std::condition_variable cv;
  bool commence = false, laisser = false, fini = false;
  std::optional<ClientSocketIo> gardee;
};

// Closing from another thread waits for the callback in progress, however
// the client is closed, and no callback has run once the close returns.
TEST(SocketIo, FermetureAttendLeRappelEnCours) {
  Serveur s;
  for (bool par_abandon : {true, false}) {
    SCOPED_TRACE(par_abandon ? "dernière poignée abandonnée" : "deconnecter");
    auto etat = std::make_shared<RappelLent>();
    Journal j;
    auto b = constructeur(s.adresse(), j);
    b.sur("echo", [etat](const Charge&, ClientSocketIo&) {
      std::unique_lock<std::mutex> g(etat->m);
      etat->commence = true;
      etat->cv.notify_all();
      // Released only after the close has returned: a close that waits
      // sees this callback end by its bound, one that does not sees it
      // still running.
      etat->cv.wait_for(g, 300ms, [&] { return etat->laisser; });
      etat->fini = true;
    });
    auto r = b.connecter();
    ASSERT_TRUE(r.ok()) << r.erreur();
    std::optional<ClientSocketIo> client(std::move(*r));
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_TRUE(client->emettre("echo", 1).ok());
    {
      std::unique_lock<std::mutex> g(etat->m);
      ASSERT_TRUE(etat->cv.wait_for(g, 10s, [&] { return etat->commence; }));
    }
    if (par_abandon) client.reset();
    else client->deconnecter();
    {
      std::lock_guard<std::mutex> g(etat->m);
      EXPECT_TRUE(etat->fini);
      etat->laisser = true;
    }
    etat->cv.notify_all();
    EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
  }
}

// A close from the server that comes first is reported as one, even when
// the program meets the closed socket (an emission refused) and closes it
// itself before the close callback has run: `deconnecter` returns once that
// callback has, so a flag it sets is read after `deconnecter`, never lost.
TEST(SocketIo, UneFermetureDuServeurVenueAvantLaNotreEstSignaleeAvantQueDeconnecterRende) {
  Serveur s;
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    auto etat = std::make_shared<RappelLent>();
    std::atomic<bool> fermee{false};
    Journal j;
    auto b = constructeur(s.adresse(), j).websocket(websocket);
    b.sur_fermeture([etat, &fermee](const Charge&, ClientSocketIo&) {
      std::unique_lock<std::mutex> g(etat->m);
      etat->commence = true;
      etat->cv.notify_all();
      // Held until the program has begun its own close.
      etat->cv.wait_for(g, 10s, [&] { return etat->laisser; });
      fermee = true;
    });
    auto client = b.connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_TRUE(client->emettre("deconnecte-moi", nullptr).ok());
    {
      std::unique_lock<std::mutex> g(etat->m);
      ASSERT_TRUE(etat->cv.wait_for(g, 10s, [&] { return etat->commence; }));
    }
    auto refus = client->emettre("echo", 1);
    ASSERT_FALSE(refus.ok());
    EXPECT_EQ(refus.erreur(), "socket fermée");
    EXPECT_FALSE(fermee.load());
    std::thread fermeture([&] { client->deconnecter(); });
    {
      std::lock_guard<std::mutex> g(etat->m);
      etat->laisser = true;
    }
    etat->cv.notify_all();
    fermeture.join();
    EXPECT_TRUE(fermee.load()) << "la fermeture du serveur n'a pas été signalée";
  }
}

// The handle a callback receives is lent; a copy of it owns the client.
TEST(SocketIo, CopieFaiteDansUnRappelGardeLeClient) {
  Serveur s;
  auto etat = std::make_shared<RappelLent>();
  Journal j;
  auto b = constructeur(s.adresse(), j);
  b.sur("salut", [etat, &j](const Charge& c, ClientSocketIo& client) {
    {
      std::lock_guard<std::mutex> g(etat->m);
      etat->gardee = client;
    }
    j.noter("salut", c);
  });
  {
    auto client = b.connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_TRUE(client->emettre("dis-salut", nullptr).ok());
    ASSERT_TRUE(j.attendre("salut"));
  }
  std::optional<ClientSocketIo> gardee;
  {
    std::lock_guard<std::mutex> g(etat->m);
    gardee = std::move(etat->gardee);
    etat->gardee.reset();
  }
  ASSERT_TRUE(gardee.has_value());
  ASSERT_TRUE(gardee->connecte());
  ASSERT_TRUE(gardee->emettre("echo", 7).ok());
  ASSERT_TRUE(j.attendre("echo"));
  gardee.reset();
  EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
}

// A burst leaves whole and in order, even when the client is closed right
// after it: the server sees every event, then the namespace disconnect.
TEST(SocketIo, RafaleCompleteEtDansLOrdreJusquALaFermeture) {
  Serveur s;
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "websocket" : "polling");
    Journal j;
    auto client = constructeur(s.adresse(), j).websocket(websocket).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    const int n = 500;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(client->emettre("ordre", i).ok()) << i;
    client->deconnecter();
    for (int i = 0; i < n; ++i) ASSERT_EQ(s.node->attendre("RECU ordre "), "[" + std::to_string(i) + "]") << i;
    EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
  }
}

// A peer that stops reading (the whole server process is stopped): once the
// send queue holds its bound (in packets, or in bytes) emissions are refused
// and make no acknowledgement wait; the queue never goes over its bound but
// by one packet's bytes. When the peer reads again, it gets exactly what was
// taken, in order, and the queue empties; or the client closes while the
// peer stays frozen (given up on the heartbeat's bound), and the queue is
// emptied.
TEST(SocketIo, FileDEnvoiBorneeFaceAUnPairQuiNeLitPlus) {
  struct Cas {
    bool websocket;
    uint64_t paquets, octets;
    bool reprise;
  };
  for (Cas c : {Cas{true, 8, 64u << 20, true}, Cas{true, 1000, 256 * 1024, false},
                Cas{false, 8, 64u << 20, false}, Cas{false, 1000, 256 * 1024, true}}) {
    SCOPED_TRACE(std::string(c.websocket ? "websocket" : "polling") + ", bornes " + std::to_string(c.paquets) +
                 " paquets / " + std::to_string(c.octets) + " octets" + (c.reprise ? ", reprise" : ", figé"));
    Serveur s;
    auto h = std::make_shared<HorlogeFactice>();
    Journal j;
    auto client = constructeur(s.adresse(), j)
                      .websocket(c.websocket)
                      .horloge(h)
                      .delai_ouverture_ms(20'000)  // the POST held by the frozen peer
                      .file_envoi_max(c.paquets, c.octets)
                      .connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    EXPECT_TRUE(client->file_envoi_disponible());
    kill(s.node->pid(), SIGSTOP);
    auto r = remplir(*client);
    auto f = client->file_envoi();
    bool disponible = client->file_envoi_disponible();
    auto attentes = client->accuses_en_attente();
    if (c.reprise) kill(s.node->pid(), SIGCONT);
    ASSERT_TRUE(r.bloquee) << r.acceptes.size() << " émissions prises sans blocage";
    EXPECT_TRUE(r.mauvais_refus.empty()) << r.mauvais_refus;
    EXPECT_LE(r.plus_haut.paquets, c.paquets);
    EXPECT_LT(r.plus_haut.octets, c.octets + kLest + 64);
    EXPECT_TRUE(f.paquets >= c.paquets || f.octets >= c.octets) << f.paquets << " paquets, " << f.octets << " octets";
    EXPECT_FALSE(disponible);
    EXPECT_EQ(attentes, static_cast<uint64_t>(r.avec_accuse));

    if (c.reprise) {
      for (int i : r.acceptes) ASSERT_EQ(s.node->attendre("LEST "), std::to_string(i));
      EXPECT_TRUE(attendre_que([&] { return client->file_envoi().paquets == 0; }, 5s));
      EXPECT_EQ(client->file_envoi().octets, 0u);
      EXPECT_TRUE(client->file_envoi_disponible());
      ASSERT_TRUE(client->emettre("echo", "encore").ok());
      ASSERT_TRUE(j.attendre("echo"));
      client->deconnecter();
      EXPECT_EQ(s.node->attendre("DECONNEXION "), "client namespace disconnect");
    } else {
      EXPECT_TRUE(fermer_sur_lien_immobile(*client, *h));
      kill(s.node->pid(), SIGCONT);
      EXPECT_EQ(client->file_envoi().paquets, 0u);
      EXPECT_EQ(client->file_envoi().octets, 0u);
      EXPECT_EQ(client->accuses_en_attente(), 0u);
      auto apres = client->emettre("echo", 1);
      ASSERT_FALSE(apres.ok());
      EXPECT_EQ(apres.erreur(), "socket fermée");
    }
    EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
  }
}

// Events "lest" {i, lest} (0, 1, …) emitted to a peer that reads nothing,
// until the kernel's buffers are full and 8 packets stay queued: a queue
// that still drains after a pause was not held by the peer yet. Big
// packets, so that few rounds fill those buffers. The number emitted.
int lester(ClientSocketIo& client) {
  const std::string lest(16 * kLest, 'x');
  int emises = 0;
  for (int essai = 0; essai < 8000; ++essai) {
    if (client.file_envoi().paquets >= 8) {
      std::this_thread::sleep_for(500ms);
      if (client.file_envoi().paquets >= 8) break;
      continue;
    }
    if (!client.emettre("lest", json{{"i", emises}, {"lest", lest}}).ok()) break;
    ++emises;
  }
  return emises;
}

// The most a loopback connection holds on its way, in the kernel: the
// sender's buffer and the receiver's, at the largest their automatic sizing
// may make them.
uint64_t tampons_tcp_max() {
  auto plus_grand = [](const char* chemin) {
    std::ifstream f(chemin);
    uint64_t min = 0, defaut = 0, max = 0;
    f >> min >> defaut >> max;
    if (!f) throw std::runtime_error(std::string("illisible : ") + chemin);
    return max;
  };
  return plus_grand("/proc/sys/net/ipv4/tcp_wmem") + plus_grand("/proc/sys/net/ipv4/tcp_rmem");
}

// A peer that pings without reading our pongs: one pong waits, not one per
// ping, so the queue holds what waited before (plus that pong) while the
// client goes on reading (below half its bound). The peer has read nothing
// since CONNECT, and the client emitted more than the kernel and the grouped
// writer can take from it: however fast the machine writes, some emissions
// are still waiting when the pings come, so the pongs cannot leave either.
TEST(SocketIo, PairSourdQuiPingeNeFaitAttendreQuUnPong) {
  const uint64_t taille = 512 * 1024;
  // What may have left the queue: the kernel's buffers, the grouped writer's
  // two (in flight and waiting behind it), and some slack (what the peer's
  // own buffers took before it stopped, frames split across these).
  const uint64_t partis_max = (tampons_tcp_max() + 2 * sio::kEcritureAttenteMax) / taille + 3;
  const uint64_t emises = partis_max + 8;
  Serveur s({}, "serveur_brut.js", {"sourd", std::to_string(2 * taille)});
  auto h = std::make_shared<HorlogeFactice>();
  Journal j;
  auto client =
      constructeur(s.adresse(), j).horloge(h).file_envoi_max(4 * emises, 4 * emises * (taille + 64)).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  const std::string lest(taille, 'x');
  for (uint64_t i = 0; i < emises; ++i) ASSERT_TRUE(client->emettre("lest", json{{"i", i}, {"lest", lest}}).ok()) << i;
  const auto avant = client->file_envoi().paquets;
  kill(s.node->pid(), SIGUSR2);
  ASSERT_TRUE(j.attendre("pings", 1, 120s));  // after the 5000 pings, read and answered
  EXPECT_EQ(j.premier("pings").premiere(), 5000);
  auto f = client->file_envoi();
  EXPECT_GE(f.paquets, emises - partis_max);
  EXPECT_LE(f.paquets, avant + 1);
  EXPECT_TRUE(client->connecte());
  EXPECT_TRUE(fermer_sur_lien_immobile(*client, *h));
}

// The pong goes ahead of the emissions still waiting, never ahead of the
// one being written: a peer that reads nothing until a queue has built up,
// then pings and reads again, gets every emission whole and in order, and
// the pong before those that were queued behind the one in flight.
TEST(SocketIo, LePongPasseDevantLesEmissionsEnAttente) {
  Serveur s({}, "serveur_brut.js", {"retenu"});
  Journal j;
  auto client = constructeur(s.adresse(), j).file_envoi_max(40, 64u << 20).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_EQ(s.node->attendre("RECU ").substr(0, 2), "40");
  const int emises = lester(*client);
  const auto avant = client->file_envoi().paquets;
  ASSERT_GE(avant, 8u);
  ASSERT_LT(avant, 20u);  // below half the bound: the client still reads
  kill(s.node->pid(), SIGUSR2);
  // The ping is read and its pong queued; then the peer reads.
  ASSERT_TRUE(attendre_que([&] { return client->file_envoi().paquets == avant + 1; }, 10s));
  kill(s.node->pid(), SIGUSR1);
  int suivante = 0, apres_pong = -1;
  while (suivante < emises) {
    auto recu = s.node->attendre("RECU ");
    ASSERT_FALSE(recu.empty()) << "lest " << suivante << " jamais reçu";
    if (recu == "3") {
      ASSERT_EQ(apres_pong, -1) << "deux pongs";
      apres_pong = 0;
      continue;
    }
    ASSERT_EQ(recu.rfind(R"(42["lest",{"i":)" + std::to_string(suivante) + ",", 0), 0u) << recu.substr(0, 40);
    ++suivante;
    if (apres_pong >= 0) ++apres_pong;
  }
  if (apres_pong == -1) {
    ASSERT_EQ(s.node->attendre("RECU "), "3");
    apres_pong = 0;
  }
  // Queued when the ping came: the one in flight, then `avant - 1` waiting.
  EXPECT_GE(apres_pong, static_cast<int>(avant) - 1);
  EXPECT_TRUE(attendre_que([&] { return client->file_envoi().paquets == 0; }, 10s));
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
  client->deconnecter();
}

// What goes ahead of a pong is bounded by what the link carries, not by the
// backlog: with 4 MiB queued toward a peer that holds its reading, the
// ping's answer leaves behind the one frame that was on its way, and every
// frame still follows in order once the peer reads.
TEST(SocketIo, LePongNAttendPasLArriereQuiPeseSurLeLien) {
  Serveur s({}, "serveur_brut.js", {"retenu"});
  Journal j;
  auto client = constructeur(s.adresse(), j).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_EQ(s.node->attendre("RECU ").substr(0, 2), "40");
  const std::string lest(256 * 1024, 'x');
  const int emises = 16;
  for (int i = 0; i < emises; ++i) ASSERT_TRUE(client->emettre("lest", json{{"i", i}, {"lest", lest}}).ok());
  // The writer has taken what it will while the peer holds its reading.
  ASSERT_TRUE(attendre_que([&] { return client->file_envoi().paquets < emises; }, 10s));
  const auto avant = client->file_envoi().paquets;
  kill(s.node->pid(), SIGUSR2);
  // The ping is read and its pong queued; then the peer reads.
  ASSERT_TRUE(attendre_que([&] { return client->file_envoi().paquets == avant + 1; }, 10s));
  kill(s.node->pid(), SIGUSR1);
  int suivante = 0, avant_pong = -1;
  while (suivante < emises) {
    auto recu = s.node->attendre("RECU ");
    ASSERT_FALSE(recu.empty()) << "lest " << suivante << " jamais reçu";
    if (recu == "3") {
      ASSERT_EQ(avant_pong, -1) << "deux pongs";
      avant_pong = suivante;
      continue;
    }
    ASSERT_EQ(recu.rfind(R"(42["lest",{"i":)" + std::to_string(suivante) + ",", 0), 0u) << recu.substr(0, 40);
    ++suivante;
  }
  EXPECT_LE(avant_pong, 1) << "le pong est parti derrière " << avant_pong << " trames de 256 Kio";
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
}

// On a narrow line, what goes ahead of a pong is what the line carries in a
// fraction of the server's ping delay, its pace taken from what the peer
// acknowledged (the kernel takes hundreds of KiB at once, whatever the
// line); and the peer's close is seen when it comes, not once the backlog
// queued before it has crawled out. So too when the backlog fills more than
// half the send queue, where the program's events wait: the ping and the
// close are still read. Down to 16 kbit/s, where the line's own buffers
// weigh seconds: the pong still comes well within the server's ping delay.
TEST(SocketIo, SurUneLigneLenteNiLePongNiLaFermetureNAttendentLArriere) {
  const double delai_ping_s = 20;  // what the peer announces
  const int emises = 3000;         // some 100 s of the line's pace, or more
  struct Cas {
    const char* nom;
    uint64_t file_paquets;
    double debit;       // bytes a second through the line
    double part_delai;  // of the ping's delay, the most the line may take to carry what goes ahead of the pong
  };
  for (Cas c : {Cas{"file au quart", 4 * emises, 12000, 3.0 / 8}, Cas{"file plus qu'à moitié", emises + emises / 2, 12000, 3.0 / 8},
                Cas{"16 kbit/s", 4 * emises, 2000, 7.0 / 8}}) {
    SCOPED_TRACE(c.nom);
    const double debit = c.debit;
    Serveur s({}, "serveur_brut.js", {"jauge"});
    essai::LigneLente ligne(s.port, debit);
    Journal j;
    std::atomic<uint64_t> montes_a_la_fermeture{0};
    auto client = constructeur("https://127.0.0.1:" + ligne.port(), j)
                      .file_envoi_max(c.file_paquets, 64u << 20)
                      .sur_fermeture([&](const Charge& ch, ClientSocketIo&) {
                        montes_a_la_fermeture = ligne.montes();
                        j.noter("fermeture", ch);
                      })
                      .connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    const std::string lest(400, 'x');
    for (int i = 0; i < emises; ++i) ASSERT_TRUE(client->emettre("lest", json{{"i", i}, {"lest", lest}}).ok()) << i;
    // A few seconds of the line's pace, for the client to have measured it.
    ASSERT_TRUE(attendre_que([&] { return ligne.montes() >= 6 * debit; }, 120s));
    kill(s.node->pid(), SIGUSR2);
    auto pong = s.node->attendre("PONG ", 300'000);
    ASSERT_FALSE(pong.empty()) << "pas de pong";
    const uint64_t montes_au_pong = ligne.montes();
    // What the line carries in a quarter of the ping's delay, and half as
    // much again for its own buffers and the measure's error; at 16 kbit/s,
    // where those buffers alone weigh some 6 s, within the ping's delay with
    // time left for the pong's own way.
    EXPECT_LE(std::stoull(pong), debit * delai_ping_s * c.part_delai) << "octets passés devant le pong";
    // The peer closed once it had the pong; the backlog still waits.
    ASSERT_TRUE(j.attendre("fermeture", 1, 120s)) << j.texte("erreur");
    EXPECT_EQ(j.texte("fermeture"), "WebSocket fermée par le serveur (code 1000)");
    // (Read after the pong, the count may already include the close.)
    EXPECT_LE(static_cast<double>(montes_a_la_fermeture.load()), static_cast<double>(montes_au_pong) + 2 * debit)
        << "fermeture vue derrière l'arriéré";
    EXPECT_EQ(j.compte("erreur"), 0) << j.texte("erreur");
  }
}

// A long-polling POST is bounded by its progress, not its length, and
// only by the heartbeat's bound: one that a slow peer reads for longer than
// the opening's bound goes through; one that stalls for 30 s (three times
// the opening's bound, within the heartbeat's) goes through once the line
// moves again, and the session stays.
TEST(SocketIo, UnPostLongPollingEstBorneParSonProgres) {
  for (const char* mode : {"lent", "cale"}) {
    SCOPED_TRACE(mode);
    const bool cale = std::string(mode) == "cale";
    Serveur s({}, "serveur_brut.js", {mode, "4000000"});
    Journal j;
    auto client = constructeur(s.adresse(), j).websocket(false).delai_ouverture_ms(cale ? 10'000 : 1500).connecter();
    ASSERT_TRUE(client.ok()) << client.erreur();
    ASSERT_TRUE(j.attendre("connexion"));
    ASSERT_FALSE(s.node->attendre("POST ").empty());  // the CONNECT
    // About 3.5 s of reading at the slow peer's pace: more than twice the bound.
    const std::string lest(2'000'000, 'x');
    ASSERT_TRUE(client->emettre("lest", lest).ok());
    if (cale) {
      ASSERT_FALSE(j.attendre("erreur", 1, 30s)) << j.texte("erreur");
      kill(s.node->pid(), SIGUSR1);  // the peer reads again
    }
    auto recu = s.node->attendre("POST ", 60'000);
    ASSERT_FALSE(recu.empty()) << j.texte("erreur");
    EXPECT_GT(std::stoul(recu), lest.size());
    // The answer came: the next emission goes in a POST of its own.
    ASSERT_TRUE(client->emettre("apres", 1).ok());
    EXPECT_EQ(s.node->attendre("POST ", 60'000), std::to_string(std::string(R"(42["apres",1])").size()));
    EXPECT_EQ(j.compte("erreur"), 0) << j.texte("erreur");
    EXPECT_TRUE(client->connecte());
  }
}

// A peer that floods events without reading our answers: the events stop
// reaching the program once half the send queue waits, so no answer is ever
// refused for a full queue; once the peer reads again, every event is read
// and answered, in order, on the same connection.
TEST(SocketIo, UnPairQuiInondeSansLireEstRalentiSansRefus) {
  Serveur s({}, "serveur_brut.js", {"inonde"});
  Journal j;
  std::atomic<int> lus{0}, refuses{0};
  const std::string reponse(64 * 1024, 'r');  // big enough to fill the kernel's buffers soon
  auto client = constructeur(s.adresse(), j)
                    .file_envoi_max(20, 64u << 20)
                    .sur("q", [&](const Charge& c, ClientSocketIo& sock) {
                      ++lus;
                      if (!sock.emettre("r", {c.premiere(), reponse}).ok()) ++refuses;
                    })
                    .connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  ASSERT_EQ(s.node->attendre("PRET "), "1");
  kill(s.node->pid(), SIGUSR2);
  // The reading stops: the count settles well below the 2000 sent.
  int avant = -1;
  for (int i = 0; i < 100 && lus.load() != avant; ++i) {
    avant = lus.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(lus.load(), 2000);
  EXPECT_EQ(refuses.load(), 0);
  EXPECT_LE(client->file_envoi().paquets, 20u);
  kill(s.node->pid(), SIGUSR1);
  std::string derniere;
  for (int n = 0; n < 2000; ++n) {
    derniere = s.node->attendre("R ", 30'000);
    if (derniere.empty()) break;
    ASSERT_EQ(derniere, std::to_string(n));
  }
  EXPECT_EQ(derniere, "1999");
  EXPECT_EQ(lus.load(), 2000);
  EXPECT_EQ(refuses.load(), 0);
  EXPECT_TRUE(client->connecte());
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0) << j.texte("erreur");
}

// Acknowledgements withheld for more emissions than the bound of waits: the
// waits never exceed it; the oldest give way, released at once and never
// called, even when their answer comes later; the newest still get their
// own answer. An emission whose answer is ignored gives the server its
// acknowledgement function all the same, and takes no wait nor pushes one out.
TEST(SocketIo, AccusesAuDelaDeLaBorneLesPlusAnciensCedent) {
  Serveur s;
  Journal j;
  auto client = constructeur(s.adresse(), j).accuses_max(5).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  auto jeton = std::make_shared<int>(0);  // held by every waiting callback
  std::mutex m;
  std::map<int, json> recus;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(client->emettre_avec_accuse("retenu", i, 30'000, [&m, &recus, jeton, i](const Charge& c) {
                        std::lock_guard<std::mutex> g(m);
                        recus[i] = c.premiere();
                      }).ok());
    ASSERT_TRUE(client->emettre_accuse_ignore("retenu", 100 + i).ok());
    EXPECT_EQ(client->accuses_en_attente(), static_cast<uint64_t>(std::min(i + 1, 5))) << i;
  }
  EXPECT_EQ(jeton.use_count(), 1 + 5);
  ASSERT_TRUE(client->emettre("libere", nullptr).ok());
  ASSERT_TRUE(j.attendre("liberes"));  // sent after the 24 answers
  EXPECT_EQ(j.premier("liberes").premiere(), 24);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(recus, (std::map<int, json>{{7, 7}, {8, 8}, {9, 9}, {10, 10}, {11, 11}}));
  }
  EXPECT_EQ(client->accuses_en_attente(), 0u);
  EXPECT_EQ(jeton.use_count(), 1);
  EXPECT_EQ(j.compte("erreur") + j.compte("fermeture"), 0);
}

// One timer serves waits of different delays: each is released at its own
// deadline, whatever the order they were made in, and an answered one still
// gets its callback meanwhile.
TEST(SocketIo, AccusesDeDelaisMelesExpirentChacunASonEcheance) {
  Serveur s;
  Journal j;
  auto client = constructeur(s.adresse(), j).connecter();
  ASSERT_TRUE(client.ok()) << client.erreur();
  ASSERT_TRUE(j.attendre("connexion"));
  std::atomic<int> retenus_rappeles{0};
  auto compter = [&](const Charge&) { ++retenus_rappeles; };
  auto attentes = [&] { return client->accuses_en_attente(); };
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 1, 30'000, compter).ok());
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 2, 100, compter).ok());
  EXPECT_EQ(attentes(), 2u);
  EXPECT_TRUE(attendre_que([&] { return attentes() == 1; }, 5s));  // made last, expired first
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 3, 300, compter).ok());
  ASSERT_TRUE(client->emettre_avec_accuse("retenir", 4, 50, compter).ok());
  EXPECT_TRUE(attendre_que([&] { return attentes() == 2; }, 5s));  // the nearer one, made after
  EXPECT_TRUE(attendre_que([&] { return attentes() == 1; }, 5s));
  std::atomic<bool> repondu{false};
  ASSERT_TRUE(client->emettre_avec_accuse("echo", 5, 5000, [&](const Charge&) { repondu = true; }).ok());
  EXPECT_TRUE(attendre_que([&] { return repondu.load(); }, 10s));
  EXPECT_EQ(attentes(), 1u);  // the 30 s one, still waiting
  client->deconnecter();
  EXPECT_EQ(attentes(), 0u);
  EXPECT_EQ(retenus_rappeles.load(), 0);
}

}  // namespace

