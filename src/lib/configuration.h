#pragma once
// The shell's settings files in the configuration folder: config.json (the
// shop to open) and demarrage.json (the start-with-the-computer wish), and
// the local data folder. Nothing is cached: every read reads the file again.
#include <filesystem>
#include <optional>
#include <string>

#include "coquille/coquille.h"
#include "plateforme/enregistrement.h"
#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr const char* FICHIER_CONFIG = "config.json";
inline constexpr const char* FICHIER_DEMARRAGE = "demarrage.json";

struct ShopConfig {
  std::string subdomain;  // the shop's whole host
  static auto champs_json() { return std::tuple{champ("subdomain", &ShopConfig::subdomain)}; }
};

struct Preferences {
  std::optional<bool> auto_;  // null or absent: no wish stored
  static auto champs_json() { return std::tuple{champ("auto", &Preferences::auto_)}; }
};

// The configuration folder, or the error text "Impossible de localiser …".
Resultat<std::filesystem::path> dossier_configuration(Application& app);

// The path of config.json; creates the folder when nothing is there yet.
// Errors: "Impossible de localiser le dossier de configuration: {}",
// "Impossible de créer le dossier de configuration: {}".
Resultat<std::filesystem::path> config_chemin(Application& app);

// The stored shop exactly as stored; none when no valid file (silently).
std::optional<std::string> shop_config_lire(Application& app);

// The pretty JSON of ShopConfig (three lines, no final line break).
std::string shop_config_serialiser(const std::string& hote);

// The path of demarrage.json (folder created); none on failure (silently).
std::optional<std::filesystem::path> demarrage_chemin(Application& app);

// The stored wish, else whether WhatsApp is enabled (`wa_actif`).
bool preferences_lire(Application& app);

// The pretty JSON of Preferences with `auto` = souhait.
std::string preferences_serialiser(bool souhait);

// The local data folder (created); none on failure (silently).
std::optional<std::filesystem::path> dossier_donnees_locales(Application& app);

}  // namespace kaldo
