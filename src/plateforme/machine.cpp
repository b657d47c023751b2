#include "plateforme/machine.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace kaldo {

std::optional<std::string> nom_machine() {
  char nom[HOST_NAME_MAX + 1] = {};
  if (::gethostname(nom, sizeof nom - 1) != 0) return std::nullopt;
  std::string r(nom, ::strnlen(nom, sizeof nom));
  if (r.empty()) return std::nullopt;
  return r;
}

}  // namespace kaldo
