#pragma once
// The menu items that change while the program runs, kept so that the tray
// and the menus can be refreshed: three slots, each behind its own mutex;
// and the tray icon itself, whose presence on screen decides what closing the
// window does.
#include <memory>
#include <mutex>

#include "coquille/coquille.h"

namespace kaldo {

struct EmplacementMenu {
  std::mutex verrou;
  std::shared_ptr<ElementMenu> element;
};

struct EmplacementTray {
  std::mutex verrou;
  std::shared_ptr<IconeTray> icone;
};

struct ElementsMenu {
  EmplacementMenu etat_whatsapp_tray;  // the tray's "tray_etat_whatsapp"
  EmplacementMenu demarrage_tray;      // the tray's check item "demarrage_auto"
  EmplacementMenu demarrage_menu;      // the application menu's "demarrage_auto"
  EmplacementTray icone;               // none when the tray was not built
};

}  // namespace kaldo
