#pragma once
// One send waiting in the engine's queue, and the refusal of an admission.
#include <cstdint>
#include <optional>
#include <string>

namespace kaldo {

struct Fichier {
  std::string nom;
  std::string mimetype;
  std::string base64;
  bool operator==(const Fichier&) const = default;
};

struct Envoi {
  std::string id;     // 1 to 128 bytes
  std::string to;     // as given; once admitted: the cleaned digits
  std::string texte;  // at most 4096 characters
  std::optional<Fichier> fichier;
  // Set by the admission: the Passerelle that admitted it, by the number the
  // engine gave that Passerelle when it became current (never 0). 0: a local
  // send (the test console), bound to no Passerelle.
  uint64_t passerelle = 0;
  bool operator==(const Envoi&) const = default;
};

struct RefusEnvoi {
  std::string code;
  std::optional<std::string> detail;
  std::optional<int64_t> reessayer_apres_s;  // only the caps set it
  bool operator==(const RefusEnvoi&) const = default;
};

}  // namespace kaldo
