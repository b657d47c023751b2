#include "bureau/sauvegardes.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "bureau/lien.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

// Hands the record of `lien` kept in `nom` over to the writer thread, which
// copies it under the record's lock (`verrou`, held only for the copy) and
// serialises the copy with `serialiser`. Without that thread it is serialised
// here, where the caller holds the lock. `croissance`: as the writer's.
template <class Enregistrement>
JetonEcriture confier(LienBureau& lien, std::string_view nom, std::mutex& (*verrou)(LienBureau&),
                      Enregistrement& (*enregistrement)(LienBureau&),
                      std::string (*serialiser)(const Enregistrement&), std::string_view debut_ligne,
                      std::optional<size_t> croissance = std::nullopt) {
  if (!lien.ecriture_permise()) return {};
  const auto chemin = *lien.dossier / nom;
  // Weak: the writer never keeps a link alive, nor ends one under its lock.
  std::weak_ptr<LienBureau> faible = lien.weak_from_this();
  auto jeton = fichier_bureau_produire(
      chemin,
      [faible, verrou, enregistrement, serialiser]() -> std::optional<std::string> {
        auto l = faible.lock();
        if (!l) return std::nullopt;
        std::optional<Enregistrement> copie;
        {
          std::lock_guard g(verrou(*l));
          copie.emplace(enregistrement(*l));
        }
        return serialiser(*copie);
      },
      std::string(debut_ligne), croissance);
  if (jeton) return *jeton;
  return fichier_bureau_deposer(chemin, serialiser(enregistrement(lien)), std::string(debut_ligne), croissance);
}

std::mutex& verrou_registre(LienBureau& l) { return l.registre_verrou; }
std::mutex& verrou_sorties(LienBureau& l) { return l.sorties_verrou; }
std::mutex& verrou_entrants(LienBureau& l) { return l.entrants_verrou; }
std::mutex& verrou_index(LienBureau& l) { return l.index.verrou; }

Registre& registre_de(LienBureau& l) { return l.registre; }
FileSorties& sorties_de(LienBureau& l) { return l.sorties; }
Curseur& entrants_de(LienBureau& l) { return l.entrants; }
IndexWa& index_de(LienBureau& l) { return l.index.entrees; }

std::string index_texte(const IndexWa& i) { return index_serialiser(i); }

}  // namespace

std::optional<JetonEcriture> registre_sauver(LienBureau& lien) {
  if (lien.arret.load()) return std::nullopt;
  registre_elaguer(lien.registre, static_cast<int64_t>(lien.horloge->secondes_unix()));
  // Its failing state ends once it can take one more order: until then the
  // intake refuses orders (registre_en_echec), whatever smaller content lands.
  return confier(lien, FICHIER_ORDRES, verrou_registre, registre_de, ordres_serialiser, LIGNE_REGISTRE_NON_SAUVE,
                 ORDRE_DEPART_OCTETS_MAX);
}

JetonEcriture sorties_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_SORTIES, verrou_sorties, sorties_de, sorties_serialiser, LIGNE_SORTIES_NON_SAUVEES);
}

JetonEcriture entrants_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_ENTRANTS, verrou_entrants, entrants_de, curseur_serialiser, LIGNE_ENTRANTS_NON_SAUVE);
}

JetonEcriture index_sauver(LienBureau& lien) {
  return confier(lien, FICHIER_INDEX, verrou_index, index_de, index_texte,
                 "Bureau : " + std::string(LIBELLE_INDEX) + " non sauvegardé (");
}

JetonEcriture registre_dernier(const LienBureau& lien) {
  if (!lien.dossier) return {};
  return fichier_differe_dernier(*lien.dossier / FICHIER_ORDRES);
}

std::optional<std::string> registre_en_echec(const LienBureau& lien) {
  if (!lien.dossier) return std::nullopt;
  return fichier_differe_en_echec(*lien.dossier / FICHIER_ORDRES);
}

std::optional<std::string> registre_place_manquante(LienBureau& lien) {
  if (!lien.ecriture_permise()) return std::nullopt;
  const auto chemin = *lien.dossier / FICHIER_ORDRES;
  // Far from full, the look is all it costs: no flush per order.
  if (fichier_place_assuree(chemin, ORDRE_DEPART_OCTETS_MAX)) return std::nullopt;
  // The size its end waits for (registre_sauver): the registry now, grown by
  // what the order adds as it leaves.
  return fichier_bureau_place_essayer(chemin, ordres_serialiser(lien.registre).size() + ORDRE_DEPART_OCTETS_MAX,
                                      std::string(LIGNE_REGISTRE_NON_SAUVE));
}

void retrait_noter(LienBureau& lien, const std::string& id, const JetonEcriture& jeton) {
  // Those on disk wait for nothing any more. Past the bound (a disk that
  // never takes the registry again, with order after order handed back),
  // the oldest are no longer noted one by one: every refusal of an id not
  // noted waits for the newest of them.
  std::erase_if(lien.retraits, [](const auto& r) { return fichier_differe_etat(r.second) == EtatJeton::pose; });
  lien.retraits[id] = jeton;
  while (lien.retraits.size() > ORDRES_PLAFOND) {
    auto plus_ancien = std::min_element(lien.retraits.begin(), lien.retraits.end(),
                                        [](const auto& a, const auto& b) { return a.second.numero < b.second.numero; });
    if (plus_ancien->second.numero > lien.retraits_oublies.numero) lien.retraits_oublies = plus_ancien->second;
    lien.retraits.erase(plus_ancien);
  }
}

JetonEcriture retrait_attendu(const LienBureau& lien, const std::string& id) {
  if (auto i = lien.retraits.find(id); i != lien.retraits.end()) return i->second;
  return lien.retraits_oublies;
}

}  // namespace kaldo
