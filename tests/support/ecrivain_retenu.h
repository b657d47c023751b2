#pragma once
// Holds the deferred writer's thread, inside the failure callback of a
// content handed over for a missing folder under `racine`, until released:
// every content handed over meanwhile stays on its way to disk.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "plateforme/ecriture_differee.h"

namespace kaldo::essai {

class EcrivainRetenu {
 public:
  explicit EcrivainRetenu(const std::filesystem::path& racine) {
    fichier_ecrire_differe(racine / "absent" / "retenu.json", "{}", [this](const std::string&) {
      std::unique_lock<std::mutex> l(m_);
      tient_ = true;
      c_.notify_all();
      c_.wait(l, [this] { return libre_; });
    });
    std::unique_lock<std::mutex> l(m_);
    c_.wait(l, [this] { return tient_; });
  }
  ~EcrivainRetenu() { liberer(); }
  EcrivainRetenu(const EcrivainRetenu&) = delete;
  EcrivainRetenu& operator=(const EcrivainRetenu&) = delete;
  void liberer() {
    std::lock_guard<std::mutex> g(m_);
    libre_ = true;
    c_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool tient_ = false, libre_ = false;
};

}  // namespace kaldo::essai
