/*
 * Turns the queue of batches into a JSON array and back, the writer joining the text by hand and
 * the reader using the DescriptionJson field list, so the keys seq and items must stay the same in
 * both places.
 */
#include "bureau/lots.h"

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"

namespace kaldo {

template <>
struct DescriptionJson<Lot> {
  static auto champs() { return std::tuple{champ("seq", &Lot::seq), champ("items", &Lot::items)}; }
};

std::string lots_serialiser(const FileLots& lots) {
  std::string s = "[";
  for (size_t i = 0; i < lots.size(); ++i) {
    if (i) s += ',';
    s += "{\"seq\":" + std::to_string(lots[i].seq) + ",\"items\":[";
    for (size_t k = 0; k < lots[i].items.size(); ++k) {
      if (k) s += ',';
      s += json_ecrire(lots[i].items[k]);
    }
    s += "]}";
  }
  s += ']';
  return s;
}

Resultat<FileLots> lots_lire(std::string_view texte) {
  return bureau_json::tableau_lire<Lot>(texte, [](const Json& v, size_t rang) -> Resultat<Lot> {
    Lot lot{};
    const std::string chemin = "[" + std::to_string(rang) + "]";
    auto e = CodecJson<Lot>::lire(v, lot, chemin);
    // The number is checked only once both fields have been read; a bad number in the third batch
    // is located at [2].seq.
    if (e.empty()) e = bureau_json::numero_verifier(lot.seq, chemin + ".seq");
    if (!e.empty()) return erreur(std::move(e));
    return lot;
  });
}

void lots_ecrire(const FileLots& lots, const std::optional<std::filesystem::path>& dossier) {
  if (!dossier) return;
  fichier_bureau_deposer_libelle(*dossier / FICHIER_LOTS, lots_serialiser(lots), LIBELLE_LOTS);
}

}  // namespace kaldo
