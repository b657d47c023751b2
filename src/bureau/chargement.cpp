/*
 * Restores the link's records from their folder when it starts. Each function reads and parses one
 * file through a shared template, where both kinds of failure end as an empty optional, then
 * either falls back to an empty or new record or repairs and trims what was read. The functions
 * share no state, and the caller owns what they return.
 */
#include "bureau/chargement.h"

#include <algorithm>

#include "bureau/fichiers_bureau.h"
#include "bureau/lien.h"
#include "plateforme/diagnostic.h"

namespace kaldo {

namespace {

// Reads `nom` with `lecteur`; none when the file counts as missing or does
// not parse (then the line "Bureau : {nom} illisible ({erreur}), {suite}").
template <class Lecteur>
auto charger(const std::filesystem::path& dossier, std::string_view nom, std::string_view suite,
             Lecteur lecteur) -> std::optional<std::remove_cvref_t<decltype(*lecteur(""))>> {
  auto texte = fichier_bureau_lire(dossier, nom);
  if (!texte) return std::nullopt;
  auto lu = lecteur(*texte);
  if (!lu) {
    diagnostic("Bureau : " + std::string(nom) + " illisible (" + citation(lu.erreur()) + "), " + std::string(suite));
    return std::nullopt;
  }
  return std::move(*lu);
}

}  // namespace

Registre ordres_charger(const std::filesystem::path& dossier, std::vector<Sortie>& refus) {
  auto registre = charger(dossier, FICHIER_ORDRES, "registre vide", ordres_lire);
  // Here `refus` stays as the caller passed it; after a successful read it is replaced, not added
  // to.
  if (!registre) return {};
  refus = ordres_reparer(*registre);
  return std::move(*registre);
}

FileSorties sorties_charger(const std::filesystem::path& dossier, int64_t maintenant) {
  auto sorties = charger(dossier, FICHIER_SORTIES, "file vide", sorties_lire);
  if (!sorties) return {};
  // Filtered before the cut, so that entries the filter drops take none of the 500 places: 700
  // read and 250 filtered out leave 450, and nothing is cut.
  FileSorties gardees = sorties_filtrer(*sorties, maintenant);
  while (gardees.size() > SORTIES_MAX_DEMARRAGE) gardees.pop_front();
  return gardees;
}

Curseur curseur_charger(const std::filesystem::path& dossier, int64_t maintenant) {
  auto curseur = charger(dossier, FICHIER_ENTRANTS, "curseur neuf", curseur_lire);
  if (curseur && curseur->t < 0) {
    diagnostic("Bureau : " + std::string(FICHIER_ENTRANTS) + " invalide, curseur neuf");
    curseur.reset();
  }
  if (curseur) {
    vus_couper(curseur->vus, VUS_ENTRANTS_MAX);
    return std::move(*curseur);
  }
  Curseur neuf{maintenant, {}};
  // Without this write, a restart before any other save would find no usable cursor again and
  // begin from its own, later second.
  curseur_ecrire(neuf, dossier);
  return neuf;
}

IndexWa index_charger(const std::filesystem::path& dossier, int64_t maintenant) {
  auto index = charger(dossier, FICHIER_INDEX, "index vide", index_lire);
  if (!index) return {};
  index_elaguer(*index, maintenant);
  return std::move(*index);
}

CurseurSync curseur_sync_charger(const std::filesystem::path& dossier) {
  auto curseur = charger(dossier, FICHIER_SYNC, "curseur vide", curseur_sync_lire);
  if (!curseur) return {};
  vus_couper(curseur->vus, VUS_SYNC_MAX);
  return std::move(*curseur);
}

FileLots lots_charger(const std::filesystem::path& dossier) {
  auto lots = charger(dossier, FICHIER_LOTS, "aucun lot à rejouer", lots_lire);
  if (!lots) return {};
  // Batches with the same seq keep their order in the file: 3, 1, 3 becomes 1, 3, 3 with the first
  // 3 still ahead.
  std::stable_sort(lots->begin(), lots->end(), [](const Lot& a, const Lot& b) { return a.seq < b.seq; });
  return std::move(*lots);
}

}  // namespace kaldo
