// The engine's commands, the rest of wa_evenement once its caller is checked,
// and the engine's part of setup.
#include "whatsapp/commandes_wa.h"

#include <cstdlib>

#include "coquille/coquille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/enregistrement.h"
#include "whatsapp/moteur.h"

namespace kaldo {

// Gives nothing both when the folder cannot be located and when it cannot be created;
// moteur_construire then works without a history path.
std::optional<std::filesystem::path> reglages_dossier(const Application& app) {
  auto dossier = dossier_configuration_localiser(app.description().identifiant);
  if (!dossier) return std::nullopt;
  if (!dossier_creer(*dossier)) return std::nullopt;
  return *dossier;
}

// Takes its folder, setting value, clock and random source from the caller, so an engine can be
// built without the system ones that whatsapp_preparer supplies.
std::shared_ptr<MoteurWa> moteur_construire(const std::optional<std::filesystem::path>& dossier,
                                            const char* valeur_kaldo_whatsapp,
                                            std::shared_ptr<Horloge> horloge,
                                            std::shared_ptr<Aleatoire> aleatoire) {
  Reglages reglages = reglages_charger(dossier, valeur_kaldo_whatsapp);
  std::optional<std::filesystem::path> chemin;
  if (dossier) chemin = *dossier / FICHIER_HISTORIQUE;
  // The clock is read here, before the return statement moves it into the engine.
  auto historique = historique_charger(chemin, static_cast<int64_t>(horloge->secondes_unix()));
  return std::make_shared<MoteurWa>(std::move(chemin), reglages, std::move(historique),
                                    std::move(horloge), std::move(aleatoire));
}

// Until this has registered the engine, wa_actif answers false and wa_resume_app gives a default
// summary.
void whatsapp_preparer(Application& app) {
  auto moteur = moteur_construire(reglages_dossier(app), std::getenv("KALDO_WHATSAPP"),
                                  horloge_systeme(), aleatoire_systeme());
  app.gerer(std::move(moteur));
}

bool wa_actif(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  return moteur && moteur->actif.load();
}

ResumeWa wa_resume_app(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  return moteur ? wa_resume(*moteur) : ResumeWa{};
}

// The script does nothing when the page has no catch-up function yet, so a successful evaluation
// does not prove that the replay started.
std::string script_rattrapage(const nlohmann::json& consigne) {
  return "(function(){if(window.__kaldoWa&&window.__kaldoWa.rattraper){window.__kaldoWa.rattraper(" +
         json_pour_script(consigne) + ");}})();";
}

Resultat<void> wa_evenement_traiter(Application& app, MoteurWa& moteur, const Json& payload) {
  auto evenement = evenement_web_lire(payload);
  if (!evenement) {
    // The precise reason goes to the diagnostic only; the caller gets a fixed text.
    diagnostic("WhatsApp : événement de la page ignoré (" + citation(evenement.erreur()) + ")");
    return erreur("événement invalide");
  }
  // The two-argument overload applies the event and returns true only when the session has just
  // become ready; any other event ends here with success.
  if (!wa_evenement_traiter(moteur, std::move(*evenement))) return {};
  // The session has just become ready: replay what came in meanwhile, then
  // the shared inbox.
  if (!moteur.deconnexion_en_cours.load()) {
    // Skipped while a disconnection is under way. Without an instruction or a live view nothing is
    // replayed, and a failed evaluation is only logged: the event itself was applied, so the
    // command still succeeds.
    if (auto consigne = moteur.passerelle_lire()->consigne_rattrapage()) {
      if (auto vue = app.vue(VUE_WHATSAPP); vue && vue->existe()) {
        if (auto r = vue->evaluer(script_rattrapage(*consigne)); !r)
          diagnostic("WhatsApp : rattrapage des entrants non lancé (" + r.erreur() + ")");
      }
    }
  }
  // Outside the disconnection test, so it is launched whatever became of the catch-up, provided
  // the hook is set.
  if (moteur.crochets.synchronisation_lancer) moteur.crochets.synchronisation_lancer(app);
  return {};
}

Reponse commande_wa_etat(MoteurWa& moteur) {
  return reponse_texte(instantane_json(wa_instantane(moteur)));
}

Reponse commande_wa_journal(MoteurWa& moteur) {
  return reponse_texte(journal_json(moteur.passerelle_lire()->journal_lire()));
}

// Has no result to give, so it answers with a null JSON value.
Reponse commande_wa_reprendre(MoteurWa& moteur) {
  wa_reprendre(moteur);
  return Json();
}

// On success the answer is the id of the queued test, whose outcome comes later through events. A
// refusal travels on the error side as the JSON text of refus_json, which keeps its code and retry
// delay readable.
Reponse commande_wa_envoyer_test(MoteurWa& moteur, const std::string& to, const std::string& texte) {
  auto r = wa_envoyer_test(moteur, to, texte);
  if (!r) return Erreur{reponse_texte(refus_json(r.erreur()))};
  return Json(*r);
}

}  // namespace kaldo
