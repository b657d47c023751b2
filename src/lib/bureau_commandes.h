#pragma once
// The two desk commands of the shop's pages (`bureau_appairer`,
// `bureau_whatsapp`) and the caller check they share. Both run as tasks of
// the shared pool and always answer an object with `ok` (and `error`).
#include <optional>
#include <string>
#include <string_view>

#include "bureau/appairage.h"
#include "lib/commandes.h"

namespace kaldo {

// None when the caller may use the desk commands, else the code:
// "appelant_non_autorise" (not a tab) or "magasin_non_autorise" (the calling
// document is not the configured shop on a subdomain of the product's
// domain). Judged on the label and the document address captured when the
// call arrived, never on what the tab shows by the time the task runs.
std::optional<std::string> appelant_valider(Application& app, const Appelant& appelant);

// `bureau_appairer` with the given pairing options (tests).
JsonOrdonne bureau_appairer(Application& app, const Appelant& appelant, std::string_view qr,
                            const OptionsAppairage& options);

// `bureau_whatsapp`: one action word, compared exactly.
JsonOrdonne bureau_whatsapp(Application& app, const Appelant& appelant, std::string_view action);

}  // namespace kaldo
