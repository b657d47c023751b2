#pragma once
// Web addresses, read the way browsers read them (WHATWG URL parsing), so that
// every check made on a host or a scheme sees what the web engine will load.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

struct Url {
  std::string schema;        // lower case, without ':'
  std::string utilisateur;   // percent-encoded, as serialized
  std::string mot_de_passe;  // percent-encoded, as serialized
  // Special schemes (http, https, ws, wss, ftp, file): lower case ASCII, an
  // IPv4 address in dotted decimal, an IPv6 address in brackets (compressed
  // form). Other schemes: the opaque host as written (percent-encoded).
  std::string hote;
  bool avec_hote = false;       // "//" authority present (always for special schemes)
  std::optional<uint16_t> port; // absent when none or the scheme's default
  std::string chemin;           // percent-encoded; "/…" or an opaque path
  bool chemin_opaque = false;   // "mailto:x", "data:…", "about:blank"…
  std::optional<std::string> requete;   // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The whole address, serialized.
  std::string texte() const;
  // "scheme://host[:port]" for addresses with a host (file excepted); the
  // origin of the inner address for blob:; "null" otherwise.
  std::string origine() const;
};

// Reads an absolute address. Leading and trailing C0 controls and spaces are
// trimmed, tabs and newlines inside are dropped. Errors are French texts.
Resultat<Url> url_analyser(std::string_view texte);

// True for http, https, ws, wss, ftp and file.
bool schema_special(std::string_view schema);
// 80, 443, 21 or nothing.
std::optional<uint16_t> port_par_defaut(std::string_view schema);

// "%XY" escapes decoded to bytes; a '%' not followed by two hex digits stays.
std::string pourcent_decoder(std::string_view texte);
// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_reparer(std::string_view octets);

}  // namespace kaldo
