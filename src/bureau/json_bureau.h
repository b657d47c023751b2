#pragma once
// What the desk's file readers and writers share: the strict parse of a desk
// file, queues of texts as JSON arrays, and fast compact writing of big maps.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/enregistrement.h"

namespace kaldo {

template <class T>
struct CodecJson<std::deque<T>> {
  static std::string lire(const Json& v, std::deque<T>& sortie, std::string_view chemin) {
    std::vector<T> lu;
    auto e = CodecJson<std::vector<T>>::lire(v, lu, chemin);
    if (!e.empty()) return e;
    sortie.assign(std::make_move_iterator(lu.begin()), std::make_move_iterator(lu.end()));
    return {};
  }
  static JsonOrdonne ecrire(const std::deque<T>& v) {
    JsonOrdonne a = JsonOrdonne::array();
    for (const auto& x : v) a.push_back(CodecJson<T>::ecrire(x));
    return a;
  }
};

namespace bureau_json {

// Deepest nesting a desk file may hold.
inline constexpr size_t PROFONDEUR_MAX = 512;

// Strict parse of a desk file; in the object at `carte` (a path of keys, see
// OptionsAnalyse; none: nowhere) a key given twice keeps its later value.
Resultat<Json> analyser(std::string_view texte, const std::vector<std::string>* carte = nullptr);

// Appends `texte` as a JSON string (standard escaping, UTF-8 kept; bytes that
// are not UTF-8 become U+FFFD).
void texte_ajouter(std::string& sortie, std::string_view texte);

// Reads every member of the object `v` as a record T, the key naming the
// place in errors ("att-1.t").
template <class T, class Carte>
Resultat<Carte> carte_lire(const Json& v) {
  if (!v.is_object()) return erreur(detail_json::erreur_type("fichier", "un objet", v));
  Carte lu;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T element{};
    auto e = CodecJson<T>::lire(it.value(), element, it.key());
    if (!e.empty()) return erreur(std::move(e));
    lu.emplace_hint(lu.end(), it.key(), std::move(element));
  }
  return lu;
}

}  // namespace bureau_json
}  // namespace kaldo
