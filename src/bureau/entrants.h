#pragma once
// The catch-up of incoming messages: the instruction handed to the page's
// `rattraper` each time WhatsApp becomes ready, built from the cursor of
// incoming messages that the gateway acknowledged. Built on the main thread
// under the cursor's lock.
#include <cstdint>

#include "bureau/enregistrements_bureau.h"
#include "plateforme/enregistrement.h"

namespace kaldo {

inline constexpr int64_t RATTRAPAGE_FENETRE_S = 172'800;  // two days
inline constexpr int64_t RATTRAPAGE_MARGE_S = 600;
inline constexpr int64_t RATTRAPAGE_MAX = 200;

// {"depuis": max(now - 172,800, t - 600), "vus": [...], "max": 200, "fenetreS": 172,800}
JsonOrdonne consigne_rattrapage_construire(const Curseur& curseur, int64_t maintenant);

}  // namespace kaldo
