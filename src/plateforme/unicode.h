#pragma once
// UTF-8 text: checking it, Unicode lower- and upper-casing (full case
// mapping, not ASCII only), the letter-or-digit test and the scalar values of
// a text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

// The character that starts at byte `i` of `texte` (i < size) and its length
// in bytes. A byte that does not start a well-formed sequence (a stray
// continuation byte, a cut or overlong sequence, a surrogate, above U+10FFFF)
// gives no character and a length of 1: the next reading starts at the next
// byte.
struct CaractereLu {
  std::optional<char32_t> caractere;
  size_t octets = 1;
};
CaractereLu caractere_lire(std::string_view texte, size_t i);

// True when `texte` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool texte_utf8_valide(std::string_view texte);

// The text in lower case, by the full Unicode mapping of the root locale,
// whatever the process locale (under a Turkish one, "I" still gives "i").
// Bytes that are not UTF-8 become U+FFFD first, one for each byte; a NUL is a
// character like the others and stays.
std::string texte_minuscules(std::string_view texte);
// The text in upper case ("ß" becomes "SS"), the same way.
std::string texte_majuscules(std::string_view texte);

// Letters (general categories L*) and numbers (Nd, Nl, No).
bool lettre_ou_chiffre(char32_t c);

// The scalar values of the text (each byte of an ill-formed sequence gives
// U+FFFD, a NUL gives U+0000), and back.
std::u32string caracteres_decoder(std::string_view utf8);
std::string caracteres_encoder(std::u32string_view caracteres);

}  // namespace kaldo
