#pragma once
// The connection state of the WhatsApp session, as the page reports it or as
// the engine decides it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kaldo {

enum class EtatWa : uint8_t { deconnecte = 0, qr = 1, connecte = 2, pret = 3, restreint = 4 };

// "deconnecte", "qr", "connecte", "pret", "restreint".
std::string_view etat_wa_nom(EtatWa etat);
// The exact lower-case name; anything else: none.
std::optional<EtatWa> etat_wa_lire(std::string_view nom);

}  // namespace kaldo
