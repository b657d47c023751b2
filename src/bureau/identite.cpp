#include "bureau/identite.h"

#include <functional>
#include <mutex>
#include <utility>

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

// What the readings of one content of bureau.json have already done. The
// status poll reads the file every second or two: a fault of that content is
// told once, and its rewrite under this computer tried once. Another folder or
// another content starts afresh, and so does a reading without the fault.
struct DejaFait {
  std::mutex verrou;
  std::string dossier;
  size_t empreinte = 0;
  std::string ligne;  // the fault told; empty: none
  bool reecriture_tentee = false;
};

DejaFait& deja_fait() {
  static DejaFait d;
  return d;
}

// One reading: a reading that tells no fault ends the fault told before.
class Lecture {
 public:
  Lecture(const std::filesystem::path& dossier, std::string_view texte)
      : dossier_(dossier.string()), empreinte_(std::hash<std::string_view>{}(texte)) {}
  ~Lecture() {
    if (defaut_) return;
    std::lock_guard v(deja_fait().verrou);
    caler().ligne.clear();
  }
  Lecture(const Lecture&) = delete;
  Lecture& operator=(const Lecture&) = delete;

  // Writes `ligne` unless this content has already told it.
  void signaler(const std::string& ligne) {
    defaut_ = true;
    {
      std::lock_guard v(deja_fait().verrou);
      DejaFait& d = caler();
      if (d.ligne == ligne) return;
      d.ligne = ligne;
    }
    diagnostic(ligne);
  }
  // True the first time for this content.
  bool reecriture_a_tenter() {
    std::lock_guard v(deja_fait().verrou);
    return !std::exchange(caler().reecriture_tentee, true);
  }

 private:
  // The memory, made this content's; its lock held.
  DejaFait& caler() {
    DejaFait& d = deja_fait();
    if (d.dossier != dossier_ || d.empreinte != empreinte_) {
      d.dossier = dossier_;
      d.empreinte = empreinte_;
      d.ligne.clear();
      d.reecriture_tentee = false;
    }
    return d;
  }

  std::string dossier_;
  size_t empreinte_;
  bool defaut_ = false;
};

}  // namespace

std::optional<Identite> identite_lire(const std::filesystem::path& dossier) {
  auto texte = fichier_lire(dossier / FICHIER_IDENTITE);
  if (!texte) return std::nullopt;
  Lecture lecture(dossier, *texte);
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
  // uploads' header): only to the address pairing writes for the configured
  // gateway, in its very form.
  if (identite->u != adresse_passerelle(hote_passerelle_configure())) {
    lecture.signaler("Bureau : adresse de " + std::string(FICHIER_IDENTITE) + " non autorisée, identité indisponible");
    return std::nullopt;
  }
  if (texte_protege(identite->token)) {
    // A protected token that does not open here is never sent as if it were
    // the token: the desk stays paired but is unavailable for this run.
    const auto machine = id_machine();
    auto jeton = secret_deproteger(dossier, identite->token, machine);
    if (!jeton) {
      lecture.signaler("Bureau : jeton de " + std::string(FICHIER_IDENTITE) + " non déchiffré (" +
                       jeton.erreur() + "), identité indisponible");
      return std::nullopt;
    }
    if (jeton->empty()) return std::nullopt;
    const bool renouveler = protection_a_renouveler(identite->token, machine);
    identite->token = std::move(*jeton);
    // A token sealed under the key file alone is sealed again, bound to this
    // computer, at the first reading of that content; until that succeeds
    // the old text stays and still opens. A failed rewrite is not tried again
    // on the same content: the file changes, or the next run tries.
    if (renouveler && lecture.reecriture_a_tenter()) {
      if (auto ecrit = identite_reecrire(dossier, *identite, *texte); !ecrit)
        lecture.signaler("Bureau : jeton de " + std::string(FICHIER_IDENTITE) + " non protégé pour ce poste (" +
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
                              const std::function<void()>& effacer) {
  auto identite = identite_lire(dossier);
  if (!identite) return Conciliation::rien;
  auto comparaison = magasin_comparer(identite->magasin, configure);
  if (std::holds_alternative<comparaison::Change>(comparaison)) {
    if (effacer) effacer();
    else bureau_fichiers_effacer(dossier);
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
