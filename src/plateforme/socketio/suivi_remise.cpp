/*
 * Advances the written and read marks, which never move back.
 */
#include "plateforme/socketio/suivi_remise.h"

#include <algorithm>

namespace kaldo::sio {

void SuiviRemise::ecrit(uint64_t n) { ecrits_ = std::max(ecrits_, std::min(n, confies_)); }

bool SuiviRemise::lu(uint64_t n) {
  // With 3 handed over, lu(5) counts as 3.
  n = std::min(n, confies_);
  if (n <= lus_) return false;
  lus_ = n;
  return true;
}

}  // namespace kaldo::sio
