// Temporary: replaced by the WhatsApp view area (logout, the WhatsApp tab
// toggle and the engine start).
#include "lib/commandes.h"
#include "lib/lancement.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
}  // namespace

Reponse commande_wa_deconnecter(Application&) { return erreur(INDISPONIBLE); }
Reponse commande_onglet_whatsapp_basculer(Application&) { return erreur(INDISPONIBLE); }
bool wa_demarrer(Application&, Fenetre&, MoteurWa&) { return false; }

}  // namespace kaldo
