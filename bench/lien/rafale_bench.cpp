// A burst of "message.send" orders from the test gateway into a desk link,
// with a stand-in page that takes every admitted send at once and answers it
// on a "main thread". Prints the time to drain the burst (every order
// reported: sent, failed or refused), how many of each, any order handed to
// the page twice or never reported, and how long each page answer held that main thread in the
// link's work (LienBureau::publier: registry, index, outbox).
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

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  diagnostic_observer([](std::string_view) {});
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    return 1;
  }

  // The stand-in page: every send handed over at once, answered on "the
  // main thread", which is timed.
  std::atomic<bool> fin{false};
  std::vector<double> tenues_ms;
  std::map<std::string, int> envois;
  std::thread principal([&] {
    while (!fin.load()) {
      std::optional<Envoi> e;
      {
        std::lock_guard v(b.moteur->donnees_verrou);
        if (!b.moteur->donnees.file.empty()) {
          e = b.moteur->donnees.file.front();
          b.moteur->donnees.file.pop_front();
        }
      }
      if (!e) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      ++envois[e->id];
      evenement_moteur_publier(*b.moteur, evt::Depart{e->id});  // "wa-moteur"
      auto t0 = Horloge_::now();
      evenement_moteur_publier(*b.moteur, evt::Accuse{e->id, "wamid." + e->id, 1});  // main thread
      tenues_ms.push_back(std::chrono::duration<double, std::milli>(Horloge_::now() - t0).count());
    }
  });

  auto debut = Horloge_::now();
  p.commander({{"rafale", n}});
  std::map<std::string, int> rapports;
  std::map<std::string, int> par_genre;
  while (static_cast<int>(rapports.size()) < n) {
    auto r = p.recu(30'000);
    if (r.nom.empty()) break;
    if (r.nom != "message.ack" && r.nom != "message.refused") continue;
    std::string genre = r.nom == "message.refused" ? "refus " + r.donnee.value("code", std::string())
                                                   : "ack " + r.donnee.value("state", std::string());
    ++par_genre[genre];
    ++rapports[r.donnee.value("attemptId", std::string())];
  }
  double drain_ms = std::chrono::duration<double, std::milli>(Horloge_::now() - debut).count();
  fin = true;
  principal.join();
  b.arreter_tout();

  int doubles = 0, rapports_repetes = 0;
  for (auto& [id, k] : envois) doubles += k > 1;
  for (auto& [id, k] : rapports) rapports_repetes += k > 1;
  std::sort(tenues_ms.begin(), tenues_ms.end());
  auto quantile = [&](double q) {
    return tenues_ms.empty() ? 0.0 : tenues_ms[std::min(tenues_ms.size() - 1, static_cast<size_t>(q * tenues_ms.size()))];
  };
  std::printf("ordres: %d, rapportés: %zu, manquants: %d, envoyés deux fois: %d, rapports répétés: %d\n", n,
              rapports.size(), n - static_cast<int>(rapports.size()), doubles, rapports_repetes);
  for (auto& [g, k] : par_genre) std::printf("  %s: %d\n", g.c_str(), k);
  std::printf("drain: %.0f ms (%.2f ms par ordre)\n", drain_ms, drain_ms / n);
  std::printf("fil principal, réponse de page: %zu mesures, médiane %.2f ms, p99 %.2f ms, max %.2f ms\n",
              tenues_ms.size(), quantile(0.5), quantile(0.99), tenues_ms.empty() ? 0.0 : tenues_ms.back());
  return doubles == 0 && static_cast<int>(rapports.size()) == n ? 0 : 1;
}
