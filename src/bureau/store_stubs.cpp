// Temporary definitions so the area links while the store is written.
#include "bureau/curseurs.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/index_wa.h"
#include "bureau/lots.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"

namespace kaldo {

// Finds nothing at any path, and the two functions below leave the disk untouched.
std::optional<std::string> fichier_bureau_lire(const std::filesystem::path&, std::string_view) { return std::nullopt; }
void fichier_bureau_ecrire(const std::filesystem::path&, std::string_view, std::string_view, std::string_view) {}
void bureau_fichiers_effacer(const std::filesystem::path&) {}

std::optional<Identite> identite_lire(const std::filesystem::path&) { return std::nullopt; }
std::string identite_serialiser(const Identite&) { return {}; }
// The only one of these definitions that reports a failure; the readers returning a Resultat
// succeed with an empty value.
Resultat<void> identite_ecrire(const std::filesystem::path&, const Identite&) { return erreur("non disponible"); }
// The text comes back unchanged, so two spellings of one name stay different.
std::string magasin_normaliser(std::string_view t) { return std::string(t); }
// Both values are ignored: even two different ones compare as Rien.
ComparaisonMagasin magasin_comparer(const std::optional<std::string>&, const std::optional<std::string>&) {
  return comparaison::Rien{};
}
Conciliation bureau_concilier(const std::filesystem::path&, const std::optional<std::string>&) {
  return Conciliation::rien;
}

// Every state gives the same word, and the reader below recognises none, so a state cannot make
// the round trip through text.
std::string_view etat_ordre_texte(EtatOrdre) { return "en_file"; }
std::optional<EtatOrdre> etat_ordre_lire(std::string_view) { return std::nullopt; }
std::string ordres_serialiser(const Registre&) { return "{}"; }
// The text is not looked at: malformed input also succeeds, with an empty registry.
Resultat<Registre> ordres_lire(std::string_view) { return Registre{}; }
void ordres_en_file_retirer(Registre&) {}
void registre_elaguer(Registre&, int64_t) {}
void registre_ecrire(const std::optional<std::filesystem::path>&, Registre&, int64_t) {}

std::string sortie_serialiser(const Sortie&) { return "{}"; }
std::string sorties_serialiser(const FileSorties&) { return "[]"; }
Resultat<FileSorties> sorties_lire(std::string_view) { return FileSorties{}; }
// Returns a copy of the whole queue whatever the age of its reports, since the time is ignored.
FileSorties sorties_filtrer(const FileSorties& s, int64_t) { return s; }
void sorties_ecrire(const std::optional<std::filesystem::path>&, const FileSorties&) {}

// The deque keeps its length whatever bound is given.
void vus_couper(std::deque<std::string>&, size_t) {}
std::string curseur_serialiser(const Curseur&) { return "{}"; }
Resultat<Curseur> curseur_lire(std::string_view) { return Curseur{}; }
void curseur_ecrire(const Curseur&, const std::filesystem::path&) {}
std::string curseur_sync_serialiser(const CurseurSync&) { return "{}"; }
Resultat<CurseurSync> curseur_sync_lire(std::string_view) { return CurseurSync{}; }
void curseur_sync_ecrire(const CurseurSync&, const std::optional<std::filesystem::path>&) {}

std::string lots_serialiser(const FileLots&) { return "[]"; }
Resultat<FileLots> lots_lire(std::string_view) { return FileLots{}; }
void lots_ecrire(const FileLots&, const std::optional<std::filesystem::path>&) {}

// The same text whatever the index holds, so two contents cannot be told apart by it.
std::string index_serialiser(const IndexWa&) { return "{}"; }
Resultat<IndexWa> index_lire(std::string_view) { return IndexWa{}; }
void index_ecrire(const IndexWa&, const std::filesystem::path&) {}
void index_elaguer(IndexWa&, int64_t) {}
// No id is ever found, so a lookup made through lot_preparer leaves the item without a "cmid".
std::optional<std::string> index_cmid_chercher(const IndexVerrouille&, std::string_view) { return std::nullopt; }

}  // namespace kaldo
