// Engine mutex work with everything full: a queue of 20, 500 recent ids and
// a day of history at the largest cap that can bind (one send every 5 s, the
// shortest pause: 17,280 a day).
#include <benchmark/benchmark.h>

#include "plateforme/aleatoire.h"
#include "plateforme/diagnostic.h"
#include "plateforme/horloge.h"
#include "whatsapp/moteur.h"

namespace kaldo {
namespace {

class PasserelleMuette final : public Passerelle {
 public:
  void publier(const EvenementMoteur&) override {}
  std::vector<EntreeJournal> journal_lire() override { return {}; }
  std::string nom_passerelle() override { return "muette"; }
  bool est_connectee() override { return false; }
  std::optional<nlohmann::json> consigne_rattrapage() override { return std::nullopt; }
  void sync_recevoir(std::string, std::vector<nlohmann::json>) override {}
  std::optional<nlohmann::json> consigne_sync() override { return std::nullopt; }
  void media_recevoir(EvenementMedia) override {}
};

constexpr uint32_t JOUR_MAX = 86'400 / 5;

std::shared_ptr<MoteurWa> moteur_plein(std::shared_ptr<HorlogeFactice> h, size_t en_file) {
  Reglages r;
  r.delai_min_s = 5;
  r.delai_max_s = 5;
  r.plafond_heure = JOUR_MAX;
  r.plafond_jour = JOUR_MAX;
  const int64_t t = static_cast<int64_t>(h->secondes_unix());
  std::deque<int64_t> historique;
  // A full day minus room for what is queued, spread over the last 24 h.
  for (uint32_t i = 0; i + 1 + en_file < JOUR_MAX; ++i) historique.push_back(t - 86'399 + i * 5);
  auto m = std::make_shared<MoteurWa>(std::nullopt, r, std::move(historique), h,
                                      std::make_shared<AleatoireGraine>(3));
  m->passerelle_remplacer(std::make_shared<PasserelleMuette>());
  std::lock_guard<std::mutex> g(m->donnees_verrou);
  auto& d = m->donnees;
  d.etat = EtatWa::pret;
  for (int i = 0; i < 500; ++i) d.ids_recents.push_back("attempt-000000000000-" + std::to_string(i));
  for (size_t i = 0; i < en_file; ++i)
    d.file.push_back(Envoi{"q" + std::to_string(i), "33612345678", std::string(400, 'x'), std::nullopt});
  return m;
}

// Admission that passes every check and then takes its place back out, so
// that each iteration meets the same full state (19 queued, 500 ids).
void admission_pleine(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 19);
  uint64_t n = 0;
  for (auto _ : s) {
    auto r = envoi_admettre(*m, Envoi{"nouveau-" + std::to_string(n++), "+33 6 12 34 56 78",
                                      std::string(400, 'y'), std::nullopt});
    if (!r.ok()) s.SkipWithError(r.erreur().code.c_str());
    s.PauseTiming();
    {
      std::lock_guard<std::mutex> g(m->donnees_verrou);
      m->donnees.file.pop_back();
    }
    s.ResumeTiming();
  }
}
BENCHMARK(admission_pleine);

// Refused at the last check (the daily cap), after scanning everything.
void admission_refusee_au_plafond(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 19);
  {
    std::lock_guard<std::mutex> g(m->donnees_verrou);
    // 19 queued + one more hand-over: the day is full.
    m->donnees.historique.push_back(static_cast<int64_t>(h->secondes_unix()));
  }
  for (auto _ : s) {
    auto r = envoi_admettre(*m, Envoi{"nouveau", "33612345678", "Bonjour", std::nullopt});
    if (r.ok() || r.erreur().code != "plafond_jour") s.SkipWithError("refus attendu : plafond_jour");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(admission_refusee_au_plafond);

// The page events the main thread applies most: a heartbeat, and the answer
// to the send in flight (pacing draw included).
void evenement_battement(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 20);
  for (auto _ : s) benchmark::DoNotOptimize(wa_evenement_traiter(*m, web::Battement{EtatWa::pret}));
}
BENCHMARK(evenement_battement);

void evenement_accuse(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 20);
  for (auto _ : s) {
    {
      std::lock_guard<std::mutex> g(m->donnees_verrou);
      m->donnees.en_cours = EnvoiEnCours{"q0", h->monotone_ms(), 0};
    }
    benchmark::DoNotOptimize(wa_evenement_traiter(*m, web::Accuse{"q0", "true_33612345678@c.us_X", 2}));
  }
}
BENCHMARK(evenement_accuse);

// A state that fails the whole queue (20 echec events, then restored).
void evenement_etat_vide_la_file(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 20);
  std::deque<Envoi> file;
  {
    std::lock_guard<std::mutex> g(m->donnees_verrou);
    file = m->donnees.file;
  }
  for (auto _ : s) {
    wa_evenement_traiter(*m, web::Etat{EtatWa::connecte, "synchronisation"});
    s.PauseTiming();
    {
      std::lock_guard<std::mutex> g(m->donnees_verrou);
      m->donnees.file = file;
      m->donnees.etat = EtatWa::pret;
    }
    s.ResumeTiming();
  }
}
BENCHMARK(evenement_etat_vide_la_file);

// One tick of the sender loop's checks that ends at the caps (the head waits).
void plafonds_journee_pleine(benchmark::State& s) {
  auto h = std::make_shared<HorlogeFactice>();
  auto m = moteur_plein(h, 0);
  std::lock_guard<std::mutex> g(m->donnees_verrou);
  const auto t = static_cast<int64_t>(h->secondes_unix());
  for (auto _ : s)
    benchmark::DoNotOptimize(plafonds_verifier(JOUR_MAX, JOUR_MAX, m->donnees.historique, 0, t));
}
BENCHMARK(plafonds_journee_pleine);

}  // namespace
}  // namespace kaldo
