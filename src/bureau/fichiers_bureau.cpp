#include "bureau/fichiers_bureau.h"

#include <system_error>

#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"
#include "plateforme/unicode.h"

namespace kaldo {

std::optional<std::string> fichier_bureau_lire(const std::filesystem::path& dossier,
                                               std::string_view nom) {
  auto texte = fichier_lire(dossier / nom);
  if (!texte || !texte_utf8_valide(*texte)) return std::nullopt;
  return std::move(*texte);
}

void fichier_bureau_ecrire(const std::filesystem::path& dossier, std::string_view nom,
                           std::string_view octets, std::string_view libelle) {
  auto ecrit = fichier_ecrire_atomique(dossier / nom, octets);
  if (!ecrit)
    diagnostic("Bureau : " + std::string(libelle) + " non sauvegardé (" + ecrit.erreur() + ")");
}

void bureau_fichiers_effacer(const std::filesystem::path& dossier) {
  std::error_code ignoree;
  std::filesystem::remove(dossier / FICHIER_IDENTITE, ignoree);
  for (auto nom : FICHIERS_FILES_BUREAU) std::filesystem::remove(dossier / nom, ignoree);
}

}  // namespace kaldo
