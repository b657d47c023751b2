#pragma once
// What the desk's file readers and writers share: the strict parse of a desk
// file, queues of texts as JSON arrays, and fast compact writing of big maps.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plateforme/ecriture_differee.h"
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

// Hands `octets` over to the desk's file writer; when the file's saves start
// failing, one line `debut_ligne` + the error + ")", and when they land again,
// one line saying it is saved again (ecriture_differee.h: `croissance`, how
// much the record must be able to grow by, when not to the size that
// failed). The content's ticket.
JetonEcriture fichier_bureau_deposer(const std::filesystem::path& chemin, std::string octets, std::string debut_ligne,
                                     std::optional<size_t> croissance = std::nullopt);
// The same for a content made on the writer thread (fichier_produire_differe);
// none when that thread cannot run.
std::optional<JetonEcriture> fichier_bureau_produire(const std::filesystem::path& chemin,
                                                     std::function<std::optional<std::string>()> produire,
                                                     std::string debut_ligne,
                                                     std::optional<size_t> croissance = std::nullopt);
// Whether the folder of `chemin` has room for the file at `octets` bytes,
// tried before something is taken that the file would then have to record:
// none when it has; otherwise the error, and the file's saves are failing as
// after a failed save of that size, with its line (fichier_differe_place_essayer).
std::optional<std::string> fichier_bureau_place_essayer(const std::filesystem::path& chemin, size_t octets,
                                                        std::string debut_ligne);
// The same with the labelled save's line "Bureau : {libelle} non sauvegardé ({})".
JetonEcriture fichier_bureau_deposer_libelle(const std::filesystem::path& chemin, std::string octets,
                                             std::string_view libelle);

namespace bureau_json {

// Deepest nesting a desk file may hold.
inline constexpr size_t PROFONDEUR_MAX = 512;

// The largest whole number that every JSON peer reads exactly (2^53): a batch
// number above it would be rounded by the gateway, and a counter near the
// 64-bit end would wrap.
inline constexpr uint64_t NUMERO_JSON_MAX = uint64_t{1} << 53;

// Empty when `numero` <= NUMERO_JSON_MAX, else the record reader's error
// "nombre hors limites pour « {chemin} »".
std::string numero_verifier(uint64_t numero, std::string_view chemin);

// Strict parse of a desk file; in the object at `carte` (a path of keys, see
// OptionsAnalyse; none: nowhere) a key given twice keeps its later value.
Resultat<Json> analyser(std::string_view texte, const std::vector<std::string>* carte = nullptr);

// Appends `texte` as a JSON string (standard escaping, UTF-8 kept; bytes that
// are not UTF-8 become U+FFFD).
void texte_ajouter(std::string& sortie, std::string_view texte);

// Reads the desk file `texte`, an object whose members are records T keyed by
// an id (a key given twice: the later record), the key naming the place in
// errors ("att-1.t").
template <class T, class Carte>
Resultat<Carte> carte_lire(std::string_view texte) {
  static const std::vector<std::string> racine;
  auto v = analyser(texte, &racine);
  if (!v) return erreur(v.erreur());
  if (!v->is_object()) return erreur(detail_json::erreur_type("fichier", "un objet", *v));
  Carte lu;
  for (auto it = v->begin(); it != v->end(); ++it) {
    T element{};
    auto e = CodecJson<T>::lire(it.value(), element, it.key());
    if (!e.empty()) return erreur(std::move(e));
    lu.emplace_hint(lu.end(), it.key(), std::move(element));
  }
  return lu;
}

// Reads the desk file `texte`, which must be an array, element by element:
// `element` (value, rank) -> Resultat<T>; the first bad element fails all.
template <class T, class Element>
Resultat<std::deque<T>> tableau_lire(std::string_view texte, Element element) {
  auto valeur = analyser(texte);
  if (!valeur) return erreur(valeur.erreur());
  if (!valeur->is_array()) return erreur(detail_json::erreur_type("fichier", "un tableau", *valeur));
  std::deque<T> lu;
  for (size_t i = 0; i < valeur->size(); ++i) {
    Resultat<T> e = element((*valeur)[i], i);
    if (!e) return erreur(e.erreur());
    lu.push_back(std::move(*e));
  }
  return lu;
}

// Removes from `carte` up to `en_trop` of the entries that `candidate`
// accepts, the smallest `t` first; equal `t` go in the map's order (as a
// stable sort by `t` would give them).
template <class Carte, class Candidate>
void plus_anciens_retirer(Carte& carte, size_t en_trop, Candidate candidate) {
  struct Place {
    int64_t t;
    size_t rang;
    typename Carte::iterator it;
  };
  std::vector<Place> places;
  size_t rang = 0;
  for (auto it = carte.begin(); it != carte.end(); ++it, ++rang)
    if (candidate(it->second)) places.push_back({it->second.t, rang, it});
  en_trop = std::min(en_trop, places.size());
  if (en_trop == 0) return;
  auto avant = [](const Place& a, const Place& b) { return a.t < b.t || (a.t == b.t && a.rang < b.rang); };
  auto fin = places.begin() + static_cast<std::ptrdiff_t>(en_trop);
  std::nth_element(places.begin(), fin - 1, places.end(), avant);
  for (auto p = places.begin(); p != fin; ++p) carte.erase(p->it);
}

}  // namespace bureau_json
}  // namespace kaldo
