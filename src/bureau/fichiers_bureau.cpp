#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"

#include <chrono>
#include <vector>

#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/unicode.h"

namespace kaldo {

std::optional<std::string> fichier_bureau_lire(const std::filesystem::path& dossier,
                                               std::string_view nom) {
  // A save still on its way is what the file holds next; after a deletion
  // nothing is, even while an older write of it ends.
  if (!fichier_differe_lisible(dossier / nom)) return std::nullopt;
  auto texte = fichier_lire(dossier / nom);
  if (!texte || !texte_utf8_valide(*texte)) return std::nullopt;
  return std::move(*texte);
}

void fichier_bureau_ecrire(const std::filesystem::path& dossier, std::string_view nom,
                           std::string_view octets, std::string_view libelle) {
  fichier_bureau_deposer_libelle(dossier / nom, std::string(octets), libelle);
}

JetonEcriture fichier_bureau_deposer_libelle(const std::filesystem::path& chemin, std::string octets,
                                             std::string_view libelle) {
  return fichier_bureau_deposer(chemin, std::move(octets), "Bureau : " + std::string(libelle) + " non sauvegardé (");
}

namespace {

// The failure line of a save: `debut` + the writer's error + ")"; said when
// the file's saves start failing, not at each of them.
std::function<void(const std::string&)> ligne_echec(std::string debut) {
  return [debut = std::move(debut)](const std::string& erreur) { diagnostic(debut + erreur + ")"); };
}

// The line of the first save that lands after failures, made from the
// failure line's beginning: "Bureau : {libellé} non sauvegardé (" gives
// "Bureau : {libellé} de nouveau sauvegardé" (the plural alike).
std::function<void()> ligne_reprise(std::string debut) {
  constexpr std::string_view NON = " non sauvegard";
  if (debut.ends_with(" (")) debut.resize(debut.size() - 2);
  if (auto i = debut.rfind(NON); i != std::string::npos) debut.replace(i, NON.size(), " de nouveau sauvegard");
  return [ligne = std::move(debut)] { diagnostic(ligne); };
}

}  // namespace

JetonEcriture fichier_bureau_deposer(const std::filesystem::path& chemin, std::string octets,
                                     std::string debut_ligne, std::optional<size_t> croissance) {
  auto reprise = ligne_reprise(debut_ligne);
  return fichier_ecrire_differe(chemin, std::move(octets), ligne_echec(std::move(debut_ligne)), std::move(reprise),
                                croissance);
}

std::optional<JetonEcriture> fichier_bureau_produire(const std::filesystem::path& chemin,
                                                     std::function<std::optional<std::string>()> produire,
                                                     std::string debut_ligne, std::optional<size_t> croissance) {
  auto reprise = ligne_reprise(debut_ligne);
  return fichier_produire_differe(chemin, std::move(produire), ligne_echec(std::move(debut_ligne)),
                                  std::move(reprise), croissance);
}

std::optional<std::string> fichier_bureau_place_essayer(const std::filesystem::path& chemin, size_t octets,
                                                        std::string debut_ligne) {
  return fichier_differe_place_essayer(chemin, octets, ligne_echec(std::move(debut_ligne)));
}

void fichiers_bureau_attendre() { fichiers_differes_attendre(); }

std::mutex& identite_fichier_verrou() {
  static std::mutex verrou;
  return verrou;
}

bool fichiers_files_bureau_attendre(const std::filesystem::path& dossier, std::chrono::milliseconds limite) {
  // The newest content of each file as of now: what keeps coming afterwards
  // is not waited for.
  std::vector<JetonEcriture> jetons;
  for (auto nom : FICHIERS_FILES_BUREAU) jetons.push_back(fichier_differe_dernier(dossier / nom));
  auto fin = std::chrono::steady_clock::now() + limite;
  for (const auto& jeton : jetons) {
    if (fichier_differe_attendre(jeton, fin) == EtatJeton::en_route) {
      diagnostic("Bureau : fichiers du bureau toujours en écriture après " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limite).count()) +
                 " s, la suite ne les attend plus");
      return false;
    }
  }
  return true;
}

bool bureau_files_effacer(const std::filesystem::path& dossier, std::chrono::milliseconds limite) {
  // The saves still waiting are dropped; a write under way is followed by
  // the removal, the only thing then waited for.
  for (auto nom : FICHIERS_FILES_BUREAU) fichier_effacer_differe(dossier / nom);
  return fichiers_files_bureau_attendre(dossier, limite);
}

void bureau_fichiers_effacer(const std::filesystem::path& dossier) {
  {
    std::lock_guard verrou(identite_fichier_verrou());
    fichier_effacer(dossier / FICHIER_IDENTITE);
  }
  bureau_files_effacer(dossier);
}

}  // namespace kaldo
