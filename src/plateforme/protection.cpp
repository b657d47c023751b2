#include "plateforme/protection.h"

namespace kaldo {

std::filesystem::path cle_protection_chemin(const std::filesystem::path& dossier) {
  return dossier / "cle-protection.bin";
}
bool texte_protege(std::string_view texte) { return texte.substr(0, PREFIXE_PROTEGE.size()) == PREFIXE_PROTEGE; }
Resultat<std::string> secret_proteger(const std::filesystem::path&, std::string_view) {
  return erreur("protection non disponible");
}
Resultat<std::string> secret_deproteger(const std::filesystem::path&, std::string_view) {
  return erreur("protection non disponible");
}

}  // namespace kaldo
