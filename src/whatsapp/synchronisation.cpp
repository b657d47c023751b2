// Starting the page's export of the shared inbox.
#include "coquille/coquille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "whatsapp/moteur.h"

namespace kaldo {

// The script tests for `window.__kaldoWa.synchroniser` first, so on a page where the page script
// has not installed it, the call does nothing instead of throwing.
std::string script_synchronisation(const nlohmann::ordered_json& consigne) {
  return "(function(){if(window.__kaldoWa&&window.__kaldoWa.synchroniser){window.__kaldoWa.synchroniser(" +
         json_pour_script(consigne) + ");}})();";
}

// Does nothing during a logout or when the gateway has no instruction to give. Otherwise it joins
// the gateway's starting point to the limits from the settings and hands the result to the page.
void synchronisation_lancer(Application& app, MoteurWa& moteur) {
  if (moteur.deconnexion_en_cours.load()) return;
  auto depuis = moteur.passerelle_lire()->consigne_sync();
  if (!depuis) return;
  nlohmann::ordered_json consigne = nlohmann::ordered_json::object();
  // A value that is not an object gives `end()`, just like a missing key, so both reach the page
  // as a null `depuis`.
  auto it = depuis->is_object() ? depuis->find("depuis") : depuis->end();
  consigne["depuis"] = it != depuis->end() ? nlohmann::ordered_json(*it) : nlohmann::ordered_json(nullptr);
  consigne["discussions"] = moteur.reglages.sync_discussions;
  consigne["messages"] = moteur.reglages.sync_messages;
  consigne["jours"] = moteur.reglages.sync_jours;
  consigne["max"] = 2000;
  auto vue = app.vue(VUE_WHATSAPP);
  if (!vue || !vue->existe()) return;
  if (auto r = vue->evaluer(script_synchronisation(consigne)); !r)
    diagnostic("WhatsApp : synchronisation de la boîte partagée non lancée (" + r.erreur() + ")");
}

}  // namespace kaldo
