// The catch-up seam in its minimal form: no instruction yet.
#include "bureau/rattrapage.h"

#include "bureau/lien.h"

namespace kaldo {

std::optional<nlohmann::json> rattrapage_consigne(LienBureau&) { return std::nullopt; }

std::optional<nlohmann::json> LienBureau::consigne_rattrapage() { return rattrapage_consigne(*this); }

}  // namespace kaldo
