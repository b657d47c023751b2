#pragma once
// The real shell on Linux: GTK 3, WebKitGTK 4.1 and AppIndicator.
//
// Page side. Every document of every webview gets, in its top frame and before
// its own scripts:
//   1. in an isolated script world of its own (invisible to the page and to
//      every frame), the bridge that alone can reach the host; it stamps each
//      message with the address of the document it lives in;
//   2. in the page's world, `window.__KALDO_TRANSPORT__(message)`: hands the
//      message text ({"commande": …, "arguments": …} or {"commande": …,
//      "octets": "<base64>"}) to that bridge and returns a promise resolved
//      with the answer's value or rejected with its error value (JSON);
//   3. the application's global page-interface scripts, in order;
//   4. the webview's own initialization scripts, in order.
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
