#pragma once
// The update waiting for a restart, shared by the update thread, the tab bar
// and the menus: the version of the downloaded, verified package.
#include <mutex>
#include <optional>
#include <string>

namespace kaldo {

class Application;

struct MajPrete {
  std::mutex verrou;
  std::optional<std::string> version;
};

// At exit: installs the update waiting in `MajEnAttente`, if any (the
// installer takes over and the process ends there).
void maj_installer(Application& app);

}  // namespace kaldo
