#pragma once
// The menu items that change while the program runs, kept so that the tray
// and the menus can be refreshed: three slots, each behind its own mutex.
#include <memory>
#include <mutex>

#include "coquille/coquille.h"

namespace kaldo {

struct EmplacementMenu {
  std::mutex verrou;
  std::shared_ptr<ElementMenu> element;
};

struct ElementsMenu {
  EmplacementMenu etat_whatsapp_tray;  // the tray's "tray_etat_whatsapp"
  EmplacementMenu demarrage_tray;      // the tray's check item "demarrage_auto"
  EmplacementMenu demarrage_menu;      // the application menu's "demarrage_auto"
};

}  // namespace kaldo
