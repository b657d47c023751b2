/*
 * Turns the index into compact JSON and back, and keeps its size bounded. Saving passes through
 * `index_serialiser` to the desk's file writer; loading goes through the shared map reader, which
 * takes the field names from the description below. Those names are spelled out on both sides, so
 * a field renamed or added must change in both.
 */
#include "bureau/index_wa.h"

#include <algorithm>
#include <vector>

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"

namespace kaldo {

template <>
struct DescriptionJson<EntreeIndex> {
  static auto champs() {
    return std::tuple{champ("attempt_id", &EntreeIndex::attempt_id),
                      champ("message_id", &EntreeIndex::message_id), champ("cmid", &EntreeIndex::cmid),
                      champ("t", &EntreeIndex::t), champ("ack", &EntreeIndex::ack, Presence::Facultatif)};
  }
};

std::string index_serialiser(const IndexWa& index) {
  std::string s;
  // A size estimate only: longer entries still fit, at the cost of a reallocation.
  s.reserve(index.size() * 160 + 2);
  s += '{';
  bool premier = true;
  for (const auto& [wa_id, e] : index) {
    if (!premier) s += ',';
    premier = false;
    bureau_json::texte_ajouter(s, wa_id);
    s += ":{\"attempt_id\":";
    bureau_json::texte_ajouter(s, e.attempt_id);
    s += ",\"message_id\":";
    bureau_json::texte_ajouter(s, e.message_id);
    s += ",\"cmid\":";
    bureau_json::texte_ajouter(s, e.cmid);
    s += ",\"t\":";
    s += std::to_string(e.t);
    s += ",\"ack\":";
    s += std::to_string(e.ack);
    s += '}';
  }
  s += '}';
  return s;
}

Resultat<IndexWa> index_lire(std::string_view texte) {
  return bureau_json::carte_lire<EntreeIndex, IndexWa>(texte);
}

JetonEcriture index_ecrire(const IndexWa& index, const std::filesystem::path& dossier) {
  return fichier_bureau_deposer_libelle(dossier / FICHIER_INDEX, index_serialiser(index), LIBELLE_INDEX);
}

void index_elaguer(IndexWa& index, int64_t maintenant) {
  const int64_t seuil = maintenant - DUREE_INDEX_S;
  // The bound is inclusive: at 2,592,100 the threshold is 100, so t = 100 goes and t = 101 stays.
  std::erase_if(index, [seuil](const auto& e) { return e.second.t <= seuil; });
  // Also keeps the unsigned subtraction below from wrapping.
  if (index.size() <= INDEX_MAX) return;
  bureau_json::plus_anciens_retirer(index, index.size() - INDEX_MAX, [](const EntreeIndex&) { return true; });
}

std::optional<std::string> index_cmid_chercher(const IndexVerrouille& index, std::string_view wa_id) {
  std::lock_guard<std::mutex> g(index.verrou);
  auto it = index.entrees.find(std::string(wa_id));
  if (it == index.entrees.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later pruning cannot invalidate it.
  return it->second.cmid;
}

}  // namespace kaldo
