// Temporary: replaced by the desk link, self-update, menus and tray, start-with-the-computer and quitting areas.
#include <memory>

#include "lib/commandes.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
struct MajEnAttente {};
struct BureauCourant {};
}  // namespace

Reponse commande_bureau_appairer(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}
Reponse commande_bureau_whatsapp(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}
Reponse commande_maj_redemarrer(Application&) { return erreur("aucune_maj"); }

void etats_maj_enregistrer(ConstructionApplication& construction) {
  construction.gerer(std::make_shared<MajPrete>());
  construction.gerer(std::make_shared<MajEnAttente>());
}

void bureau_courant_enregistrer(Application& app) { app.gerer(std::make_shared<BureauCourant>()); }

void maj_fil(std::shared_ptr<Application>) {}
// Temporary: the self-update area replaces it.
void maj_installer(Application&) {}

}  // namespace kaldo
