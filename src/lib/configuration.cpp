/*
 * Locates the configuration and data folders from the application's identifier, and reads or
 * formats the settings kept there. Apart from `dossier_configuration`, the path functions also
 * create the folder, so a caller can write straight away. Readers go through them and turn each
 * failure into none or a default, while the serialisers only return text and leave writing to the
 * caller.
 */
#include "lib/configuration.h"

#include <sys/stat.h>

#include "lib/lancement.h"
#include "plateforme/dossiers.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

// lstat does not follow links, so a link whose target is missing still counts as existing and no
// creation is tried over it.
bool chemin_existe(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Resultat<std::filesystem::path> dossier_configuration(Application& app) {
  auto d = dossier_configuration_localiser(app.description().identifiant);
  if (!d.ok()) return erreur("Impossible de localiser le dossier de configuration: " + d.erreur());
  return *d;
}

Resultat<std::filesystem::path> config_chemin(Application& app) {
  auto d = dossier_configuration(app);
  if (!d.ok()) return erreur(d.erreur());
  if (!chemin_existe(*d)) {
    auto c = dossier_creer(*d);
    if (!c.ok()) return erreur("Impossible de créer le dossier de configuration: " + c.erreur());
  }
  return *d / FICHIER_CONFIG;
}

std::optional<std::string> shop_config_lire(Application& app) {
  auto chemin = config_chemin(app);
  if (!chemin.ok()) return std::nullopt;
  auto texte = fichier_lire(*chemin);
  if (!texte.ok()) return std::nullopt;
  auto config = enregistrement_lire<ShopConfig>(*texte);
  if (!config.ok()) return std::nullopt;
  return config->subdomain;
}

std::string shop_config_serialiser(const std::string& hote) {
  return enregistrement_ecrire(ShopConfig{hote}, Format::Indente);
}

std::optional<std::filesystem::path> demarrage_chemin(Application& app) {
  auto d = dossier_configuration_localiser(app.description().identifiant);
  if (!d.ok() || !dossier_creer(*d).ok()) return std::nullopt;
  return *d / FICHIER_DEMARRAGE;
}

bool preferences_lire(Application& app) {
  if (auto chemin = demarrage_chemin(app)) {
    if (auto texte = fichier_lire(*chemin); texte.ok()) {
      // Only a stored true or false ends the search. An unreadable file, invalid JSON or a null
      // `auto` all fall through to `wa_actif`.
      if (auto p = enregistrement_lire<Preferences>(*texte); p.ok() && p->auto_) return *p->auto_;
    }
  }
  return wa_actif(app);
}

std::string preferences_serialiser(bool souhait) {
  return enregistrement_ecrire(Preferences{souhait}, Format::Indente);
}

std::optional<std::filesystem::path> dossier_donnees_locales(Application& app) {
  auto d = dossier_donnees_localiser(app.description().identifiant);
  if (!d.ok() || !dossier_creer(*d).ok()) return std::nullopt;
  return *d;
}

}  // namespace kaldo
