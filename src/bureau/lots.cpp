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
  auto valeur = bureau_json::analyser(texte);
  if (!valeur) return erreur(valeur.erreur());
  if (!valeur->is_array()) return erreur(detail_json::erreur_type("fichier", "un tableau", *valeur));
  FileLots lu;
  for (size_t i = 0; i < valeur->size(); ++i) {
    Lot lot{};
    auto e = CodecJson<Lot>::lire((*valeur)[i], lot, "[" + std::to_string(i) + "]");
    if (!e.empty()) return erreur(std::move(e));
    lu.push_back(std::move(lot));
  }
  return lu;
}

void lots_ecrire(const FileLots& lots, const std::optional<std::filesystem::path>& dossier) {
  if (!dossier) return;
  fichier_bureau_ecrire(*dossier, FICHIER_LOTS, lots_serialiser(lots), LIBELLE_LOTS);
}

}  // namespace kaldo
