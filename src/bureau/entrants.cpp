/*
 * Computes a catch-up start time from the clock and the cursor, then packs it with the already
 * seen ids and the limits into one JSON object.
 */
#include "bureau/entrants.h"

#include <algorithm>
#include <limits>

namespace kaldo {

namespace {

// a - b without wrapping past the bottom of the range.
int64_t moins_sature(int64_t a, int64_t b) {
  // Needs b >= 0, as both callers' constants are: with a negative b, min() + b would itself
  // overflow.
  return a < std::numeric_limits<int64_t>::min() + b ? std::numeric_limits<int64_t>::min() : a - b;
}

}  // namespace

JsonOrdonne consigne_rattrapage_construire(const Curseur& curseur, int64_t maintenant) {
  JsonOrdonne c = JsonOrdonne::object();
  // The later bound wins: at now 1,000,000, t = 900,000 gives 899,400, while a fresh cursor (t =
  // 0) gives 827,200, the window's start.
  c["depuis"] = std::max(moins_sature(maintenant, RATTRAPAGE_FENETRE_S), moins_sature(curseur.t, RATTRAPAGE_MARGE_S));
  c["vus"] = JsonOrdonne::array();
  for (const auto& id : curseur.vus) c["vus"].push_back(id);
  c["max"] = RATTRAPAGE_MAX;
  c["fenetreS"] = RATTRAPAGE_FENETRE_S;
  return c;
}

}  // namespace kaldo
