// Temporary: replaced by the WhatsApp engine area (engine state, settings, page events, start, logout).
#include "lib/commandes.h"
#include "lib/lancement.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
}  // namespace

Reponse commande_wa_etat(MoteurWa&) { return erreur(INDISPONIBLE); }
Reponse commande_wa_journal(MoteurWa&) { return erreur(INDISPONIBLE); }
Reponse commande_wa_reprendre(MoteurWa&) { return erreur(INDISPONIBLE); }
Reponse commande_wa_envoyer_test(MoteurWa&, const std::string&, const std::string&) {
  return erreur(INDISPONIBLE);
}
Resultat<void> wa_evenement_traiter(Application&, MoteurWa&, const Json&) { return erreur(INDISPONIBLE); }

void whatsapp_preparer(Application&) {}
bool wa_actif(Application&) { return false; }
ResumeWa wa_resume_app(Application&) { return ResumeWa{}; }

// Later: logout, the WhatsApp tab toggle and the engine start.
Reponse commande_wa_deconnecter(Application&) { return erreur(INDISPONIBLE); }
Reponse commande_onglet_whatsapp_basculer(Application&) { return erreur(INDISPONIBLE); }
bool wa_demarrer(Application&, Fenetre&, MoteurWa&) { return false; }

}  // namespace kaldo
