#pragma once
// The catch-up instruction of incoming messages that a desk link hands to the
// WhatsApp page when the session becomes ready (the catch-up fills it).
#include <optional>

#include <nlohmann/json.hpp>

namespace kaldo {

class LienBureau;

// LienBureau::consigne_rattrapage.
std::optional<nlohmann::json> rattrapage_consigne(LienBureau& lien);

}  // namespace kaldo
