#include "lib/vues_relance.h"

#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo {

Resultat<void> vues_fermer_pour_relance(Application& app) { return app.vues_fermer(DELAI_FIN_MOTEUR_WEB); }

void vues_rouvrir_apres_relance(Application& app) {
  const bool wa_fermee = !app.vue(VUE_WHATSAPP);
  // The send the closed page had can never be answered: decided now, not by
  // the no-answer watchdog minutes later.
  if (wa_fermee) {
    if (auto moteur = app.etat<MoteurWa>()) moteur_envoi_page_perdue(*moteur);
  }
  if (auto r = app.vues_rouvrir(DELAI_RETOUR_VUES); !r.ok()) diagnostic("Mise à jour : retour des vues imparfait (" + r.erreur() + ")");
  if (!wa_fermee || !app.vue(VUE_WHATSAPP)) return;
  if (auto moteur = app.etat<MoteurWa>()) wa_vue_revenue(*moteur);
}

}  // namespace kaldo
