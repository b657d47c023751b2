/*
 * Turns each write's size and error into the start or end of a failing state; a landing below the
 * smallest refused size asks for a try of the room, whose outcome is fed back.
 */
#include "plateforme/echec_sauvegarde.h"

#include <algorithm>

#include "plateforme/fichiers.h"

namespace kaldo {

EchecSauvegarde::Constat EchecSauvegarde::constater(size_t taille, const std::optional<std::string>& erreur,
                                                    std::optional<size_t> croissance) {
  if (erreur) {
    const bool nouveau = !erreur_;
    // Ending the state leaves the old size behind, so a new failure overwrites it rather than
    // taking the minimum.
    refusee_ = nouveau ? taille : std::min(refusee_, taille);
    erreur_ = erreur;
    return {nouveau ? Tournant::echec : Tournant::aucun, std::nullopt};
  }
  if (!erreur_) return {};
  if (taille >= refusee_) {
    erreur_.reset();
    return {Tournant::reprise, std::nullopt};
  }
  size_t place = refusee_;
  // Refused at 100, landed at 60: a growth of 10 tries 70, one of 50 keeps 100. Comparing with the
  // difference, positive here, keeps the sum from overflowing.
  if (croissance && *croissance < refusee_ - taille) place = taille + *croissance;
  return {Tournant::aucun, place};
}

Tournant EchecSauvegarde::place_constater(bool trouvee) {
  if (!trouvee || !erreur_) return Tournant::aucun;
  erreur_.reset();
  return Tournant::reprise;
}

EcritureSuivie fichier_ecrire_suivi(const std::filesystem::path& cible, std::string_view octets,
                                    EchecSauvegarde& etat, std::optional<size_t> croissance) {
  EcritureSuivie s;
  s.resultat = fichier_ecrire_atomique(cible, octets);
  std::optional<std::string> erreur;
  if (!s.resultat) erreur = s.resultat.erreur();
  auto constat = etat.constater(octets.size(), erreur, croissance);
  s.tournant = constat.tournant;
  // Overwriting loses nothing: constater asks for room only together with Tournant::aucun.
  if (constat.place) s.tournant = etat.place_constater(fichier_place_essayer(cible, *constat.place).ok());
  return s;
}

std::optional<std::string> place_manquante(const std::filesystem::path& cible, size_t octets) {
  auto essai = fichier_place_essayer(cible, octets);
  if (essai || essai.erreur() == ECRITURE_SUSPENDUE) return std::nullopt;
  return essai.erreur();
}

}  // namespace kaldo
