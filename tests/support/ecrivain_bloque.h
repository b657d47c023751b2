#pragma once
// Holds the writer thread of the files written off the caller's thread
// (plateforme/ecriture_differee.h) inside the failure callback of a content
// handed over for a missing folder, until released: meanwhile no content
// handed over lands, whatever its path.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "plateforme/ecriture_differee.h"

namespace kaldo::essai {

class EcrivainBloque {
 public:
  // `racine`: an existing folder; its sub-folder "absent" must not exist.
  explicit EcrivainBloque(const std::filesystem::path& racine) : etat_(std::make_shared<Etat>()) {
    // The state is shared with the callback, which may still be waking up
    // when this object is gone.
    fichier_ecrire_differe(racine / "absent" / "bloque.json", "{}", [e = etat_](const std::string&) {
      std::unique_lock<std::mutex> l(e->m);
      e->tient = true;
      e->c.notify_all();
      e->c.wait(l, [&] { return e->libre; });
    });
    std::unique_lock<std::mutex> l(etat_->m);
    etat_->c.wait(l, [this] { return etat_->tient; });
  }
  ~EcrivainBloque() { liberer(); }
  EcrivainBloque(const EcrivainBloque&) = delete;
  EcrivainBloque& operator=(const EcrivainBloque&) = delete;

  void liberer() {
    std::lock_guard<std::mutex> g(etat_->m);
    etat_->libre = true;
    etat_->c.notify_all();
  }

 private:
  struct Etat {
    std::mutex m;
    std::condition_variable c;
    bool tient = false, libre = false;
  };
  std::shared_ptr<Etat> etat_;
};

}  // namespace kaldo::essai
