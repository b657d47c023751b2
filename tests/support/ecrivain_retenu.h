#pragma once
// Holds the deferred writer's thread, inside the failure callback of a
// content handed over for a missing folder under `racine`, until released:
// every content handed over meanwhile stays on its way to disk.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "plateforme/ecriture_differee.h"

namespace kaldo::essai {

class EcrivainRetenu {
 public:
  explicit EcrivainRetenu(const std::filesystem::path& racine) : e_(std::make_shared<Etat>()) {
    // The callback holds the state: it may still be waking up once this
    // object is gone.
    fichier_ecrire_differe(racine / "absent" / "retenu.json", "{}", [e = e_](const std::string&) {
      std::unique_lock<std::mutex> l(e->m);
      e->tient = true;
      e->c.notify_all();
      e->c.wait(l, [&] { return e->libre; });
    });
    std::unique_lock<std::mutex> l(e_->m);
    e_->c.wait(l, [this] { return e_->tient; });
  }
  ~EcrivainRetenu() { liberer(); }
  EcrivainRetenu(const EcrivainRetenu&) = delete;
  EcrivainRetenu& operator=(const EcrivainRetenu&) = delete;
  void liberer() {
    std::lock_guard<std::mutex> g(e_->m);
    e_->libre = true;
    e_->c.notify_all();
  }

 private:
  struct Etat {
    std::mutex m;
    std::condition_variable c;
    bool tient = false, libre = false;
  };
  std::shared_ptr<Etat> e_;
};

}  // namespace kaldo::essai
