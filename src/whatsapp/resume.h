#pragma once
// The WhatsApp summary shown by the tab bar, the tray and the menus.

namespace kaldo {

struct ResumeWa {
  bool actif = false;
  bool visible = false;
  bool pret = false;
  bool operator==(const ResumeWa&) const = default;
};

}  // namespace kaldo
