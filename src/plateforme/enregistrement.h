#pragma once
// Strict JSON records: the one way the program reads and writes its records of
// fixed types (local files, messages, snapshots).
//
// Reading (every rule makes the WHOLE input invalid):
//   - a key given twice in any object, a syntax error, text after the value;
//   - a missing required field, a value of the wrong type.
//   Keys that are not fields are ignored. A record may also be given as a JSON
//   array of its values in field order ([ "orla.kaldo.test" ] for ShopConfig).
// Writing: fields in their declared order; `Format::Indente` (two-space indent,
// settings and identity files) or `Format::Compact` (queue files, messages).
//
// Describe a record once, get both directions:
//
//   struct Exemple {
//     std::string nom;
//     std::optional<bool> drapeau;   // absent or null -> nullopt; written as null
//     uint64_t compte = 0;
//     static auto champs_json() {
//       return std::tuple{
//           champ("nom", &Exemple::nom),
//           champ("drapeau", &Exemple::drapeau),
//           champ("compte", &Exemple::compte, Presence::Facultatif),  // absent: keeps 0
//       };
//     }
//   };
//   Resultat<Exemple> e = enregistrement_lire<Exemple>(texte);
//   std::string octets = enregistrement_ecrire(*e, Format::Indente);
//
// For a type you do not own, specialize `DescriptionJson<T>` with a static
// `champs()` returning the same tuple. Supported member types: std::string,
// bool, every integer type (range-checked, no fractions), float/double, other
// records, std::optional<T>, std::vector<T>, std::map<std::string, T>,
// nlohmann::json (any value, kept as is). Other types: specialize
// `CodecJson<T>` (see `CodecJson<std::string>` below), e.g. enums as texts.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/resultat.h"

namespace kaldo {

using Json = nlohmann::json;                // dynamic values: keys in byte order
using JsonOrdonne = nlohmann::ordered_json; // records: keys in declared order

enum class Format { Compact, Indente };

// How deeply arrays and objects may nest in any JSON text from outside the
// process (page messages, gateway packets, files). The values are copied and
// destroyed recursively, so an unbounded depth would exhaust the stack.
inline constexpr int kProfondeurJsonMax = 64;

// True when `texte` opens more than `limite` arrays or objects inside one
// another (brackets inside strings do not count). A linear scan of the text,
// meant to run before parsing.
bool json_trop_imbrique(std::string_view texte, int limite = kProfondeurJsonMax);

// Parses `texte` as one JSON value, strictly: a duplicate key anywhere, a
// syntax error, anything but white space after the value or a nesting deeper
// than `profondeur_max` is an error (a French text).
Resultat<Json> json_analyser(std::string_view texte, int profondeur_max = kProfondeurJsonMax);
// The same, keeping the keys of every object in the order of the text.
Resultat<JsonOrdonne> json_analyser_ordonne(std::string_view texte,
                                            int profondeur_max = kProfondeurJsonMax);

// A stricter or looser parse for files whose objects are maps.
struct OptionsAnalyse {
  // Objects where a key given twice keeps its later value instead of being an
  // error; `chemin` holds the keys from the root down to the object (an array
  // element adds an empty key; the root object is the empty path).
  std::function<bool(const std::vector<std::string>& chemin)> doublons_permis;
  // Deepest nesting accepted (the root value is at depth 1); 0: no limit.
  size_t profondeur_max = 0;
};
Resultat<Json> json_analyser(std::string_view texte, const OptionsAnalyse& options);

// Writes a value. `Indente`: two-space indent, "key": value, no final line
// break. Invalid UTF-8 in strings is written as U+FFFD, never an exception.
std::string json_ecrire(const Json& valeur, Format format = Format::Compact);
std::string json_ecrire(const JsonOrdonne& valeur, Format format = Format::Compact);

// A JSON text that may be pasted into a script: U+2028 and U+2029 (line ends
// for old script parsers) are written as escapes.
std::string json_pour_script(const Json& valeur);
std::string json_pour_script(const JsonOrdonne& valeur);

// ---------------------------------------------------------------------------
// Field descriptions.

enum class Presence {
  Requis,      // the key must be there (std::optional members: may be absent or null)
  Facultatif,  // absent key: the member keeps its value (the default)
};

template <class R, class M>
struct Champ {
  std::string_view nom;
  M R::*membre;
  Presence presence = Presence::Requis;
  bool omettre_vide = false;  // std::optional members: nullopt is left out on output
};

template <class R, class M>
constexpr Champ<R, M> champ(std::string_view nom, M R::*membre,
                            Presence presence = Presence::Requis) {
  return {nom, membre, presence, false};
}

// A std::optional member that is left out of the output when empty.
template <class R, class M>
constexpr Champ<R, M> champ_omis_si_vide(std::string_view nom, M R::*membre) {
  return {nom, membre, Presence::Facultatif, true};
}

// Specialize for a record type you cannot give a `champs_json()`.
template <class T>
struct DescriptionJson;

namespace detail_json {
template <class T, class = void>
struct a_champs_membre : std::false_type {};
template <class T>
struct a_champs_membre<T, std::void_t<decltype(T::champs_json())>> : std::true_type {};
template <class T, class = void>
struct a_description_externe : std::false_type {};
template <class T>
struct a_description_externe<T, std::void_t<decltype(DescriptionJson<T>::champs())>>
    : std::true_type {};
template <class T>
struct a_description
    : std::bool_constant<a_champs_membre<T>::value || a_description_externe<T>::value> {};
template <class T>
auto champs_de() {
  if constexpr (a_champs_membre<T>::value)
    return T::champs_json();
  else
    return DescriptionJson<T>::champs();
}
template <class T>
struct est_optional : std::false_type {};
template <class T>
struct est_optional<std::optional<T>> : std::true_type {};

std::string nom_type(const Json& v);
std::string erreur_type(std::string_view chemin, std::string_view attendu, const Json& v);
}  // namespace detail_json

// Reading and writing of one value type. `lire` returns an empty text on
// success, else the reason; `chemin` names the place for messages ("auto",
// "ordres[2].id").
template <class T, class = void>
struct CodecJson;

template <>
struct CodecJson<std::string> {
  static std::string lire(const Json& v, std::string& sortie, std::string_view chemin) {
    if (!v.is_string()) return detail_json::erreur_type(chemin, "un texte", v);
    sortie = v.get_ref<const std::string&>();
    return {};
  }
  static JsonOrdonne ecrire(const std::string& v) { return v; }
};

template <>
struct CodecJson<bool> {
  static std::string lire(const Json& v, bool& sortie, std::string_view chemin) {
    if (!v.is_boolean()) return detail_json::erreur_type(chemin, "un booléen", v);
    sortie = v.get<bool>();
    return {};
  }
  static JsonOrdonne ecrire(bool v) { return v; }
};

template <class T>
struct CodecJson<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string lire(const Json& v, T& sortie, std::string_view chemin) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::string("nombre hors limites pour « ") + std::string(chemin) + " »";
      sortie = static_cast<T>(n);
      return {};
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return std::string("nombre hors limites pour « ") + std::string(chemin) + " »";
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return std::string("nombre hors limites pour « ") + std::string(chemin) + " »";
      } else {
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return std::string("nombre hors limites pour « ") + std::string(chemin) + " »";
      }
      sortie = static_cast<T>(n);
      return {};
    }
    return detail_json::erreur_type(chemin, "un nombre entier", v);
  }
  static JsonOrdonne ecrire(T v) { return v; }
};

