#pragma once
// Unicode lower-casing of UTF-8 text (full case mapping, not ASCII only).
#include <string>
#include <string_view>

namespace kaldo {

// The text in lower case. Bytes that are not UTF-8 become U+FFFD first.
std::string texte_minuscules(std::string_view texte);

}  // namespace kaldo
