// The desk commands of the shop's pages.
#include "lib/bureau_commandes.h"

#include "bureau/identite.h"
#include "bureau/lien.h"
#include "contexte/constantes.h"
#include "lib/configuration.h"
#include "lib/disposition.h"
#include "plateforme/unicode.h"
#include "plateforme/url.h"
#include "whatsapp/deconnexion.h"
#include "whatsapp/etat.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

// Answers the shop page's calls about pairing this computer and driving its WhatsApp engine. Each
// command goes through appelant_valider before it acts, and a refusal comes back as an ordinary
// JSON answer, not as a command error. Here the leading dot and the strict length test demand a
// real subdomain: with the domain "exemple.test", "a.exemple.test" passes while "exemple.test" and
// "aexemple.test" do not.
bool sous_domaine_produit(std::string_view hote) {
  std::string suffixe = "." + std::string(domaine_web);
  return hote.size() > suffixe.size() && hote.ends_with(suffixe);
}

// The text under `cle` of the page's info, when it is an object holding a string there.
JsonOrdonne texte_info(const std::optional<Json>& info, const char* cle) {
  if (info && info->is_object()) {
    auto it = info->find(cle);
    if (it != info->end() && it->is_string()) return it->get<std::string>();
  }
  // Absent info, a missing key and a value that is not a string all end here, so the page gets an
  // explicit null.
  return nullptr;
}

JsonOrdonne etat_bureau(Application& app, MoteurWa& moteur) {
  auto magasin = shop_config_lire(app);
  std::optional<Identite> identite;
  if (auto dossier = dossier_donnees_locales(app)) identite = identite_lire(*dossier);
  // Paired for another shop counts as not paired; the file is left as it is
  // (the detach comes with the next engine start or shop save).
  if (identite && std::holds_alternative<comparaison::Change>(magasin_comparer(identite->magasin, magasin))) identite.reset();

  // The engine fields below all come from this one copy, so etat and restreint cannot contradict
  // each other within an answer.
  InstantaneMoteur s = wa_instantane(moteur);
  // An empty optional becomes null, which keeps the key present in the answer.
  auto optionnel = [](const auto& v) { return v ? JsonOrdonne(*v) : JsonOrdonne(nullptr); };
  JsonOrdonne r = JsonOrdonne::object();
  r["ok"] = true;
  r["actif"] = s.actif;
  r["appaire"] = identite.has_value();
  r["deviceId"] = identite ? JsonOrdonne(identite->device_id) : JsonOrdonne(nullptr);
  r["passerelleConnectee"] = s.passerelle_connectee;
  r["etat"] = std::string(etat_wa_nom(s.etat));
  r["raison"] = optionnel(s.raison);
  r["wajs"] = texte_info(s.info, "wajs");
  r["waweb"] = texte_info(s.info, "waweb");
  r["dernierEvenementIlYaS"] = optionnel(s.dernier_evenement_s);
  r["envoisHeure"] = s.envois_heure;
  r["envoisJour"] = s.envois_jour;
  r["restreint"] = s.etat == EtatWa::restreint;
  return r;
}

}  // namespace

// Returns nothing when the caller is accepted, otherwise the error code to send back. The label
// test is on the prefix alone, so "onglet" followed by anything passes it.
std::optional<std::string> appelant_valider(Application& app, const Appelant& appelant) {
  if (!appelant.vue.starts_with("onglet")) return "appelant_non_autorise";
  std::optional<std::string> page;
  // An address that does not parse or has no host leaves page empty, which the test below refuses.
  if (auto a = url_analyser(appelant.adresse_document); a.ok() && a->avec_hote && !a->hote.empty())
    page = texte_minuscules(a->hote);
  std::optional<std::string> magasin;
  if (auto m = shop_config_lire(app)) magasin = texte_minuscules(*m);
  // Both hosts are lowercased by now, so case does not matter. Equality keeps out the other shops
  // of the same domain, and the subdomain test still refuses a configured host that lies outside
  // it.
  if (!page || !magasin || *page != *magasin || !sous_domaine_produit(*page)) return "magasin_non_autorise";
  return std::nullopt;
}

JsonOrdonne bureau_appairer(Application& app, const Appelant& appelant, std::string_view qr,
                            const OptionsAppairage& options) {
  if (auto refus = appelant_valider(app, appelant)) return reponse_bureau_echec(*refus);
  return appairer(app, qr, options);
}

JsonOrdonne bureau_whatsapp(Application& app, const Appelant& appelant, std::string_view action) {
  if (auto refus = appelant_valider(app, appelant)) return reponse_bureau_echec(*refus);
  // The two update actions come before the engine lookup, so they work even when no MoteurWa is
  // registered.
  if (action == "redemarrer_maj") {
    if (!commande_maj_redemarrer(app).ok()) return reponse_bureau_echec("aucune_maj");
    return reponse_bureau_ok();
  }
  if (action == "maj_prete") {
    auto version = maj_prete_lire(app);
    JsonOrdonne r = JsonOrdonne::object();
    r["ok"] = true;
    r["prete"] = version.has_value();
    r["version"] = version ? JsonOrdonne(*version) : JsonOrdonne(nullptr);
    return r;
  }
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return reponse_bureau_echec("indisponible");
  if (action == "etat") return etat_bureau(app, *moteur);
  if (action == "afficher" || action == "masquer" || action == "console") {
    // The view actions need an active engine; etat and deconnecter do not.
    if (!wa_instantane(*moteur).actif) return reponse_bureau_echec("inactif");
    wa_action_vue(app, action);
    return reponse_bureau_ok();
  }
  if (action == "deconnecter") {
    // The desk link is stopped and erased before the WhatsApp logout is asked for.
    bureau_arreter_effacer(app);
    wa_deconnecter(app);
    return reponse_bureau_ok();
  }
  // Reached only when the engine exists; without it an unknown action gets indisponible.
  return reponse_bureau_echec("action_inconnue");
}

Reponse commande_bureau_appairer(Application& app, const Appelant& appelant, const std::string& qr) {
  // The options are computed as an argument, hence before the caller is checked, even for a call
  // that is then refused.
  return bureau_appairer(app, appelant, qr, options_appairage(app));
}

Reponse commande_bureau_whatsapp(Application& app, const Appelant& appelant, const std::string& action) {
  return bureau_whatsapp(app, appelant, action);
}

}  // namespace kaldo
