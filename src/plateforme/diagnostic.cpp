/*
 * Writes text to standard error as single, bounded lines. `couper` does the cutting and escaping
 * for lines and quotations alike; `diagnostic` then writes and tells the observer under one lock,
 * while `invariant_rompu` writes without the lock and ends the process.
 */
#include "plateforme/diagnostic.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "plateforme/unicode.h"

namespace kaldo {
namespace {
// Built at first use, so a diagnostic issued during static initialisation finds the mutex ready.
std::mutex& verrou() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& observateur_courant() {
  static std::function<void(std::string_view)> f;
  return f;
}
void ecrire_tout(std::string_view texte) {
  while (!texte.empty()) {
    ssize_t n = ::write(STDERR_FILENO, texte.data(), texte.size());
    if (n <= 0) return;
    texte.remove_prefix(static_cast<size_t>(n));
  }
}

bool a_echapper(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// The characters of `texte`, escaped or not, as long as they fit in `max`
// bytes; then the cut's marker.
std::string couper(std::string_view texte, size_t max, bool echapper) {
  std::string r;
  size_t i = 0;
  char echappe[8];
  while (i < texte.size()) {
    CaractereLu c = caractere_lire(texte, i);
    std::string_view morceau = texte.substr(i, c.octets);
    if (echapper && !c.caractere) {
      std::snprintf(echappe, sizeof echappe, "\\x%02X", static_cast<unsigned char>(texte[i]));
      morceau = echappe;
    } else if (echapper && a_echapper(*c.caractere)) {
      std::snprintf(echappe, sizeof echappe, "\\u%04X", static_cast<unsigned>(*c.caractere));
      morceau = echappe;
    }
    if (morceau.size() > max - r.size()) break;
    r.append(morceau);
    i += c.octets;
  }
  if (i < texte.size()) r += "… [coupé, " + std::to_string(texte.size()) + " octets]";
  return r;
}

}  // namespace

void diagnostic(std::string_view ligne) {
  std::string texte = couper(ligne, LIGNE_OCTETS_MAX, true);
  texte.push_back('\n');
  std::lock_guard<std::mutex> garde(verrou());
  ecrire_tout(texte);
  // The observer runs with the lock held and must not call `diagnostic` or `diagnostic_observer`:
  // the mutex is not recursive.
  if (observateur_courant()) observateur_courant()(std::string_view(texte).substr(0, texte.size() - 1));
}

std::string citation(std::string_view texte, size_t max) { return couper(texte, max, true); }

std::string citation_coupee(std::string_view texte, size_t max) { return couper(texte, max, false); }

void invariant_rompu(std::string_view ligne) {
  std::string texte = couper(ligne, LIGNE_OCTETS_MAX, true);
  texte.push_back('\n');
  // No lock is taken, since the failing thread may already hold it and would then wait instead of
  // ending.
  ecrire_tout(texte);
  // `_Exit` runs no destructors and no exit handlers, which could rely on the broken state.
  std::_Exit(134);
}

void diagnostic_observer(std::function<void(std::string_view)> observateur) {
  std::lock_guard<std::mutex> garde(verrou());
  observateur_courant() = std::move(observateur);
}

}  // namespace kaldo
