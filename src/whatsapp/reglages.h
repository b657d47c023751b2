#pragma once
// The WhatsApp settings file whatsapp.json: read once at start, clamped,
// possibly switched on by KALDO_WHATSAPP; written only to change `actif`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

struct Reglages {
  bool actif = false;
  uint64_t delai_min_s = 20;
  uint64_t delai_max_s = 60;
  uint32_t plafond_heure = 30;
  uint32_t plafond_jour = 150;
  uint32_t sync_discussions = 50;
  uint32_t sync_messages = 30;
  uint32_t sync_jours = 30;
  bool operator==(const Reglages&) const = default;
};

}  // namespace kaldo

#include "plateforme/enregistrement.h"

namespace kaldo {

template <>
struct DescriptionJson<Reglages> {
  static auto champs() {
    constexpr auto F = Presence::Facultatif;
    return std::tuple{champ("actif", &Reglages::actif, F),
                      champ("delai_min_s", &Reglages::delai_min_s, F),
                      champ("delai_max_s", &Reglages::delai_max_s, F),
                      champ("plafond_heure", &Reglages::plafond_heure, F),
                      champ("plafond_jour", &Reglages::plafond_jour, F),
                      champ("sync_discussions", &Reglages::sync_discussions, F),
                      champ("sync_messages", &Reglages::sync_messages, F),
                      champ("sync_jours", &Reglages::sync_jours, F)};
  }
};

inline constexpr std::string_view FICHIER_REGLAGES = "whatsapp.json";

// The object (or the array of its values in field order); absent keys take
// their defaults, unknown keys are skipped.
Resultat<Reglages> reglages_lire(std::string_view texte);
// The clamps applied at start to a file that was read.
Reglages reglages_brider(Reglages r);
// Pretty-printed, two-space indent, declared key order, no final newline.
std::string reglages_texte(const Reglages& r);
// Compact, declared key order (the "reglages" of the engine snapshot).
std::string reglages_json(const Reglages& r);

// True only for the exact value "1".
bool whatsapp_force(const char* valeur_kaldo_whatsapp);

// Start-up reading: `dossier` is the configuration folder (none: defaults).
// Missing or unreadable file: defaults, silent; unparsable: defaults and one
// diagnostic line; parsed: clamped. Then the override.
Reglages reglages_charger(const std::optional<std::filesystem::path>& dossier,
                          const char* valeur_kaldo_whatsapp);

// Rewrites the file with the new `actif`, the other values as the file held
// them (not clamped; defaults when it does not read).
Resultat<void> reglages_ecrire(const std::optional<std::filesystem::path>& dossier, bool actif);

}  // namespace kaldo
