#include "plateforme/diagnostic.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace kaldo {
namespace {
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
}  // namespace

void diagnostic(std::string_view ligne) {
  std::string texte(ligne);
  texte.push_back('\n');
  std::lock_guard<std::mutex> garde(verrou());
  ecrire_tout(texte);
  if (observateur_courant()) observateur_courant()(ligne);
}

std::string citation(std::string_view texte, size_t max) {
  if (texte.size() <= max) return std::string(texte);
  size_t fin = max;
  // Never end inside a character: step back over continuation bytes.
  while (fin > 0 && (static_cast<unsigned char>(texte[fin]) & 0xC0) == 0x80) --fin;
  return std::string(texte.substr(0, fin)) + "… [coupé, " + std::to_string(texte.size()) + " octets]";
}

void invariant_rompu(std::string_view ligne) {
  std::string texte(ligne);
  texte.push_back('\n');
  ecrire_tout(texte);
  std::_Exit(134);
}

void diagnostic_observer(std::function<void(std::string_view)> observateur) {
  std::lock_guard<std::mutex> garde(verrou());
  observateur_courant() = std::move(observateur);
}

}  // namespace kaldo
