// Temporary: replaced by the WhatsApp view area (logout, the WhatsApp tab
// toggle and the engine start).
#include "lib/commandes.h"
#include "lib/lancement.h"

namespace kaldo {

namespace {
const char* const INDISPONIBLE = "commande indisponible";
}  // namespace


}  // namespace kaldo
