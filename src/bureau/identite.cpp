#include "bureau/identite.h"

#include "bureau/appairage.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/enregistrement.h"
#include "plateforme/fichiers.h"
#include "plateforme/machine.h"
#include "plateforme/protection.h"
#include "plateforme/unicode.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

template <>
struct DescriptionJson<Identite> {
  static auto champs() {
    return std::tuple{
        champ("u", &Identite::u),
        champ("token", &Identite::token),
        champ("device_id", &Identite::device_id),
        champ("name", &Identite::name),
        champ("shop_name", &Identite::shop_name),
        champ_omis_si_vide("magasin", &Identite::magasin),
    };
  }
};

namespace {

// Protects the token and writes the file; the caller holds the file's lock.
Resultat<void> identite_poser(const std::filesystem::path& dossier, const Identite& identite) {
  auto protege = secret_proteger(dossier, identite.token);
  if (!protege) return erreur("jeton non protégé : " + protege.erreur());
  Identite sur_disque = identite;
  sur_disque.token = std::move(*protege);
  return fichier_ecrire_atomique(dossier / FICHIER_IDENTITE, identite_serialiser(sur_disque));
}

// Writes `identite` again only while the file still holds `lu`, the bytes it
// was read from: a pairing's newer identity, or a detach's deletion, wins.
Resultat<void> identite_reecrire(const std::filesystem::path& dossier, const Identite& identite,
                                 const std::string& lu) {
  std::lock_guard verrou(identite_fichier_verrou());
  auto actuel = fichier_lire(dossier / FICHIER_IDENTITE);
  if (!actuel || *actuel != lu) return {};
  return identite_poser(dossier, identite);
}

}  // namespace

std::optional<Identite> identite_lire(const std::filesystem::path& dossier) {
  auto texte = fichier_lire(dossier / FICHIER_IDENTITE);
  if (!texte) return std::nullopt;
  auto valeur = bureau_json::analyser(*texte);
  // In the array form only `magasin` may be left out.
  if (valeur && valeur->is_array() && valeur->size() < 5)
    valeur = erreur("tableau trop court pour l'enregistrement (" + std::to_string(valeur->size()) +
                    " valeurs, 5 attendues)");
  auto identite = valeur ? enregistrement_depuis_json<Identite>(*valeur) : Resultat<Identite>(erreur(valeur.erreur()));
  if (!identite) {
    diagnostic("Bureau : " + std::string(FICHIER_IDENTITE) + " illisible (" + citation(identite.erreur()) + ")");
    return std::nullopt;
  }
  if (identite->token.empty()) return std::nullopt;
  // The token goes wherever `u` says (the socket's authentication, the
  // uploads' header): only to the gateway that pairing would accept.
  if (!adresse_passerelle_permise(identite->u, hote_passerelle_configure())) {
    diagnostic("Bureau : adresse de " + std::string(FICHIER_IDENTITE) + " non autorisée, identité indisponible");
    return std::nullopt;
  }
  if (texte_protege(identite->token)) {
    // A protected token that does not open here is never sent as if it were
    // the token: the desk stays paired but is unavailable for this run.
    const auto machine = id_machine();
    auto jeton = secret_deproteger(dossier, identite->token, machine);
    if (!jeton) {
      diagnostic("Bureau : jeton de " + std::string(FICHIER_IDENTITE) + " non déchiffré (" +
                 jeton.erreur() + "), identité indisponible");
      return std::nullopt;
    }
    if (jeton->empty()) return std::nullopt;
    const bool renouveler = protection_a_renouveler(identite->token, machine);
    identite->token = std::move(*jeton);
    // A token sealed under the key file alone is sealed again at once, bound
    // to this computer; until that succeeds the old text stays and still opens.
    if (renouveler) {
      if (auto ecrit = identite_reecrire(dossier, *identite, *texte); !ecrit)
        diagnostic("Bureau : jeton de " + std::string(FICHIER_IDENTITE) + " non protégé pour ce poste (" +
                   ecrit.erreur() + ")");
    }
  }
  return std::move(*identite);
}

std::string identite_serialiser(const Identite& identite_protegee) {
  return enregistrement_ecrire(identite_protegee, Format::Indente);
}

Resultat<void> identite_ecrire(const std::filesystem::path& dossier, const Identite& identite) {
  if (auto d = dossier_creer(dossier); !d) return erreur(d.erreur());
  std::lock_guard verrou(identite_fichier_verrou());
  return identite_poser(dossier, identite);
}

std::string magasin_normaliser(std::string_view texte) {
  std::string_view t = espaces_retirer(texte);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return texte_minuscules(t);
}

ComparaisonMagasin magasin_comparer(const std::optional<std::string>& stocke,
                                    const std::optional<std::string>& configure) {
  if (!configure) return comparaison::Rien{};
  std::string voulu = magasin_normaliser(*configure);
  if (voulu.empty()) return comparaison::Rien{};
  if (stocke) {
    std::string garde = magasin_normaliser(*stocke);
    if (!garde.empty()) {
      if (garde == voulu) return comparaison::Rien{};
      return comparaison::Change{};
    }
  }
  return comparaison::Memoriser{std::move(voulu)};
}

Conciliation bureau_concilier(const std::filesystem::path& dossier,
                              const std::optional<std::string>& configure,
                              const std::function<void()>& arreter) {
  auto identite = identite_lire(dossier);
  if (!identite) return Conciliation::rien;
  auto comparaison = magasin_comparer(identite->magasin, configure);
  if (std::holds_alternative<comparaison::Change>(comparaison)) {
    if (arreter) arreter();
    bureau_fichiers_effacer(dossier);
    return Conciliation::change;
  }
  if (auto* memoriser = std::get_if<comparaison::Memoriser>(&comparaison)) {
    identite->magasin = std::move(memoriser->magasin);
    if (auto ecrit = identite_ecrire(dossier, *identite); !ecrit)
      diagnostic("Bureau : magasin non mémorisé dans " + std::string(FICHIER_IDENTITE) + " (" +
                 ecrit.erreur() + ")");
    return Conciliation::memorise;
  }
  return Conciliation::rien;
}

}  // namespace kaldo
