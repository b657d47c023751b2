#pragma once
// The shared-inbox synchronisation of the desk link: the items the WhatsApp
// page exports are normalised, deduplicated, queued, sent to the gateway in
// numbered batches ("wa.lot", one in flight at a time, at least 2 s apart)
// and merged into the cursor once acknowledged.
//
// Threads: `sync_items_recevoir` and `synchronisation_lancer` run on the main
// thread (and the latter on "wa-vartelo"), the batch step on "wa-vartelo",
// the request handler and the batch acknowledgement on the socket client's
// receiving thread. Locks: `boite` before the index; `boite` released before
// `consigne` is taken; no lock held while "wa.lot" is emitted or a script is
// evaluated. The functions on `EtatSync` alone expect the `boite` lock held.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/curseurs.h"
#include "bureau/index_wa.h"
#include "bureau/lots.h"
#include "plateforme/resultat.h"

namespace kaldo {

class Application;
class ClientSocketIo;
class LienBureau;

inline constexpr size_t LOT_ITEMS_MAX = 100;
inline constexpr size_t LOT_OCTETS_MAX = 200'000;
inline constexpr size_t SYNC_EN_ATTENTE_MAX = 5'000;
inline constexpr uint64_t LOT_VOL_MS = 20'000;       // an unanswered batch is sent again
inline constexpr uint64_t LOT_ECART_MS = 2'000;      // between two batches
inline constexpr uint64_t LOT_REFUSE_MS = 10'000;    // after a negative answer
inline constexpr uint64_t CMID_ATTENTE_MS = 10'000;  // an own message waits for its order
inline constexpr uint32_t LOT_DELAI_ACCUSE_MS = 15'000;
inline constexpr int64_t SYNC_REPRISE_MARGE_S = 300;
inline constexpr int64_t SYNC_MAX_PAGE = 2'000;

struct ItemEnAttente {
  nlohmann::json item;   // normalised
  uint64_t arrivee = 0;  // monotonic ms
};

struct LotEnVol {
  uint64_t seq = 0;
  uint64_t emis = 0;  // monotonic ms
};

// The link's `boite`, only touched with its lock held.
struct EtatSync {
  CurseurSync curseur;
  // Batches built and not yet acknowledged, oldest first.
  std::deque<Lot> lots;
  // Keys (`item_cle`) of the items waiting or in a batch of `lots`.
  std::set<std::string> cles;
  // Normalised items not yet in a batch, oldest first, at most 5,000.
  std::deque<ItemEnAttente> en_attente;
  // The folder its writers use.
  std::optional<std::filesystem::path> dossier;
  // Monotonic ms before which no batch leaves; none: at once.
  std::optional<uint64_t> prochain_lot;
  // The batch emitted and not yet answered.
  std::optional<LotEnVol> lot_en_vol;
  // Set by "wa.sync.request", cleared at every connection and loss.
  bool active = false;
};

// The gateway's request, stored by "wa.sync.request".
struct ConsigneSync {
  // Unix seconds; none: everything the page offers.
  std::optional<int64_t> depuis;
  bool transmise = false;  // already handed to the page once
};

// --- Items ---------------------------------------------------------------------

// "d:" chatId, "s:" id, "m:" id; none for a "statut" (or a malformed item).
std::optional<std::string> item_cle(const nlohmann::json& item);
void item_cle_noter(EtatSync& etat, const nlohmann::json& item);
// The item's `type` is the string "message".
bool est_message(const nlohmann::json& item);

// The string at `cle`, trimmed, its first `n` characters; none when missing,
// not a string or empty once trimmed.
std::optional<std::string> champ_texte_borne(const nlohmann::json& objet, std::string_view cle, size_t n);
// A JSON number as a signed 64-bit integer (saturated, fractions truncated
// toward zero); none for anything else.
std::optional<int64_t> champ_entier(const nlohmann::json& valeur);
// 7 to 100 bytes, ending with "@c.us" or "@lid".
bool id_discussion_valide(std::string_view id);

// The item in its normalised form; none when it is dropped.
std::optional<nlohmann::json> item_normaliser(const nlohmann::json& item);

// --- State (the `boite` lock held) -------------------------------------------------

// Drops every pending item and rebuilds the pending keys from the batches
// still awaiting acknowledgement.
void sync_reinitialiser(EtatSync& etat);

// The instruction's `depuis` from the request and the cursor: the request's
// own the first time, later 300 s before the newest acknowledged chat unless
// the request asks for a later point. Marks the request as handed over.
std::optional<int64_t> consigne_depuis(ConsigneSync& consigne, bool sans_chats, int64_t reprise);
// The newest acknowledged chat time minus 300, floored at 0; none without chats.
std::optional<int64_t> reprise_calculer(const CurseurSync& curseur);

// A delivery or read receipt found among the items: WhatsApp id and level
// (2 delivered, 3 read); none when the item carries none.
std::optional<std::pair<std::string, int64_t>> item_recu(const nlohmann::json& item);

struct RecuSync {
  std::string attempt_id;
  std::string message_id;
  std::string etat;  // "DELIVERED" or "READ"
  bool operator==(const RecuSync&) const = default;
};
// Raises the index entries of the items' receipts (the index lock held);
// the receipts to report, in item order. Receipts only move upwards.
std::vector<RecuSync> recus_collecter(IndexWa& index, const std::vector<nlohmann::json>& items);

// Queues a page export while the synchronisation is on: normalised,
// deduplicated against the pending keys (and, outside an "initial" export,
// against the acknowledged ids), the oldest dropped beyond 5,000.
void items_mettre_en_attente(EtatSync& etat, std::string_view source,
                             const std::vector<nlohmann::json>& items, uint64_t maintenant);

// The cmid of an indexed WhatsApp id.
using CmidChercher = std::function<std::optional<std::string>(const std::string& wa_id)>;

struct LotPrepare {
  Lot lot;
  bool neuf = false;  // built now: the two files must be saved
};
// The batch to emit now: the oldest pending one again, or a new one built
// from the waiting items (100 items, 200,000 bytes); none when nothing may
// leave yet. Marks it in flight. With the cursor's `seq` at
// bureau_json::NUMERO_JSON_MAX no new batch is made: the sync becomes
// inactive, its waiting items dropped, with one line.
std::optional<LotPrepare> lot_preparer(EtatSync& etat, uint64_t maintenant, bool ordre_en_cours,
                                       const CmidChercher& cmid_chercher);

// {"seq":…,"items":[…]}
nlohmann::json lot_payload(const Lot& lot);

// Applies the gateway's answer to batch `seq` (the value read by
// `accuse_valeur`). An answer whose `seq` is anything but the whole number
// `seq` is ignored (an answer without `seq` is this batch's). True when the
// batch was acknowledged and merged: the two files must be saved.
bool lot_accuse_appliquer(EtatSync& etat, uint64_t seq, const nlohmann::json& reponse, uint64_t maintenant);

// Merges the items of an acknowledged batch into the cursor (1,000 chats,
// 2,000 ids).
void curseur_fusionner(CurseurSync& curseur, const std::vector<nlohmann::json>& items);

// --- Link ----------------------------------------------------------------------------------

// Asks the engine to start the page's synchronisation (link thread).
void synchronisation_lancer(Application& app);

// The batch step of a connected turn: may emit one "wa.lot". True when a
// batch was emitted; an error: the emission failed (its text).
Resultat<bool> sync_lot_pas(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client);
// The acknowledgement callback of "wa.lot" `seq`.
void lot_accuse_traiter(LienBureau& lien, uint64_t seq, const nlohmann::json& reponse);

// LienBureau::sync_recevoir and consigne_sync.
void sync_items_recevoir(LienBureau& lien, std::string source, std::vector<nlohmann::json> items);
std::optional<nlohmann::json> sync_consigne_donner(LienBureau& lien);

}  // namespace kaldo
