#pragma once
// The application context: the description of the application fixed when the
// program is built, put together once at start-up and handed whole to the
// shell. Nothing changes it afterwards.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contexte/acces.h"
#include "contexte/constantes.h"
#include "contexte/icone.h"
#include "contexte/manifestes.h"
#include "contexte/pages.h"
#include "plateforme/semver.h"

namespace kaldo {

// The shell's settings that this program sets; the others keep their defaults.
struct ConfigurationApplication {
  std::string nom_produit;
  std::string version;
  std::string identifiant;
  std::string emplacement_frontal;             // where the pages were taken from at build time
  std::vector<std::string> icones_paquet;      // bundle icons of other systems
  bool interface_globale = true;               // the global page-interface object
  std::vector<std::string> fenetres;           // none: the setup hook makes the main window
  std::map<std::string, nlohmann::json> reglages_composants;  // "updater" -> ReglagesMiseAJour
};

struct InfosPaquet {
  std::string nom;
  VersionSemantique version;
  std::string_view auteurs;
  std::string_view description;
  std::string_view nom_paquet;
};

struct AutoriteAcces {
  std::map<std::string, ManifestePermissions> manifestes;
  TableAcces table;
  // Argument scopes, by number and global: none.
  std::map<uint64_t, nlohmann::json> portees;
  std::optional<nlohmann::json> portee_globale;
  // The program's own commands pass the same check as the shell's operations.
  bool commandes_propres_controlees = true;
};

struct ContexteApplication {
  ConfigurationApplication configuration;
  TablePages pages;
  std::optional<Icone> icone_fenetre;
  std::optional<Icone> icone_application;
  std::optional<Icone> icone_zone_notification;
  InfosPaquet paquet;
  AutoriteAcces acces;
  // The shell's page interface and the start-with-the-computer, dialog and
  // update components' page scripts, in the order they go into every webview.
  std::array<std::string_view, 4> scripts_globaux;
};

// The update component's settings as JSON: "endpoints" then "pubkey".
nlohmann::json reglages_mise_a_jour_json(const ReglagesMiseAJour& r);

// Builds the whole context from the program's constants, with `pages` moved
// in. A constant that does not parse (a version, a label or address pattern,
// a rule) ends the process with one line naming the failed parse.
std::unique_ptr<ContexteApplication> contexte_construire(TablePages pages);
// The same with other rule texts in place of the built-in ones (tests).
std::unique_ptr<ContexteApplication> contexte_construire(TablePages pages,
                                                         const std::vector<std::string_view>& regles);

// What the start routine does first: makes the page table, builds the context
// on one thread with an 8 MiB stack, waits for it and returns the result. A
// thread that cannot be created stops the program.
std::unique_ptr<ContexteApplication> contexte_preparer();

}  // namespace kaldo
