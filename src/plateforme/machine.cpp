/*
 * Asks the system for the host name and the machine identity afresh on each call, caching nothing.
 * Identity sources are tried in order, and a candidate counts only once its whole first line has
 * passed the checks.
 */
#include "plateforme/machine.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

namespace kaldo {

std::optional<std::string> nom_machine() {
  char nom[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed array is held back, so even a truncated name stays terminated.
  if (::gethostname(nom, sizeof nom - 1) != 0) return std::nullopt;
  std::string r(nom, ::strnlen(nom, sizeof nom));
  if (r.empty()) return std::nullopt;
  return r;
}

namespace {

constexpr size_t CHIFFRES_ID_MACHINE = 32;

std::optional<std::string> id_machine_depuis(const std::filesystem::path& source) {
  std::ifstream f(source, std::ios::binary);
  if (!f) return std::nullopt;
  // A line longer than an identity is not one: read a little more, no more.
  std::string ligne(CHIFFRES_ID_MACHINE + 2, '\0');
  // 34 bytes are asked for: a 33-digit line then still shows as too long, and a short file is cut
  // to gcount.
  f.read(ligne.data(), static_cast<std::streamsize>(ligne.size()));
  ligne.resize(static_cast<size_t>(f.gcount()));
  ligne = ligne.substr(0, ligne.find('\n'));
  if (ligne.size() != CHIFFRES_ID_MACHINE) return std::nullopt;
  for (char& c : ligne) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return ligne;
}

}  // namespace

std::optional<std::string> id_machine_lire(std::span<const std::filesystem::path> sources) {
  for (const auto& source : sources)
    if (auto id = id_machine_depuis(source)) return id;
  return std::nullopt;
}

std::optional<std::string> id_machine() { return id_machine_lire(SOURCES_ID_MACHINE); }

}  // namespace kaldo
