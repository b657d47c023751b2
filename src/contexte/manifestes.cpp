/*
 * Turns the operation tables into permission manifests, and manifest names back into command keys.
 * Each listed operation yields an allow and a deny permission through paire_ajouter, and the
 * default sets then name some of the allow ones. Identifiers are hyphenated while the operations
 * inside them keep their underscores, so cle_commande can rebuild from them the keys that pages
 * call.
 */
#include "contexte/manifestes.h"

#include "contexte/operations.h"

namespace kaldo {
namespace {

std::string tirets(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c == '_') c = '-';
  return r;
}

// operation and nom differ only for aliases: "message" with "ask" gives "allow-ask" and
// "deny-ask", both holding "message". emplace keeps the first entry, so repeating a nom within one
// manifest changes nothing.
void paire_ajouter(ManifestePermissions& m, std::string_view operation, std::string_view nom) {
  PermissionCommande oui;
  oui.identifiant = "allow-" + tirets(nom);
  oui.permises = {std::string(operation)};
  PermissionCommande non;
  non.identifiant = "deny-" + tirets(nom);
  non.refusees = {std::string(operation)};
  m.permissions.emplace(oui.identifiant, std::move(oui));
  m.permissions.emplace(non.identifiant, std::move(non));
}

JeuPermissions jeu_defaut(std::vector<std::string> membres) {
  return {"default", "", std::move(membres)};
}

// "core:window" gives "window"; "updater" has no such prefix and stays whole.
std::string famille_de(const std::string& manifeste) {
  if (manifeste.starts_with("core:")) return manifeste.substr(5);
  return manifeste;
}

}  // namespace

std::string permission_autoriser(std::string_view operation) { return "allow-" + tirets(operation); }
std::string permission_refuser(std::string_view operation) { return "deny-" + tirets(operation); }

std::string cle_commande(const std::string& manifeste, const std::string& operation) {
  if (manifeste == manifeste_application) return operation;
  return cle_operation(famille_de(manifeste), operation);
}

std::map<std::string, ManifestePermissions> manifestes_construire() {
  std::map<std::string, ManifestePermissions> manifestes;

  // The program's own commands: no default set.
  {
    ManifestePermissions m;
    for (auto c : commandes_propres) paire_ajouter(m, c, c);
    manifestes.emplace(manifeste_application, std::move(m));
  }

  // Components, with the default sets in their stored order.
  auto composant = [&](const char* cle, std::vector<std::string> membres) {
    ManifestePermissions m;
    for (const auto& o : operations_composants)
      if (o.famille == cle) paire_ajouter(m, o.nom, o.nom);
    m.defaut = jeu_defaut(std::move(membres));
    return m;
  };
  manifestes.emplace("autostart",
                     composant("autostart", {"allow-enable", "allow-disable", "allow-is-enabled"}));
  {
    // Question and confirmation dialogs are the message operation under
    // other names.
    auto m = composant("dialog", {"allow-message", "allow-save", "allow-open"});
    paire_ajouter(m, "message", "ask");
    paire_ajouter(m, "message", "confirm");
    manifestes.emplace("dialog", std::move(m));
  }
  manifestes.emplace("updater", composant("updater", {"allow-check", "allow-download", "allow-install",
                                                      "allow-download-and-install"}));

  // The shell's nine families; the core set only gathers their default sets.
  for (const auto& o : operations_coquille) {
    std::string cle = "core:" + std::string(o.famille);
    // try_emplace leaves an existing manifest alone, so the default set is created once, at the
    // family's first row, and later rows add to it.
    auto [it, nouveau] = manifestes.try_emplace(cle);
    if (nouveau) it->second.defaut = jeu_defaut({});
    paire_ajouter(it->second, o.nom, o.nom);
    if (o.par_defaut) it->second.defaut->membres.push_back(permission_autoriser(o.nom));
  }
  ManifestePermissions coeur;
  coeur.defaut = jeu_defaut({});
  // A family added to operations_coquille must be added here too, or the core default set would
  // not lead to its own.
  for (const char* f : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"})
    coeur.defaut->membres.push_back(std::string("core:") + f + ":default");
  manifestes.emplace(manifeste_coeur, std::move(coeur));
  return manifestes;
}

}  // namespace kaldo
