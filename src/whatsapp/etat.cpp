/*
 * Converts EtatWa to its name and back through one table, whose order must follow the enum's
 * numeric values because both directions use the position.
 */
#include "whatsapp/etat.h"

#include <array>

namespace kaldo {
namespace {
constexpr std::array<std::string_view, 5> NOMS = {"deconnecte", "qr", "connecte", "pret",
                                                  "restreint"};
}

std::string_view etat_wa_nom(EtatWa etat) { return NOMS[static_cast<size_t>(etat)]; }

std::optional<EtatWa> etat_wa_lire(std::string_view nom) {
  for (size_t i = 0; i < NOMS.size(); ++i)
    if (NOMS[i] == nom) return static_cast<EtatWa>(i);
  return std::nullopt;
}

}  // namespace kaldo
