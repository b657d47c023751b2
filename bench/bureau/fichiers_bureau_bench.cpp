// The desk files at their largest: the index (20,000 entries), the registry
// (500 orders) and the outbox (500 reports), and the index pruning on 20,001
// entries. "Ecrire" is what the caller's thread spends with its lock held
// (serialising and handing over to the writer thread); "Disque" is the
// atomic write itself, which the writer thread does. The files go to a fresh
// folder under $KALDO_BENCH_DOSSIER (default: the current folder), which
// should sit on the disk that holds the user's data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "bureau/fichiers_bureau.h"
#include "bureau/index_wa.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"
#include "plateforme/fichiers.h"

namespace kaldo {
namespace {

constexpr int64_t T = 1'700'000'000;

struct DossierBench {
  DossierBench() {
    const char* base = std::getenv("KALDO_BENCH_DOSSIER");
    chemin = std::filesystem::path(base ? base : ".") / ("kaldo-bench-bureau-" + std::to_string(::getpid()));
    std::filesystem::create_directories(chemin);
  }
  ~DossierBench() {
    fichiers_bureau_attendre();
    std::error_code e;
    std::filesystem::remove_all(chemin, e);
  }
  std::filesystem::path chemin;
};

const std::filesystem::path& dossier_bench() {
  static DossierBench d;
  return d.chemin;
}

// Ids and texts of the sizes WhatsApp and the gateway use.
IndexWa index_plein(size_t n) {
  IndexWa index;
  for (size_t i = 0; i < n; ++i)
    index["true_336" + std::to_string(10'000'000 + i) + "@c.us_3EB0" + std::to_string(1'000'000'000'000 + i * 7)] = {
        "att-5f0c2d8e-" + std::to_string(i), "msg-" + std::to_string(900'000 + i), "cmid-" + std::to_string(i),
        T - static_cast<int64_t>(i % 86'400), static_cast<int64_t>(1 + i % 3)};
  return index;
}

Registre registre_plein() {
  Registre r;
  for (int i = 0; i < 500; ++i)
    r["att-5f0c2d8e-" + std::to_string(i)] = {"msg-" + std::to_string(i), EtatOrdre::envoye,
                                             "true_33612345678@c.us_3EB0" + std::to_string(i), std::nullopt,
                                             std::nullopt, i % 2 == 0, T - i, "cmid-" + std::to_string(i)};
  return r;
}

FileSorties sorties_pleines() {
  FileSorties f;
  for (int i = 0; i < 500; ++i)
    f.push_back(sortie::Recu{"false_33612345678@c.us_3EB0" + std::to_string(i),
                             nlohmann::json{{"id", "false_33612345678@c.us_3EB0" + std::to_string(i)},
                                            {"from", "33612345678@c.us"},
                                            {"name", "Client Dupont"},
                                            {"text", "Bonjour, ma commande est-elle prête ? Merci beaucoup."},
                                            {"timestamp", (T - i) * 1000},
                                            {"type", "chat"}}});
  return f;
}

void BM_IndexSerialiser(benchmark::State& etat) {
  const IndexWa index = index_plein(20'000);
  size_t octets = 0;
  for (auto _ : etat) {
    auto s = index_serialiser(index);
    octets = s.size();
    benchmark::DoNotOptimize(s);
  }
  etat.counters["octets"] = static_cast<double>(octets);
}
BENCHMARK(BM_IndexSerialiser)->Unit(benchmark::kMillisecond);

void BM_IndexEcrire(benchmark::State& etat) {
  const IndexWa index = index_plein(20'000);
  for (auto _ : etat) {
    index_ecrire(index, dossier_bench());
    etat.PauseTiming();
    fichiers_bureau_attendre();  // each round hands over to an idle writer
    etat.ResumeTiming();
  }
}
BENCHMARK(BM_IndexEcrire)->Unit(benchmark::kMillisecond);

template <class Serialiser>
void disque(benchmark::State& etat, const char* nom, Serialiser serialiser) {
  const std::string octets = serialiser();
  for (auto _ : etat) {
    auto r = fichier_ecrire_atomique(dossier_bench() / nom, octets);
    if (!r) etat.SkipWithError(r.erreur().c_str());
  }
}
void BM_IndexDisque(benchmark::State& etat) {
  disque(etat, "index.json", [] { return index_serialiser(index_plein(20'000)); });
}
BENCHMARK(BM_IndexDisque)->Unit(benchmark::kMillisecond);
void BM_RegistreDisque(benchmark::State& etat) {
  disque(etat, "ordres.json", [] { return ordres_serialiser(registre_plein()); });
}
BENCHMARK(BM_RegistreDisque)->Unit(benchmark::kMillisecond);
void BM_SortiesDisque(benchmark::State& etat) {
  disque(etat, "sorties.json", [] { return sorties_serialiser(sorties_pleines()); });
}
BENCHMARK(BM_SortiesDisque)->Unit(benchmark::kMillisecond);

void BM_RegistreEcrire(benchmark::State& etat) {
  Registre r = registre_plein();
  for (auto _ : etat) {
    registre_ecrire(dossier_bench(), r, T);
    etat.PauseTiming();
    fichiers_bureau_attendre();
    etat.ResumeTiming();
  }
  etat.counters["octets"] = static_cast<double>(ordres_serialiser(r).size());
}
BENCHMARK(BM_RegistreEcrire)->Unit(benchmark::kMillisecond);

void BM_SortiesEcrire(benchmark::State& etat) {
  const FileSorties f = sorties_pleines();
  for (auto _ : etat) {
    sorties_ecrire(dossier_bench(), f);
    etat.PauseTiming();
    fichiers_bureau_attendre();
    etat.ResumeTiming();
  }
  etat.counters["octets"] = static_cast<double>(sorties_serialiser(f).size());
}
BENCHMARK(BM_SortiesEcrire)->Unit(benchmark::kMillisecond);

void BM_IndexElaguer(benchmark::State& etat) {
  const IndexWa plein = index_plein(20'001);
  IndexWa index;
  for (auto _ : etat) {
    etat.PauseTiming();
    index = plein;  // the copy and the freeing of the last round are not timed
    etat.ResumeTiming();
    index_elaguer(index, T);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_IndexElaguer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kaldo
