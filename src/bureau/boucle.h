#pragma once
// The link thread "wa-vartelo": the socket.io connection to the gateway with
// the device token, the handlers, what is sent again after each connection,
// the connected turns, the classification of a loss, the back-off with
// jitter, and the refusal that detaches the desk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bureau/identite.h"
#include "whatsapp/etat.h"

namespace kaldo {

class Application;
class LienBureau;
class MoteurWa;

inline constexpr uint64_t ATTENTE_CONNEXION_MS = 20'000;
inline constexpr uint64_t SONDAGE_CONNEXION_MS = 100;
inline constexpr uint64_t TOUR_REPOS_MS = 200;
inline constexpr uint64_t PAS_ATTENTE_MS = 250;

// The effective state for the gateway (restreint whenever a restriction is
// set) and its reason, under the engine mutex.
std::pair<EtatWa, std::optional<std::string>> etat_moteur_lire(MoteurWa& moteur);

// The "device.state" payload.
nlohmann::json etat_appareil_construire(EtatWa etat, const std::optional<std::string>& raison);

// The authentication object of the connection.
nlohmann::json authentification_construire(const std::string& jeton, const std::string& version);

enum class Perte { refusee, fermee, autre };
// "invalid token" or "kind incoh" in the lower-cased text: refused; else the
// closed flag decides.
Perte refus_detecter(const std::optional<std::string>& texte, bool fermee);

// The back-off before the next attempt, for the counter value before its
// increment and a fresh random number: base 1000 x 2^min(n, 6) ms capped at
// 60 s, plus R mod (base / 4 + 1).
uint64_t attente_calculer(uint32_t n, uint64_t aleatoire);

// The counter after a loss that lasted `duree_ms` since the connection.
uint32_t compteur_apres_perte(uint32_t n, Perte perte, uint64_t duree_ms);

// The body of "wa-vartelo": returns when the link's `arret` is set or the
// device was refused.
void bureau_boucler(std::shared_ptr<LienBureau> lien, Identite identite, std::string version,
                    std::shared_ptr<Application> app);

}  // namespace kaldo
