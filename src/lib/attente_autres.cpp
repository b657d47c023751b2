// Temporary: replaced by the pairing and the desk page commands.
#include <memory>

#include "lib/commandes.h"
#include "lib/lancement.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
}  // namespace

Reponse commande_bureau_appairer(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}
Reponse commande_bureau_whatsapp(Application&, const Appelant&, const std::string&) {
  return Json{{"ok", false}, {"error", INDISPONIBLE}};
}

}  // namespace kaldo
