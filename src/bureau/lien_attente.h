#pragma once
// Temporary, until the desk link lands: the slot and the stop operations.
#include <atomic>
#include <memory>
#include <mutex>

#include "coquille/coquille.h"

namespace kaldo {

struct BureauCourant {
  std::mutex lien_verrou;
  std::shared_ptr<void> lien;
  std::atomic<bool> appairage_en_cours{false};
};

void bureau_arreter(Application& app);
void bureau_arreter_effacer(Application& app);

}  // namespace kaldo
