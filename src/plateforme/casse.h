#pragma once
// Unicode character data for the program's text rules: upper-casing (full
// case mapping), the letter-or-digit test, UTF-8 validity, and the scalar
// values of a UTF-8 text. Any thread.
#include <string>
#include <string_view>

namespace kaldo {

// The text in upper case ("ß" becomes "SS"). Bytes that are not UTF-8 become
// U+FFFD first.
std::string texte_majuscules(std::string_view texte);

// Letters (general categories L*) and numbers (Nd, Nl, No).
bool lettre_ou_chiffre(char32_t c);

// True when `octets` is well-formed UTF-8.
bool utf8_valide(std::string_view octets);

// The scalar values of the text (ill-formed sequences give U+FFFD), and back.
std::u32string caracteres_decoder(std::string_view utf8);
std::string caracteres_encoder(std::u32string_view caracteres);

}  // namespace kaldo
