// Our socket.io client on a slow link, emitting as the desk does: an outbox
// of final order reports, every one not yet acknowledged emitted again at
// each connection (acknowledged ones never again), then one new report every
// 2 s, each asking for an acknowledgement (15 s, kept for a late answer as the
// desk keeps a final report's). A lost connection is dropped and a new client
// built after a back-off, as the desk's loop does.
//   bench_lent <address> <CA file> <reports file> <websocket|polling> <seconds> [initial] [drain s] [interval ms]
// The reports file is the JSON array of rapports.js; the first `initial`
// (1,500 by default) are owed at the start, then one is made every `interval`
// (2,000 ms by default; shorter, they come faster than a slow line carries
// them, and wait in the outbox). After `seconds` no new report is
// made and the run waits up to `drain` s (60 by default) for the outbox to
// empty. One line per connection and loss on standard error, one JSON line
// at the end on standard output.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/socketio/client_socketio.h"

using namespace kaldo;
using Chrono = std::chrono::steady_clock;

namespace {

constexpr uint32_t DELAI_ACCUSE_MS = 15'000;
constexpr auto ATTENTE_OUVERTURE = std::chrono::seconds(20);

const auto debut = Chrono::now();

double secondes() { return std::chrono::duration<double>(Chrono::now() - debut).count(); }

void dire(const std::string& ligne) { std::fprintf(stderr, "%.1fs %s\n", secondes(), ligne.c_str()); }

// A reason as a category: its numbers (delays, codes) blanked out, cut to 90
// bytes on a character's boundary (the summary is JSON).
std::string genre(std::string texte) {
  for (auto& c : texte)
    if (c >= '0' && c <= '9') c = '#';
  size_t n = std::min<size_t>(texte.size(), 90);
  while (n > 0 && n < texte.size() && (static_cast<unsigned char>(texte[n]) & 0xC0) == 0x80) --n;
  return texte.substr(0, n);
}

// What the handlers of one connection attempt tell the loop.
struct Tentative {
  std::atomic<bool> ouverte{false};
  std::atomic<bool> echec{false};
  std::mutex m;
  std::optional<std::string> raison;
  void finir(const std::string& texte) {
    {
      std::lock_guard g(m);
      raison = texte;
    }
    echec = true;
  }
};

// The reports owed and those the server acknowledged.
struct Boite {
  std::mutex m;
  std::vector<bool> acquitte;
  size_t acquittes = 0;
  size_t accuses_doubles = 0;  // an acknowledgement for a report already acknowledged
  size_t produits = 0;

  void accuser(size_t i) {
    std::lock_guard g(m);
    if (acquitte[i]) {
      ++accuses_doubles;
      return;
    }
    acquitte[i] = true;
    ++acquittes;
  }
  std::deque<size_t> dus() {
    std::lock_guard g(m);
    std::deque<size_t> d;
    for (size_t i = 0; i < produits; ++i)
      if (!acquitte[i]) d.push_back(i);
    return d;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage : bench_lent <adresse> <fichier CA> <rapports.json> <websocket|polling> <secondes> "
                 "[initiaux] [vidange s] [intervalle ms]\n";
    return 2;
  }
  std::string adresse = argv[1];
  std::stringstream ca;
  ca << std::ifstream(argv[2]).rdbuf();
  std::stringstream texte;
  texte << std::ifstream(argv[3]).rdbuf();
  auto rapports = nlohmann::json::parse(texte.str(), nullptr, false);
  std::string transport = argv[4];
  auto duree = std::chrono::seconds(std::stoi(argv[5]));
  size_t initiaux = argc > 6 ? std::stoul(argv[6]) : 1500;
  auto vidange = std::chrono::seconds(argc > 7 ? std::stoi(argv[7]) : 60);
  const auto production = std::chrono::milliseconds(std::max(1, argc > 8 ? std::stoi(argv[8]) : 2000));
  if (!rapports.is_array() || rapports.size() < initiaux || (transport != "websocket" && transport != "polling")) {
    std::cerr << "rapports illisibles ou transport inconnu\n";
    return 2;
  }

  Boite boite;
  boite.acquitte.assign(rapports.size(), false);
  boite.produits = initiaux;
  auto t0 = Chrono::now();
  auto fin_production = t0 + duree;
  auto fin_totale = fin_production + vidange;
  auto prochaine = t0 + production;
  // New reports made since the last call (one every `production` until the
  // end of production), in the outbox from then on.
  auto produire = [&]() {
    std::vector<size_t> nouveaux;
    auto maintenant = Chrono::now();
    std::lock_guard g(boite.m);
    while (prochaine <= maintenant && prochaine <= fin_production && boite.produits < rapports.size()) {
      nouveaux.push_back(boite.produits++);
      prochaine += production;
    }
    return nouveaux;
  };
  // Every report made and acknowledged, or the drain over.
  auto fini = [&] {
    auto maintenant = Chrono::now();
    if (maintenant >= fin_totale) return true;
    if (maintenant < fin_production) return false;
    std::lock_guard g(boite.m);
    bool tous_faits = prochaine > fin_production || boite.produits == rapports.size();
    return tous_faits && boite.acquittes == boite.produits;
  };

