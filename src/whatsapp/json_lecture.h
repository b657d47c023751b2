#pragma once
// Typed readers of single JSON values that refuse a wrong type instead of
// converting it; the error names the key and the expected type.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plateforme/resultat.h"

namespace kaldo::lecture {

Resultat<int64_t> signe(const nlohmann::json& v, std::string_view cle);
Resultat<uint64_t> non_signe(const nlohmann::json& v, std::string_view cle);
Resultat<bool> booleen(const nlohmann::json& v, std::string_view cle);
Resultat<std::string> texte(const nlohmann::json& v, std::string_view cle);

}  // namespace kaldo::lecture
