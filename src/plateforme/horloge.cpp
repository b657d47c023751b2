/*
 * Reads the standard steady and system clocks as unsigned counts, behind one instance shared by
 * the process.
 */
#include "plateforme/horloge.h"

#include <chrono>

namespace kaldo {

uint64_t HorlogeSysteme::monotone_ms() const {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t HorlogeSysteme::secondes_unix() const {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // Without this test a clock set one second before 1970 would give -1, cast to
  // 18446744073709551615.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t HorlogeSysteme::millisecondes_unix() const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::shared_ptr<Horloge> horloge_systeme() {
  // Built on the first call, once even if several threads race.
  static std::shared_ptr<Horloge> h = std::make_shared<HorlogeSysteme>();
  return h;
}

}  // namespace kaldo
