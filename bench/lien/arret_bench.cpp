// Under a steady stream of rewrites of a 20,000-entry WhatsApp-id index (as
// the shared inbox's receipts make), a connected desk link keeps emitting its
// reports and still reacts to its stop flag within one turn. Prints the time
// from a receipt's publication to its arrival at the test gateway (median,
// max), how many index contents were handed over meanwhile, and the time from
// the stop (bureau_arreter) to the end of the link thread. Run it with a slow
// disk too: LD_PRELOAD=<build>/tests/lien/libfsync_lent.so KALDO_FSYNC_LENT_MS=50.
//   bench_lien_arret [receipts]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lien/banc_lien.h"

using namespace kaldo;
using namespace kaldo::essai;
using Horloge_ = std::chrono::steady_clock;

namespace {

double ms_depuis(Horloge_::time_point a) {
  return std::chrono::duration<double, std::milli>(Horloge_::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 30;
  diagnostic_observer([](std::string_view) {});
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    return 1;
  }
  {
    std::lock_guard v(lien->registre_verrou);
    lien->registre["A"] = Ordre{"M", EtatOrdre::envoye, "wamid.A", std::nullopt, std::nullopt, true, b.unix(),
                                std::nullopt};
  }
  {
    std::lock_guard v(lien->index.verrou);
    for (int i = 0; i < 20'000; ++i)
      lien->index.entrees["wamid." + std::to_string(i)] =
          EntreeIndex{"a" + std::to_string(i), "m" + std::to_string(i), "c" + std::to_string(i), b.unix(), 1};
  }

  // The stream: one receipt level changed, the index saved, again and again.
  std::atomic<bool> fin{false};
  std::atomic<uint64_t> reecritures{0};
  std::thread flot([&] {
    for (uint64_t k = 0; !fin.load(); ++k) {
      std::lock_guard v(lien->index.verrou);
      lien->index.entrees["wamid." + std::to_string(k % 20'000)].ack = 2 + static_cast<int64_t>(k % 2);
      if (!lien->ecriture_permise()) continue;
      index_ecrire(lien->index.entrees, *lien->dossier);
      ++reecritures;
    }
  });
  while (reecritures.load() < 3) std::this_thread::yield();

  std::vector<double> delais;
  int perdus = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Horloge_::now();
    lien->publier(evt::StatutMessage{"wamid.A", i % 2 ? "read" : "delivered"});
    if (p.recu_nomme("message.ack", 10'000).is_null()) ++perdus;
    else delais.push_back(ms_depuis(t0));
  }
  std::sort(delais.begin(), delais.end());

  // The stop raises `arret` first, then waits for the link's writes; the
  // loop's reaction is timed apart.
  auto t0 = Horloge_::now();
  double arreter_ms = 0;
  std::thread arret([&] {
    bureau_arreter(b.app());
    arreter_ms = ms_depuis(t0);
  });
  bool fini = b.fils_finis(10'000);
  double reaction_ms = ms_depuis(t0);
  arret.join();
  fin = true;
  flot.join();

  std::printf("index de 20000 entrées réécrit %llu fois pendant la mesure\n",
              static_cast<unsigned long long>(reecritures.load()));
  std::printf("accusé de lecture publié -> reçu par la passerelle: %zu reçus, %d perdus (> 10 s), médiane %.1f ms, max %.1f ms\n",
              delais.size(), perdus, delais.empty() ? 0.0 : delais[delais.size() / 2],
              delais.empty() ? 0.0 : delais.back());
  std::printf("arrêt: fil du lien fini%s en %.1f ms, bureau_arreter rendu en %.1f ms\n",
              fini ? "" : " (non, > 10 s)", reaction_ms, arreter_ms);
  return fini && perdus == 0 ? 0 : 1;
}
