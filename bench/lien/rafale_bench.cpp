// A burst of "message.send" orders from the test gateway into a desk link,
// through the real sender loop (a thread stepping it every millisecond, no
// pause between sends) and a stand-in page on the simulated shell's main
// thread, which answers every send script as sent; the gateway sends again
// the orders refused (the engine queue holds 20 sends). Prints the
// time to drain the burst (every order reported sent), how many reports of
// each, any order handed to the page twice or never reported, the time from
// each order's arrival (its admission into the engine) to its send script
// reaching the page, and how long each of the main thread's turns held it
// (the posted script, then the page's answer through LienBureau::publier:
// registry, index, outbox).
//   bench_lien_rafale [orders]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lien/banc_lien.h"

using namespace kaldo;
using namespace kaldo::essai;
using Horloge_ = std::chrono::steady_clock;

namespace {

double ms_entre(Horloge_::time_point a, Horloge_::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Quantiles {
  std::vector<double> v;
  double q(double x) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(x * v.size()))];
  }
  double max() { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }
};


}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  diagnostic_observer([](std::string_view) {});
  PasserelleNode p;
  Reglages reglages;  // no pause between sends, no cap
  reglages.delai_min_s = 0;
  reglages.delai_max_s = 0;
  reglages.plafond_heure = 1'000'000;
  reglages.plafond_jour = 1'000'000;
  BancLien b(reglages);
  if (!vue_whatsapp_poser(b.coquille, b.app())) return 1;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    return 1;
  }

  std::atomic<bool> fin{false};
  // The orders' arrivals: the first time the engine queue (at most 20
  // sends) is seen holding them.
  std::map<std::string, Horloge_::time_point> arrivees;
  std::mutex arrivees_verrou;
  std::thread temoin([&] {
    std::vector<std::string> ids;
    while (!fin.load()) {
      ids.clear();
      {
        std::lock_guard v(b.moteur->donnees_verrou);
        for (const auto& e : b.moteur->donnees.file) ids.push_back(e.id);
      }
      auto maintenant = Horloge_::now();
      {
        std::lock_guard g(arrivees_verrou);
        for (auto& id : ids) arrivees.emplace(std::move(id), maintenant);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // "wa-moteur", without its 500 ms period.
  std::thread moteur([&] {
    while (!fin.load()) {
      moteur_pas(b.app(), *b.moteur);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::map<std::string, int> envois;
  Quantiles tenues, delais;
  auto debut = Horloge_::now();
  p.commander({{"rafale", n}});
  // The main thread: the posted work (the scripts), then the page's answers.
  std::thread rapports_lus;
  std::map<std::string, int> rapports;
  std::map<std::string, int> par_genre;
  std::atomic<bool> draine{false};
  // The gateway sends again, every 20 ms, the orders refused (mostly because
  // the engine queue was full), until each has its final report.
  rapports_lus = std::thread([&] {
    std::vector<std::string> a_relancer;
    auto relance = Horloge_::now();
    size_t finals = 0;
    while (static_cast<int>(finals) < n) {
      auto r = p.recu(30'000);
      if (r.nom.empty()) break;
      if (r.nom == "message.refused" || r.nom == "message.ack") {
        std::string id = r.donnee.value("attemptId", std::string());
        std::string genre = r.nom == "message.refused" ? "refus " + r.donnee.value("code", std::string())
                                                       : "ack " + r.donnee.value("state", std::string());
        ++par_genre[genre];
        if (r.nom == "message.ack" && ++rapports[id] == 1) ++finals;
        if (r.nom == "message.refused") a_relancer.push_back(id);
      }
      if (!a_relancer.empty() && ms_entre(relance, Horloge_::now()) >= 20) {
        for (const auto& id : a_relancer)
          p.envoyer({{"emettre", "message.send"},
                     {"donnee", {{"attemptId", id}, {"phoneNumber", "0612345678"}, {"content", "Rafale " + id}}}});
        a_relancer.clear();
        relance = Horloge_::now();
      }
    }
    draine = true;
  });
  size_t vus = 0;
  while (!draine.load()) {
    auto t0 = Horloge_::now();
    b.coquille.executer_postes();
    auto vue = b.coquille.vue("whatsapp");
    std::vector<std::string> scripts = vue ? vue->evalues : std::vector<std::string>{};
    bool travail = vus < scripts.size();
    for (; vus < scripts.size(); ++vus) {
      std::string id = id_du_script_envoi(scripts[vus]);
      if (id.empty()) continue;
      ++envois[id];
      {
        std::lock_guard g(arrivees_verrou);
        if (auto i = arrivees.find(id); i != arrivees.end()) delais.v.push_back(ms_entre(i->second, t0));
      }
      wa_evenement_traiter(*b.moteur, web::Accuse{id, "wamid." + id, 1});
    }
    // The page's heartbeat: the link loop's waits move the fake clock.
    wa_evenement_traiter(*b.moteur, web::Battement{EtatWa::pret});
    if (travail) tenues.v.push_back(ms_entre(t0, Horloge_::now()));
    else std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double drain_ms = ms_entre(debut, Horloge_::now());
  rapports_lus.join();
  fin = true;
  moteur.join();
  temoin.join();
  b.arreter_tout();

  int doubles = 0, rapports_repetes = 0;
  for (auto& [id, k] : envois) doubles += k > 1;
  for (auto& [id, k] : rapports) rapports_repetes += k > 1;
  std::printf("ordres: %d, rapportés SENT: %zu, manquants: %d, envoyés deux fois: %d, rapports répétés: %d\n", n,
              rapports.size(), n - static_cast<int>(rapports.size()), doubles, rapports_repetes);
  for (auto& [g, k] : par_genre) std::printf("  %s: %d\n", g.c_str(), k);
  std::printf("drain: %.0f ms (%.2f ms par ordre)\n", drain_ms, drain_ms / n);
  std::printf("arrivée -> script d'envoi: %zu mesures, médiane %.1f ms, p99 %.1f ms, max %.1f ms\n",
              delais.v.size(), delais.q(0.5), delais.q(0.99), delais.max());
  std::printf("fil principal, un tour (script puis réponse de page): %zu mesures, médiane %.2f ms, p99 %.2f ms, max %.2f ms\n",
              tenues.v.size(), tenues.q(0.5), tenues.q(0.99), tenues.max());
  return doubles == 0 && static_cast<int>(rapports.size()) == n ? 0 : 1;
}
