#pragma once
// Writing the engine's records: declared key order, compact, never throwing
// (text that is not UTF-8 is written with U+FFFD in place of the bad bytes).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kaldo {

using JsonOrdonne = nlohmann::ordered_json;

inline JsonOrdonne json_optionnel(const std::optional<std::string>& texte) {
  return texte ? JsonOrdonne(*texte) : JsonOrdonne(nullptr);
}

template <class J>
std::string json_compact(const J& valeur) {
  return valeur.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace kaldo
