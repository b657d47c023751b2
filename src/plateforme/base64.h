#pragma once
// Standard Base64 (RFC 4648, with padding), decoded strictly: a wrong length,
// a foreign character, misplaced padding or a non-canonical text (padding
// bits not zero) is an error.
#include <cstdint>
#include <string_view>
#include <vector>

#include "plateforme/resultat.h"

namespace kaldo {

Resultat<std::vector<uint8_t>> base64_decoder(std::string_view texte);

}  // namespace kaldo
