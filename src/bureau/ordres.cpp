/*
 * Turns the order registry into JSON text and back, and prunes it before a save. Writing builds
 * the text by hand while reading goes through the codec and field table declared here, so both
 * must agree on the keys and the state words. A save prunes the caller's registry in place,
 * serialises it and hands the text to the deferred file writer.
 */
#include "bureau/ordres.h"

#include <algorithm>
#include <array>
#include <vector>

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {
// Indexed by the enum's numeric value in both directions: the words must keep the order of
// EtatOrdre, or saved orders would come back in another state.
constexpr std::array<std::string_view, 5> mots_etat = {"en_file", "en_cours", "envoye", "echoue",
                                                       "sans_whatsapp"};
}  // namespace

std::string_view etat_ordre_texte(EtatOrdre etat) { return mots_etat[static_cast<size_t>(etat)]; }

std::optional<EtatOrdre> etat_ordre_lire(std::string_view texte) {
  for (size_t i = 0; i < mots_etat.size(); ++i)
    if (mots_etat[i] == texte) return static_cast<EtatOrdre>(i);
  return std::nullopt;
}

template <>
struct CodecJson<EtatOrdre> {
  // An empty string means success; on an error `sortie` is left as it was.
  static std::string lire(const Json& v, EtatOrdre& sortie, std::string_view chemin) {
    if (!v.is_string()) return detail_json::erreur_type(chemin, "un texte", v);
    auto etat = etat_ordre_lire(v.get_ref<const std::string&>());
    if (!etat)
      return "état inconnu pour « " + std::string(chemin) + " » : " + v.get_ref<const std::string&>();
    sortie = *etat;
    return {};
  }
  static JsonOrdonne ecrire(EtatOrdre v) { return std::string(etat_ordre_texte(v)); }
};

template <>
struct DescriptionJson<Ordre> {
  static auto champs() {
    return std::tuple{
        champ("message_id", &Ordre::message_id), champ("etat", &Ordre::etat),
        champ("wa_id", &Ordre::wa_id),           champ("erreur", &Ordre::erreur),
        champ("code_erreur", &Ordre::code_erreur), champ("ack_serveur", &Ordre::ack_serveur),
        champ("t", &Ordre::t),                   champ("cmid", &Ordre::cmid),
    };
  }
};

namespace {

void optionnel_ajouter(std::string& s, const std::optional<std::string>& v) {
  if (v)
    bureau_json::texte_ajouter(s, *v);
  else
    s += "null";
}

}  // namespace

std::string ordres_serialiser(const Registre& registre) {
  std::string s = "{";
  bool premier = true;
  for (const auto& [attempt_id, o] : registre) {
    if (!premier) s += ',';
    premier = false;
    bureau_json::texte_ajouter(s, attempt_id);
    s += ":{\"message_id\":";
    bureau_json::texte_ajouter(s, o.message_id);
    s += ",\"etat\":\"";
    // The state goes in unescaped, being one of the fixed words above; the free texts are escaped.
    s += etat_ordre_texte(o.etat);
    s += "\",\"wa_id\":";
    optionnel_ajouter(s, o.wa_id);
    s += ",\"erreur\":";
    optionnel_ajouter(s, o.erreur);
    s += ",\"code_erreur\":";
    optionnel_ajouter(s, o.code_erreur);
    s += o.ack_serveur ? ",\"ack_serveur\":true,\"t\":" : ",\"ack_serveur\":false,\"t\":";
    s += std::to_string(o.t);
    s += ",\"cmid\":";
    optionnel_ajouter(s, o.cmid);
    s += '}';
  }
  s += '}';
  return s;
}

Resultat<Registre> ordres_lire(std::string_view texte) {
  return bureau_json::carte_lire<Ordre, Registre>(texte);
}

void registre_elaguer(Registre& registre, int64_t maintenant) {
  if (registre.empty()) return;
  // With `maintenant` at 1,000,000 the threshold is 827,200: an acknowledged order with t 827,199
  // goes, one with 827,200 stays.
  const int64_t seuil = maintenant - DUREE_ORDRE_ACQUITTE_S;
  std::erase_if(registre, [seuil](const auto& e) { return e.second.ack_serveur && e.second.t < seuil; });
  if (registre.size() <= ORDRES_MAX) return;
  // Only acknowledged orders may go: of 620 orders with 80 acknowledged, 120 are asked for, 80
  // leave and 540 remain.
  bureau_json::plus_anciens_retirer(registre, registre.size() - ORDRES_MAX,
                                    [](const Ordre& o) { return o.ack_serveur; });
}

// Expects a registry already pruned: before that, acknowledged orders that could go still count.
bool registre_plein(const Registre& registre) { return registre.size() >= ORDRES_PLAFOND; }

JetonEcriture registre_ecrire(const std::optional<std::filesystem::path>& dossier, Registre& registre,
                              int64_t maintenant) {
  // Done even without a folder, so that the registry in memory is pruned too.
  registre_elaguer(registre, maintenant);
  if (!dossier) return {};
  return fichier_bureau_deposer(*dossier / FICHIER_ORDRES, ordres_serialiser(registre),
                                std::string(LIGNE_REGISTRE_NON_SAUVE), ORDRE_DEPART_OCTETS_MAX);
}

}  // namespace kaldo