template <class T>
struct CodecJson<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string lire(const Json& v, T& sortie, std::string_view chemin) {
    if (!v.is_number()) return detail_json::erreur_type(chemin, "un nombre", v);
    sortie = v.get<T>();
    return {};
  }
  static JsonOrdonne ecrire(T v) { return v; }
};

template <>
struct CodecJson<Json> {
  static std::string lire(const Json& v, Json& sortie, std::string_view) {
    sortie = v;
    return {};
  }
  static JsonOrdonne ecrire(const Json& v) { return JsonOrdonne(v); }
};

template <class T>
struct CodecJson<std::optional<T>> {
  static std::string lire(const Json& v, std::optional<T>& sortie, std::string_view chemin) {
    if (v.is_null()) {
      sortie.reset();
      return {};
    }
    T valeur{};
    auto e = CodecJson<T>::lire(v, valeur, chemin);
    if (!e.empty()) return e;
    sortie = std::move(valeur);
    return {};
  }
  static JsonOrdonne ecrire(const std::optional<T>& v) {
    if (!v) return nullptr;
    return CodecJson<T>::ecrire(*v);
  }
};

template <class T>
struct CodecJson<std::vector<T>> {
  static std::string lire(const Json& v, std::vector<T>& sortie, std::string_view chemin) {
    if (!v.is_array()) return detail_json::erreur_type(chemin, "un tableau", v);
    std::vector<T> lu;
    lu.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      T element{};
      auto e = CodecJson<T>::lire(v[i], element,
                                  std::string(chemin) + "[" + std::to_string(i) + "]");
      if (!e.empty()) return e;
      lu.push_back(std::move(element));
    }
    sortie = std::move(lu);
    return {};
  }
  static JsonOrdonne ecrire(const std::vector<T>& v) {
    JsonOrdonne a = JsonOrdonne::array();
    for (const auto& x : v) a.push_back(CodecJson<T>::ecrire(x));
    return a;
  }
};

