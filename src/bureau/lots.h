#pragma once
// The shared-inbox batches sent and not yet acknowledged (wa-sync-lots.json).
//
// The writer runs with the `boite` lock of the desk link held by the caller.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/resultat.h"

namespace kaldo {

struct Lot {
  uint64_t seq = 0;
  std::vector<nlohmann::json> items;  // the items as sent
  bool operator==(const Lot&) const = default;
};
using FileLots = std::deque<Lot>;

// [{"seq":…,"items":[…]},…], oldest first.
std::string lots_serialiser(const FileLots& lots);
// Both keys required in every batch. The order of the file is kept.
Resultat<FileLots> lots_lire(std::string_view texte);
// Writes wa-sync-lots.json in `dossier` (nothing without a folder), label
// "lots de la boîte partagée".
void lots_ecrire(const FileLots& lots, const std::optional<std::filesystem::path>& dossier);

}  // namespace kaldo
