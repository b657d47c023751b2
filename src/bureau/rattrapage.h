#pragma once
// The catch-up of incoming messages: the instruction handed to the page's
// `rattraper` each time WhatsApp becomes ready, built from the cursor of
// incoming messages that the gateway acknowledged (main thread, under the
// `entrants` lock alone).
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "bureau/curseurs.h"

namespace kaldo {

class LienBureau;

inline constexpr int64_t RATTRAPAGE_FENETRE_S = 172'800;  // two days
inline constexpr int64_t RATTRAPAGE_MARGE_S = 600;
inline constexpr int64_t RATTRAPAGE_MAX = 200;

// {"depuis": max(now - 172,800, t - 600), "vus": [...], "max": 200, "fenetreS": 172,800}
nlohmann::json consigne_rattrapage_construire(const Curseur& curseur, int64_t maintenant);

// LienBureau::consigne_rattrapage.
std::optional<nlohmann::json> rattrapage_consigne(LienBureau& lien);

}  // namespace kaldo
