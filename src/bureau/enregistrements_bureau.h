#pragma once
// The desk records that the shared-inbox synchronisation, the catch-up and the
// media transfer read: the two cursors, one pending batch, one entry of the
// WhatsApp-id index and the gateway access. Their files and readers belong to
// the desk store; this header only holds their shape.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "plateforme/enregistrement.h"

namespace kaldo {

// Incoming messages acknowledged by the gateway ("wa-entrants.json").
struct Curseur {
  int64_t t = 0;
  std::deque<std::string> vus;  // oldest first, at most 500
};

// Shared-inbox batches acknowledged by the gateway ("wa-sync.json").
struct CurseurSync {
  uint64_t seq = 0;                      // number of the last batch built
  std::map<std::string, int64_t> chats;  // chat id -> newest acknowledged message time
  std::deque<std::string> vus;           // newest acknowledged ids, oldest first
};

// A batch built and not yet acknowledged ("wa-sync-lots.json").
struct Lot {
  uint64_t seq = 0;
  std::vector<JsonOrdonne> items;
};

// WhatsApp id of a sent message -> its gateway order ("bureau-wa-ids.json").
struct EntreeIndex {
  std::string attempt_id;
  std::string message_id;
  std::string cmid;
  int64_t t = 0;
  int64_t ack = 0;  // 1 sent, 2 delivered, 3 read
};

// What the HTTP side of the link needs.
struct AccesPasserelle {
  std::string base;   // gateway address without trailing "/"
  std::string jeton;  // device token
};

}  // namespace kaldo
