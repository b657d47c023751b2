#pragma once
// The gateway's four events: "message.send", "sync.request",
// "wa.media.request" and "wa.sync.request". The handlers run on the socket
// client's receiving thread, one event at a time, and never wait for
// WhatsApp nor for the disk: what they answer is queued for "wa-vartelo"
// (emissions.h), which emits it once the content it reveals is on disk.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plateforme/socketio/client_socketio.h"

namespace kaldo {

class LienBureau;

// The longest identifier (attemptId, messageId, clientMessageId) a gateway
// order may carry: the gateway's ids are a few dozen bytes; a longer one is
// refused before anything is stored.
inline constexpr size_t ID_ORDRE_OCTETS_MAX = 200;

// The event's payload as one JSON value: the first argument, null when there
// is none or the payload is binary. Valid as long as `charge`.
const nlohmann::json& payload_valeur(const Charge& charge);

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
