#include "bureau/rattrapage.h"

#include <algorithm>
#include <limits>

#include "bureau/lien.h"

namespace kaldo {

namespace {

// a - b without wrapping past the bottom of the range.
int64_t moins_sature(int64_t a, int64_t b) {
  return a < std::numeric_limits<int64_t>::min() + b ? std::numeric_limits<int64_t>::min() : a - b;
}

}  // namespace

nlohmann::json consigne_rattrapage_construire(const Curseur& curseur, int64_t maintenant) {
  nlohmann::json vus = nlohmann::json::array();
  for (const auto& id : curseur.vus) vus.push_back(id);
  return {{"depuis", std::max(moins_sature(maintenant, RATTRAPAGE_FENETRE_S),
                              moins_sature(curseur.t, RATTRAPAGE_MARGE_S))},
          {"vus", std::move(vus)},
          {"max", RATTRAPAGE_MAX},
          {"fenetreS", RATTRAPAGE_FENETRE_S}};
}

std::optional<nlohmann::json> rattrapage_consigne(LienBureau& lien) {
  std::lock_guard g(lien.entrants_verrou);
  return consigne_rattrapage_construire(lien.entrants, static_cast<int64_t>(lien.horloge->secondes_unix()));
}

std::optional<nlohmann::json> LienBureau::consigne_rattrapage() { return rattrapage_consigne(*this); }

}  // namespace kaldo
