#pragma once
// Counting and cutting UTF-8 text by Unicode scalar values, and trimming
// Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace kaldo {

// Number of scalar values (a byte that does not continue a sequence starts one).
size_t caracteres_compter(std::string_view texte);
// The first `n` scalar values.
std::string caracteres_premiers(std::string_view texte, size_t n);
// The text without Unicode white space (White_Space property) at both ends.
std::string_view espaces_retirer(std::string_view texte);

}  // namespace kaldo
