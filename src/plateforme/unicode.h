#pragma once
// UTF-8 text: checking it, and Unicode lower-casing (full case mapping, not
// ASCII only).
#include <string>
#include <string_view>

namespace kaldo {

// True when `texte` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool texte_utf8_valide(std::string_view texte);

// The text in lower case. Bytes that are not UTF-8 become U+FFFD first.
std::string texte_minuscules(std::string_view texte);

}  // namespace kaldo
