#pragma once
// The gateway's four events: "message.send", "sync.request",
// "wa.media.request" and "wa.sync.request". The handlers run on the socket
// client's receiving thread, one event at a time, and never wait for
// WhatsApp.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plateforme/socketio/client_socketio.h"

namespace kaldo {

class LienBureau;

// The event's payload as one JSON value: the first argument, null when there
// is none or the payload is binary.
nlohmann::json payload_valeur(const Charge& charge);

// A JSON string under `cle`, trimmed; absent, not a string or empty: none.
std::optional<std::string> champ_texte(const nlohmann::json& valeur, std::string_view cle);

void bureau_ordre_recevoir(LienBureau& lien, const Charge& charge, ClientSocketIo& client);
void bureau_statuts_repondre(LienBureau& lien, const Charge& charge, ClientSocketIo& client);
void bureau_media_demander(LienBureau& lien, const Charge& charge, ClientSocketIo& client);
void bureau_sync_demander(LienBureau& lien, const Charge& charge, ClientSocketIo& client);

// `depuis` of "wa.sync.request" (unix ms) as the instruction's unix seconds:
// 300 s earlier, floored at 0; none unless a JSON number.
std::optional<int64_t> depuis_lire(const nlohmann::json& valeur);

}  // namespace kaldo
