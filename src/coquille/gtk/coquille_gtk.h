#pragma once
// The real shell on Linux: GTK 3, WebKitGTK 4.1 and AppIndicator.
//
// Page side. Every document of every webview, frames included, gets before its
// own scripts:
//   1. in an isolated script world (invisible to the page's scripts), the
//      bridge that alone can reach the host; it stamps each message with the
//      address of the document it lives in, which is what the gate judges;
//   2. in the page's world, `window.__KALDO_TRANSPORT__(message)`: hands the
//      message text ({"commande": …, "arguments": …} or {"commande": …,
//      "octets": "<base64>"}) to that bridge and returns a promise resolved
//      with the answer's value or rejected with its error value (JSON);
//   3. the application's global page-interface scripts, in order;
//   4. the webview's own initialization scripts, in order (top frame only
//      unless the script asks for every frame).
// Host events reach the page as `window.__KALDO_INTERNE__.recevoir({…})` in the
// page's world (see coquille/pont.h).
#include <memory>
#include <string>
#include <vector>

#include "coquille/coquille.h"

namespace kaldo {

// `arguments`: the process arguments without the program name.
std::unique_ptr<Coquille> coquille_gtk(std::vector<std::string> arguments);

}  // namespace kaldo