template <class T>
struct CodecJson<std::map<std::string, T>> {
  static std::string lire(const Json& v, std::map<std::string, T>& sortie,
                          std::string_view chemin) {
    if (!v.is_object()) return detail_json::erreur_type(chemin, "un objet", v);
    std::map<std::string, T> lu;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T element{};
      auto e = CodecJson<T>::lire(it.value(), element, std::string(chemin) + "." + it.key());
      if (!e.empty()) return e;
      lu.emplace(it.key(), std::move(element));
    }
    sortie = std::move(lu);
    return {};
  }
  static JsonOrdonne ecrire(const std::map<std::string, T>& v) {
    JsonOrdonne o = JsonOrdonne::object();
    for (const auto& [k, x] : v) o[k] = CodecJson<T>::ecrire(x);
    return o;
  }
};

// Records: an object (fields by name) or an array (fields by position).
template <class R>
struct CodecJson<R, std::enable_if_t<detail_json::a_description<R>::value>> {
  static std::string lire(const Json& v, R& sortie, std::string_view chemin) {
    auto champs = detail_json::champs_de<R>();
    constexpr size_t n = std::tuple_size_v<decltype(champs)>;
    std::string prefixe = chemin.empty() ? std::string() : std::string(chemin) + ".";
    R lu = sortie;
    std::string e;
    if (v.is_object()) {
      std::apply(
          [&](const auto&... c) {
            ((e.empty() ? (e = lire_champ(c, v.contains(std::string(c.nom))
                                                 ? &v.at(std::string(c.nom))
                                                 : nullptr,
                                          lu, prefixe))
                        : e),
             ...);
          },
          champs);
    } else if (v.is_array()) {
      if (v.size() > n)
        return std::string("tableau trop long pour ") +
               (chemin.empty() ? std::string("l'enregistrement") : "« " + std::string(chemin) + " »") +
               " (" + std::to_string(v.size()) + " valeurs, " + std::to_string(n) + " attendues)";
      size_t i = 0;
      std::apply(
          [&](const auto&... c) {
            ((e.empty() ? (e = lire_champ(c, i < v.size() ? &v[i] : nullptr, lu, prefixe), ++i, e)
                        : e),
             ...);
          },
          champs);
    } else {
      return detail_json::erreur_type(chemin.empty() ? std::string_view("enregistrement") : chemin,
                                      "un objet", v);
    }
    if (!e.empty()) return e;
    sortie = std::move(lu);
    return {};
  }

  static JsonOrdonne ecrire(const R& r) {
    JsonOrdonne o = JsonOrdonne::object();
    auto champs = detail_json::champs_de<R>();
    std::apply(
        [&](const auto&... c) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(r.*(c.membre))>;
                if constexpr (detail_json::est_optional<M>::value) {
                  if (c.omettre_vide && !(r.*(c.membre))) return;
                }
                o[std::string(c.nom)] = CodecJson<M>::ecrire(r.*(c.membre));
              }(),
              ...);
        },
        champs);
    return o;
  }

 private:
  template <class C>
  static std::string lire_champ(const C& c, const Json* valeur, R& lu, const std::string& prefixe) {
    using M = std::remove_cvref_t<decltype(lu.*(c.membre))>;
    std::string chemin = prefixe + std::string(c.nom);
    if (valeur == nullptr) {
      if constexpr (detail_json::est_optional<M>::value) {
        if (c.presence == Presence::Requis) (lu.*(c.membre)).reset();
        return {};
      } else {
        if (c.presence == Presence::Facultatif) return {};
        return "clé « " + chemin + " » manquante";
      }
    }
    return CodecJson<M>::lire(*valeur, lu.*(c.membre), chemin);
  }
};

// ---------------------------------------------------------------------------
// Whole records.

// From a value already parsed (a command's argument, a message's payload).
template <class T>
Resultat<T> enregistrement_depuis_json(const Json& valeur) {
  T sortie{};
  auto e = CodecJson<T>::lire(valeur, sortie, "");
  if (!e.empty()) return erreur(std::move(e));
  return sortie;
}

// From text: strict parse, then the record rules.
template <class T>
Resultat<T> enregistrement_lire(std::string_view texte) {
  auto valeur = json_analyser(texte);
  if (!valeur.ok()) return erreur(valeur.erreur());
  return enregistrement_depuis_json<T>(*valeur);
}

template <class T>
JsonOrdonne enregistrement_vers_json(const T& valeur) {
  return CodecJson<T>::ecrire(valeur);
}

template <class T>
std::string enregistrement_ecrire(const T& valeur, Format format = Format::Compact) {
  return json_ecrire(enregistrement_vers_json(valeur), format);
}

}  // namespace kaldo
