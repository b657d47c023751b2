/*
 * Builds the desk's name from the machine's name: the environment is read, one raw name is chosen,
 * then filtered and put in brackets after a fixed prefix. Nothing is cached, so each call reads
 * the environment again.
 */
#include "bureau/nom_bureau.h"

#include <cstdlib>

#include "plateforme/unicode.h"
#include "plateforme/machine.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

std::string nom_machine_nettoyer(std::string_view brut) {
  std::u32string garde;
  for (char32_t c : caracteres_decoder(brut)) {
    // The bound counts the characters kept, not those read, and applies before the trim: 40 kept,
    // the last a space, give 39.
    if (garde.size() == NOM_MACHINE_CARACTERES_MAX) break;
    if (lettre_ou_chiffre(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.') garde.push_back(c);
  }
  return std::string(espaces_retirer(caracteres_encoder(garde)));
}

std::string nom_bureau_composer(std::string_view brut) {
  std::string partie = nom_machine_nettoyer(brut);
  if (partie.empty()) return std::string(NOM_BUREAU_DEFAUT);
  return std::string(NOM_BUREAU_DEFAUT) + " (" + partie + ")";
}

std::string nom_machine_choisir(const char* computername, const char* hostname,
                                const std::optional<std::string>& systeme) {
  auto valide = [](const char* v) { return v != nullptr && texte_utf8_valide(v); };
  if (valide(computername)) return computername;
  if (valide(hostname)) return hostname;
  if (computername == nullptr && hostname == nullptr) return systeme.value_or("");
  // A variable exists but none is valid UTF-8: the empty result leaves the desk with the bare
  // default name.
  return {};
}

std::string nom_bureau() {
  const char* computername = std::getenv("COMPUTERNAME");
  const char* hostname = std::getenv("HOSTNAME");
  std::optional<std::string> systeme;
  if (computername == nullptr && hostname == nullptr) systeme = nom_machine();
  return nom_bureau_composer(nom_machine_choisir(computername, hostname, systeme));
}

}  // namespace kaldo
