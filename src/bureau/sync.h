#pragma once
// The shared-inbox synchronisation state of a desk link and the seams that
// the synchronisation fills: the state, the instruction, the reset used at
// every connection and loss, the start, the batch step of the link loop and
// the items handed back by the page.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/curseurs.h"
#include "bureau/lots.h"
#include "plateforme/resultat.h"

namespace kaldo {

class Application;
class ClientSocketIo;
class LienBureau;

// The link's `boite`, only touched with its lock held.
struct EtatSync {
  CurseurSync curseur;
  // Batches sent and not yet acknowledged, by `seq`, ascending.
  FileLots lots;
  // Keys (`item_cle`) of the items waiting or in a batch awaiting acknowledgement.
  std::set<std::string> cles;
  // Items handed by the page and not yet in a batch.
  std::deque<nlohmann::json> en_attente;
  // The folder its writers use.
  std::optional<std::filesystem::path> dossier;
  // Monotonic ms before which no batch leaves; none: at once.
  std::optional<uint64_t> prochain_lot;
  // The `seq` of the batch emitted and not yet answered.
  std::optional<uint64_t> lot_en_vol;
  // Set by "wa.sync.request", cleared at every connection and loss.
  bool active = false;
};

// The gateway's request, stored by "wa.sync.request".
struct ConsigneSync {
  // Unix seconds; none: from the cursor alone.
  std::optional<int64_t> depuis;
  bool transmise = false;
};

// The key of one shared-inbox item.
std::string item_cle(const nlohmann::json& item);
void item_cle_noter(EtatSync& etat, const nlohmann::json& item);

// Drops every pending item and rebuilds the pending keys from the batches
// still awaiting acknowledgement.
void sync_reinitialiser(EtatSync& etat);

// Asks the WhatsApp page for the synchronisation (link thread, WhatsApp ready).
void synchronisation_lancer(Application& app);

// The batch step of a connected turn, `boite` active: may emit one "wa.lot".
// True when a batch was emitted; an error: the emission failed (its text).
Resultat<bool> sync_lot_pas(LienBureau& lien, ClientSocketIo& client);

// LienBureau::sync_recevoir and consigne_sync.
void sync_items_recevoir(LienBureau& lien, std::string source, std::vector<nlohmann::json> items);
std::optional<nlohmann::json> sync_consigne_donner(LienBureau& lien);

}  // namespace kaldo