  std::map<std::string, long> pertes, echecs;
  long connexions = 0, emissions = 0, refus_file = 0;
  uint32_t n = 0;
  std::mt19937_64 alea(42);

  while (!fini()) {
    auto tentative = std::make_shared<Tentative>();
    auto client = ConstructeurSocketIo(adresse)
                      .ancre_pem(ca.str())
                      .authentification({{"appVersion", "0.5.0"}, {"kind", "bureau"}, {"protocol", 3},
                                         {"token", "banc"}})
                      .websocket(transport == "websocket")
                      .sur_connexion([tentative](const Charge&, ClientSocketIo&) { tentative->ouverte = true; })
                      .sur_fermeture([tentative](const Charge& c, ClientSocketIo&) {
                        tentative->finir("fermeture : " + c.premiere().dump());
                      })
                      .sur_erreur([tentative](const Charge& c, ClientSocketIo&) {
                        tentative->finir("erreur : " + c.premiere().dump());
                      })
                      .connecter();
    std::optional<std::string> echec;
    auto debut_connexion = Chrono::now();
    if (!client.ok()) {
      echec = "connexion impossible : " + client.erreur();
    } else {
      while (!tentative->ouverte && !tentative->echec && Chrono::now() - debut_connexion < ATTENTE_OUVERTURE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        produire();
      }
      if (!tentative->ouverte) {
        std::lock_guard g(tentative->m);
        echec = tentative->raison.value_or("délai de connexion dépassé");
        client->deconnecter();
      }
    }
    double duree_connexion = 0;
    if (echec) {
      dire("ÉCHEC " + *echec);
      ++echecs[genre(*echec)];
    } else {
      ++connexions;
      auto a_emettre = boite.dus();
      dire("CONNEXION " + client->transport() + ", " + std::to_string(a_emettre.size()) + " rapports dus");
      auto depuis = Chrono::now();
      std::optional<std::string> perte;
      while (!perte && !fini()) {
        if (tentative->echec) {
          std::lock_guard g(tentative->m);
          perte = tentative->raison.value_or("?");
          break;
        }
        for (size_t i : produire()) a_emettre.push_back(i);
        while (!a_emettre.empty()) {
          if (!client->file_envoi_disponible()) {
            ++refus_file;
            break;
          }
          size_t i = a_emettre.front();
          auto r = client->emettre_avec_accuse(
              "message.ack", rapports[i], DELAI_ACCUSE_MS,
              [&boite, i](const Charge& c) {
                auto v = c.premiere();
                if (v.is_array() && !v.empty()) v = v.front();
                if (v.is_object() && v.value("ok", false) == true) boite.accuser(i);
              },
              Retard::garde);
          if (!r.ok()) {
            perte = "non émis : " + r.erreur();
            break;
          }
          ++emissions;
          a_emettre.pop_front();
        }
        if (!perte) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      duree_connexion = std::chrono::duration<double>(Chrono::now() - depuis).count();
      // The end of the run, told to the server ahead of the goodbye (its
      // answer awaited a while, so that the goodbye is not counted as a loss).
      if (!perte) {
        auto entendu = std::make_shared<std::atomic<bool>>(false);
        auto r = client->emettre_avec_accuse("banc.fin", nullptr, 5'000, [entendu](const Charge&) { *entendu = true; });
        for (auto fin = Chrono::now() + std::chrono::seconds(5); r.ok() && !*entendu && Chrono::now() < fin;)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      client->deconnecter();
      if (!perte) break;  // the end of the run
      dire("PERTE après " + std::to_string(static_cast<int>(duree_connexion)) + " s : " + *perte);
      ++pertes[genre(*perte)];
    }
    // The desk's back-off: doubling from 1 s up to 60 s, a quarter of
    // jitter; a connection that held 10 s starts it over.
    if (duree_connexion >= 10) n = 0;
    uint64_t base = std::min<uint64_t>(1000ull << std::min<uint32_t>(n, 6), 60'000);
    auto attente = std::chrono::milliseconds(base + alea() % (base / 4 + 1));
    n = n == UINT32_MAX ? n : n + 1;
    auto reprise = Chrono::now() + attente;
    while (Chrono::now() < reprise && !fini()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      produire();
    }
  }
  produire();

  auto objet = [](const std::map<std::string, long>& m) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  std::lock_guard g(boite.m);
  nlohmann::json bilan = {{"client", "kaldo C++"},
                          {"transport", transport},
                          {"connexions", connexions},
                          {"pertes", objet(pertes)},
                          {"echecs_connexion", objet(echecs)},
                          {"rapports", boite.produits},
                          {"acquittes", boite.acquittes},
                          {"non_acquittes", boite.produits - boite.acquittes},
                          {"accuses_doubles", boite.accuses_doubles},
                          {"emissions", emissions},
                          {"file_pleine", refus_file},
                          {"duree_s", static_cast<int>(secondes())}};
  std::printf("%s\n", bilan.dump().c_str());
  return 0;
}
