#pragma once
// The shared-inbox synchronisation of the desk link: the items the WhatsApp
// page exports are normalised, deduplicated, queued, sent to the gateway in
// numbered batches ("wa.lot", one in flight at a time) and merged into the
// cursor once acknowledged.
//
// Threads: `sync_recevoir` runs on the main thread, the batch step on the
// link thread "wa-vartelo", the request handler and the batch acknowledgement
// on the socket client's receiving thread. `BoiteSync` and `ConsigneCourante`
// each have their own mutex; `boite` is always taken before the index and
// released before `consigne` is taken. No lock is held while "wa.lot" is
// emitted or a script is evaluated.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bureau/enregistrements_bureau.h"
#include "plateforme/enregistrement.h"

namespace kaldo {

inline constexpr size_t LOT_ITEMS_MAX = 100;
inline constexpr size_t LOT_OCTETS_MAX = 200'000;
inline constexpr size_t SYNC_EN_ATTENTE_MAX = 5'000;
inline constexpr size_t SYNC_CHATS_MAX = 1'000;
inline constexpr size_t SYNC_VUS_MAX = 2'000;
inline constexpr uint64_t LOT_VOL_MS = 20'000;      // an unanswered batch is sent again
inline constexpr uint64_t LOT_ECART_MS = 2'000;     // between two batches
inline constexpr uint64_t LOT_REFUSE_MS = 10'000;   // after a negative answer
inline constexpr uint64_t CMID_ATTENTE_MS = 10'000; // an own message waits for its order
inline constexpr int64_t SYNC_REPRISE_MARGE_S = 300;
inline constexpr int64_t SYNC_MAX_PAGE = 2'000;

struct ItemEnAttente {
  JsonOrdonne item;     // normalised
  uint64_t arrivee = 0; // monotonic ms
};

struct LotEnVol {
  uint64_t seq = 0;
  uint64_t emis = 0;  // monotonic ms
};

struct EtatSync {
  CurseurSync curseur;
  std::deque<Lot> lots;  // built, not acknowledged, oldest first
  std::deque<ItemEnAttente> en_attente;
  std::unordered_set<std::string> cles;  // keys waiting or inside `lots`
  std::unordered_set<std::string> vus_ensemble;  // the ids of `curseur.vus`, for lookups
  std::optional<uint64_t> prochain_lot;
  std::optional<LotEnVol> lot_en_vol;
  bool active = false;
  // Local data folder of the two files; none: nothing is written.
  std::optional<std::filesystem::path> dossier;
};

// The gateway's last "wa.sync.request".
struct ConsigneSync {
  std::optional<int64_t> depuis;  // unix seconds
  bool transmise = false;         // already handed to the page once
};

// The link's fields `boite` and `consigne`.
struct BoiteSync {
  std::mutex m;
  EtatSync etat;
};
struct ConsigneCourante {
  std::mutex m;
  std::optional<ConsigneSync> valeur;
};

// --- Items --------------------------------------------------------------------

// "d:" chatId, "s:" id, "m:" id; none for a "statut" or a malformed item.
std::optional<std::string> item_cle(const JsonOrdonne& item);
void item_cle_noter(EtatSync& etat, const JsonOrdonne& item);
bool est_message(const Json& item);
bool est_message(const JsonOrdonne& item);

// The string at `cle`, trimmed, its first `n` characters; none when missing,
// not a string or empty once trimmed.
std::optional<std::string> champ_texte_borne(const Json& objet, std::string_view cle, size_t n);
// A JSON number as a signed 64-bit integer (saturated, fractions truncated);
// none for anything else.
std::optional<int64_t> champ_entier(const Json& valeur);
// 7 to 100 bytes, ending with "@c.us" or "@lid".
bool id_discussion_valide(std::string_view id);

// The item in its normalised form; none when it is dropped.
std::optional<JsonOrdonne> item_normaliser(const Json& item);

// --- State ----------------------------------------------------------------------

// Builds the state of a link start from the stored cursor and batches: the
// batches sorted by seq, the cursor's seq raised to the greatest, their keys noted.
EtatSync etat_sync_initial(CurseurSync curseur, std::vector<Lot> lots,
                           std::optional<std::filesystem::path> dossier);

// Drops the waiting items and rebuilds the keys from the pending batches.
void sync_reinitialiser(EtatSync& etat);

// A connection opened or lost: off until the gateway asks again.
void sync_couper(BoiteSync& boite);

// The `depuis` of a "wa.sync.request" payload (unix milliseconds) in unix
// seconds, 300 s earlier and floored at 0; none when it is not a number.
std::optional<int64_t> depuis_sync_lire(const Json& valeur);

// The gateway asked ("wa.sync.request"): on, timers cleared, request stored.
// The caller raises `sync_demandee` afterwards.
void sync_demander(BoiteSync& boite, ConsigneCourante& consigne, std::optional<int64_t> depuis);

// The instruction {"depuis": unix seconds or null}, or none when no request
// is current on this connection.
std::optional<JsonOrdonne> consigne_sync(BoiteSync& boite, ConsigneCourante& consigne);

// --- Receiving --------------------------------------------------------------------

// A delivery or read receipt found among the items.
struct RecuSync {
  std::string attempt_id;
  std::string message_id;
  std::string etat;  // "DELIVERED" or "READ"
  bool operator==(const RecuSync&) const = default;
};

// The receipt level of a "statut" item or an own "message" item (2 or 3),
// with its WhatsApp id; none when the item carries no receipt.
std::optional<std::pair<std::string, int64_t>> item_recu(const Json& item);

// Raises the index entries of the items' receipts; the receipts to report,
// in item order. The caller holds the index lock and saves the index when
// the list is not empty.
template <class Index>
std::vector<RecuSync> recus_collecter(Index& index, const std::vector<Json>& items) {
  std::vector<RecuSync> recus;
  for (const auto& item : items) {
    auto recu = item_recu(item);
    if (!recu) continue;
    auto it = index.find(recu->first);
    if (it == index.end()) continue;
    EntreeIndex& entree = it->second;
    if (entree.ack >= recu->second) continue;
    entree.ack = recu->second;
    recus.push_back({entree.attempt_id, entree.message_id, recu->second == 2 ? "DELIVERED" : "READ"});
  }
  return recus;
}

// Queues the items of a page export when the synchronisation is on (phase two
// of `sync_recevoir`; receipts are the caller's first phase).
void items_mettre_en_attente(BoiteSync& boite, std::string_view source, const std::vector<Json>& items,
                             uint64_t maintenant);

// --- Batches ------------------------------------------------------------------------

// The cmid of an indexed WhatsApp id (takes the index lock itself).
using CmidChercher = std::function<std::optional<std::string>(const std::string& wa_id)>;

// One batch step: the batch to emit now (the oldest pending one again, or a
// new one built from the waiting items and saved), or none. The caller emits
// "wa.lot" with `lot_payload` after this returns.
std::optional<Lot> lot_etape(BoiteSync& boite, uint64_t maintenant, bool ordre_en_cours,
                             const CmidChercher& cmid_chercher);

// {"seq":…,"items":[…]}
JsonOrdonne lot_payload(const Lot& lot);

// The gateway's answer to "wa.lot" `seq`, as read by `accuse_valeur`.
void lot_accuse_traiter(BoiteSync& boite, uint64_t seq, const Json& reponse, uint64_t maintenant);

// Merges the items of an acknowledged batch into the cursor (caps kept).
void curseur_fusionner(CurseurSync& curseur, const std::vector<JsonOrdonne>& items);

// Writes "wa-sync-lots.json" and "wa-sync.json" (with the `boite` lock held);
// nothing without a folder. A failed write is logged and changes nothing in memory.
void boite_sauver(const EtatSync& etat);
// The compact texts of the two files.
std::string curseur_sync_texte(const CurseurSync& curseur);
std::string lots_texte(const std::deque<Lot>& lots);

}  // namespace kaldo
