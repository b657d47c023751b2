#pragma once
// UTF-8 text: checking it, Unicode lower- and upper-casing (full case
// mapping, not ASCII only), the letter-or-digit test and the scalar values of
// a text.
#include <string>
#include <string_view>

namespace kaldo {

// True when `texte` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool texte_utf8_valide(std::string_view texte);

// The text in lower case, by the full Unicode mapping of the root locale,
// whatever the process locale (under a Turkish one, "I" still gives "i").
// Bytes that are not UTF-8 become U+FFFD first; the text ends at a NUL.
std::string texte_minuscules(std::string_view texte);
// The text in upper case ("ß" becomes "SS"), the same way.
std::string texte_majuscules(std::string_view texte);

// Letters (general categories L*) and numbers (Nd, Nl, No).
bool lettre_ou_chiffre(char32_t c);

// The scalar values of the text (ill-formed sequences give U+FFFD), and back.
std::u32string caracteres_decoder(std::string_view utf8);
std::string caracteres_encoder(std::u32string_view caracteres);

}  // namespace kaldo
