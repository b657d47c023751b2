// Temporary: replaced by the desk link, menus and tray, start-with-the-computer and quitting areas.
#include <memory>

#include "lib/commandes.h"
#include "lib/lancement.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
struct BureauCourant {};
}  // namespace

Reponse commande_bureau_appairer(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}
Reponse commande_bureau_whatsapp(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}

void bureau_courant_enregistrer(Application& app) { app.gerer(std::make_shared<BureauCourant>()); }


}  // namespace kaldo
