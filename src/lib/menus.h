#pragma once
// The application menu, the tray's menu refresh, the menu-event handler, the
// window and run events, quitting, start with the computer and its toggle.
// Menu, window and run events arrive on the main thread; `tray_rafraichir`
// and `demarrage_auto_appliquer` may run on any thread.
#include <functional>
#include <memory>
#include <string>

#include "coquille/coquille.h"
#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr const char* TEXTE_DEMARRAGE_AUTO = "Démarrer avec l'ordinateur";
inline constexpr const char* TEXTE_AIDE_DEMARRAGE = "Démarrage automatique de l'ordinateur…";
inline constexpr const char* PAGE_AIDE_DEMARRAGE = "demarrage-auto.html";

// The "WhatsApp" submenu (id "wa_menu").
Resultat<std::shared_ptr<ElementMenu>> menu_whatsapp_construire(Application& app);
// The application menu's check item, kept in slot 3 of `ElementsMenu`.
Resultat<std::shared_ptr<ElementMenu>> case_demarrage_menu_creer(Application& app);
// The status line and both check marks from the current state.
void tray_rafraichir(Application& app);

// Asks the event loop to end with code 0 (the process ends at once when the
// loop no longer runs).
void application_quitter(Application& app);
// Body of the quit-confirmation thread.
void sortie_confirmer(std::shared_ptr<Application> app);
// The menu action "demarrage_auto": stores the opposite wish, then applies it.
void demarrage_auto_basculer(Application& app);

// The start-with-the-computer entry as the program uses it. Tests install
// their own; none installed: the user's XDG autostart entry named after the
// application identifier, starting this executable with "--au-demarrage".
struct ServiceDemarrage {
  std::function<Resultat<bool>()> active;
  std::function<Resultat<void>()> activer;
  std::function<Resultat<void>()> desactiver;
};
void service_demarrage_installer(std::shared_ptr<const ServiceDemarrage> service);
std::shared_ptr<const ServiceDemarrage> service_demarrage(Application& app);

}  // namespace kaldo
