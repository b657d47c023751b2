#pragma once
// Field lists of the snapshot (kept apart from disposition.h for ResumeWa,
// whose type belongs to the engine).
#include "lib/disposition.h"

namespace kaldo {

template <>
struct DescriptionJson<ResumeWa> {
  static auto champs() {
    return std::tuple{champ("actif", &ResumeWa::actif), champ("visible", &ResumeWa::visible),
                      champ("pret", &ResumeWa::pret)};
  }
};

inline auto EtatOnglets::champs_json() {
  return std::tuple{champ("onglets", &EtatOnglets::onglets),
                    champ("peut_ajouter", &EtatOnglets::peut_ajouter),
                    champ("whatsapp", &EtatOnglets::whatsapp),
                    champ("maj_prete", &EtatOnglets::maj_prete)};
}

}  // namespace kaldo
