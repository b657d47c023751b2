/*
 * Each reader tests the kind of the JSON value before get, which on its own would convert between
 * number kinds.
 */
#include "whatsapp/json_lecture.h"

#include <limits>

namespace kaldo::lecture {
namespace {
std::string attendu(std::string_view cle, std::string_view quoi) {
  return "« " + std::string(cle) + " » : " + std::string(quoi) + " attendu";
}
}  // namespace

Resultat<int64_t> signe(const nlohmann::json& v, std::string_view cle) {
  // The parser stores 5 as unsigned, and is_number_integer is true for unsigned values as well, so
  // this test comes first. 9223372036854775808 is above the signed range and falls through to the
  // error.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  return erreur(attendu(cle, "un entier signé sur 64 bits"));
}

Resultat<uint64_t> non_signe(const nlohmann::json& v, std::string_view cle) {
  // Refuses -1 and also 1.0, which is stored as a float.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return erreur(attendu(cle, "un entier non signé sur 64 bits"));
}

Resultat<bool> booleen(const nlohmann::json& v, std::string_view cle) {
  if (v.is_boolean()) return v.get<bool>();
  return erreur(attendu(cle, "un booléen"));
}

Resultat<std::string> texte(const nlohmann::json& v, std::string_view cle) {
  if (v.is_string()) return v.get<std::string>();
  return erreur(attendu(cle, "un texte"));
}

}  // namespace kaldo::lecture
