#pragma once
// The update waiting for a restart, shared by the update thread, the tab bar
// and the menus: the version of the downloaded, verified package.
#include <mutex>
#include <optional>
#include <string>

namespace kaldo {

struct MajPrete {
  std::mutex verrou;
  std::optional<std::string> version;
};

}  // namespace kaldo
