#pragma once
// The WhatsApp-id index (bureau-wa-ids.json): WhatsApp id of a sent message ->
// the gateway order it came from; pruned to 30 days and 20,000 entries.
//
// The writer and the pruning run with the index lock held by the caller;
// `index_cmid_chercher` takes that lock itself.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/ecriture_differee.h"
#include "plateforme/resultat.h"

namespace kaldo {

struct EntreeIndex {
  std::string attempt_id;
  std::string message_id;
  std::string cmid;  // the order's cmid, else its message_id
  int64_t t = 0;     // unix second the entry was made
  int64_t ack = 0;   // highest receipt level seen (1 sent, 2 delivered, 3 read)
  bool operator==(const EntreeIndex&) const = default;
};

// WhatsApp id -> entry.
using IndexWa = std::map<std::string, EntreeIndex>;

// The index with its lock, as the desk link holds it.
struct IndexVerrouille {
  mutable std::mutex verrou;
  IndexWa entrees;
};

inline constexpr int64_t DUREE_INDEX_S = 2'592'000;  // 30 days
inline constexpr size_t INDEX_MAX = 20'000;

// {id:{"attempt_id":…,"message_id":…,"cmid":…,"t":…,"ack":…},…}
std::string index_serialiser(const IndexWa& index);
// `attempt_id`, `message_id`, `cmid`, `t` required, `ack` may be absent (0);
// an id given twice keeps the later entry.
Resultat<IndexWa> index_lire(std::string_view texte);
// Writes bureau-wa-ids.json in `dossier`, label "index des envois WhatsApp".
// The ticket of the content handed over.
JetonEcriture index_ecrire(const IndexWa& index, const std::filesystem::path& dossier);

// Removes entries with t <= now - 30 days, then, above 20,000, the oldest by
// t (stable) until 20,000 remain.
void index_elaguer(IndexWa& index, int64_t maintenant);

// The cmid of `wa_id`, read under the index lock.
std::optional<std::string> index_cmid_chercher(const IndexVerrouille& index, std::string_view wa_id);

}  // namespace kaldo
