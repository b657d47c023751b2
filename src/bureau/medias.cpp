// The media seams in their minimal form: the checks of a request, and no
// transfer yet.
#include "bureau/medias.h"

#include "bureau/lien.h"

namespace kaldo {

std::string_view refus_demande_media_nom(RefusDemandeMedia refus) {
  switch (refus) {
    case RefusDemandeMedia::RequeteInvalide: return "RequeteInvalide";
    case RefusDemandeMedia::Doublon: return "Doublon";
    case RefusDemandeMedia::IdInvalide: return "IdInvalide";
    case RefusDemandeMedia::FilePleine: return "FilePleine";
  }
  return "RequeteInvalide";
}

bool id_discussion_valide(std::string_view id) {
  if (id.size() < 7 || id.size() > 100) return false;
  return id.ends_with("@c.us") || id.ends_with("@lid");
}

void echec_media_signaler(LienBureau&, const std::string&, std::string_view) {}

void medias_entretenir(Application&, LienBureau&) {}

void media_lancer(Application&, LienBureau&) {}

void media_evenement_recevoir(LienBureau&, EvenementMedia) {}

void LienBureau::media_recevoir(EvenementMedia evenement) {
  media_evenement_recevoir(*this, std::move(evenement));
}

}  // namespace kaldo
