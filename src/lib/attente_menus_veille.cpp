// Temporary: replaced by the sleep-prevention area.
#include "lib/veille.h"

namespace kaldo {

void veille_empecher(Application&, bool) {}

}  // namespace kaldo
