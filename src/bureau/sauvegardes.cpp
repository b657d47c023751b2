#include "bureau/sauvegardes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "bureau/lien.h"

namespace kaldo {

namespace {

// Hands the record of `lien` kept in `nom` over to the writer thread, which
// serialises it with `serialiser` under the record's lock (`verrou`). Without
// that thread it is serialised here, where the caller holds the lock.
JetonEcriture confier(LienBureau& lien, std::string_view nom, std::mutex& (*verrou)(LienBureau&),
                      std::string (*serialiser)(const LienBureau&), std::string_view debut_ligne) {
  if (!lien.ecriture_permise()) return {};
  const auto chemin = *lien.dossier / nom;
  // Weak: the writer never keeps a link alive, nor ends one under its lock.
  std::weak_ptr<LienBureau> faible = lien.weak_from_this();
  auto jeton = fichier_bureau_produire(
      chemin,
      [faible, verrou, serialiser]() -> std::optional<std::string> {
        auto l = faible.lock();
        if (!l) return std::nullopt;
        std::lock_guard g(verrou(*l));
        return serialiser(*l);
      },
      std::string(debut_ligne));
  if (jeton) return *jeton;
  return fichier_bureau_deposer(chemin, serialiser(lien), std::string(debut_ligne));
}

std::mutex& verrou_registre(LienBureau& l) { return l.registre_verrou; }
std::mutex& verrou_sorties(LienBureau& l) { return l.sorties_verrou; }
std::mutex& verrou_entrants(LienBureau& l) { return l.entrants_verrou; }
std::mutex& verrou_index(LienBureau& l) { return l.index.verrou; }

std::string registre_texte(const LienBureau& l) { return ordres_serialiser(l.registre); }
std::string sorties_texte(const LienBureau& l) { return sorties_serialiser(l.sorties); }
std::string entrants_texte(const LienBureau& l) { return curseur_serialiser(l.entrants); }
std::string index_texte(const LienBureau& l) { return index_serialiser(l.index.entrees); }

}  // namespace

std::optional<JetonEcriture> registre_sauver(LienBureau& lien) {
  if (lien.arret.load()) return std::nullopt;
  registre_elaguer(lien.registre, static_cast<int64_t>(lien.horloge->secondes_unix()));
  return confier(lien, FICHIER_ORDRES, verrou_registre, registre_texte, LIGNE_REGISTRE_NON_SAUVE);
}

JetonEcriture sorties_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_SORTIES, verrou_sorties, sorties_texte, LIGNE_SORTIES_NON_SAUVEES);
}

JetonEcriture entrants_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_ENTRANTS, verrou_entrants, entrants_texte, LIGNE_ENTRANTS_NON_SAUVE);
}

JetonEcriture index_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_INDEX, verrou_index, index_texte,
                 "Bureau : " + std::string(LIBELLE_INDEX) + " non sauvegardé (");
}

JetonEcriture registre_dernier(const LienBureau& lien) {
  if (!lien.dossier) return {};
  return fichier_differe_dernier(*lien.dossier / FICHIER_ORDRES);
}

}  // namespace kaldo
