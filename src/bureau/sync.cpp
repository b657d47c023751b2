// The shared-inbox seams in their minimal form: the reset that every
// connection runs, and no synchronisation yet.
#include "bureau/sync.h"

#include "bureau/lien.h"

namespace kaldo {

std::string item_cle(const nlohmann::json& item) {
  if (item.is_object()) {
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) return id->get<std::string>();
  }
  return item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void item_cle_noter(EtatSync& etat, const nlohmann::json& item) { etat.cles.insert(item_cle(item)); }

void sync_reinitialiser(EtatSync& etat) {
  etat.en_attente.clear();
  etat.cles.clear();
  for (const auto& lot : etat.lots)
    for (const auto& item : lot.items) item_cle_noter(etat, item);
}

void synchronisation_lancer(Application&) {}

Resultat<bool> sync_lot_pas(LienBureau&, ClientSocketIo&) { return false; }

void sync_items_recevoir(LienBureau&, std::string, std::vector<nlohmann::json>) {}

std::optional<nlohmann::json> sync_consigne_donner(LienBureau&) { return std::nullopt; }

void LienBureau::sync_recevoir(std::string source, std::vector<nlohmann::json> items) {
  sync_items_recevoir(*this, std::move(source), std::move(items));
}

std::optional<nlohmann::json> LienBureau::consigne_sync() { return sync_consigne_donner(*this); }

}  // namespace kaldo
