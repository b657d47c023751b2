/*
 * Runs file writes on one background thread, started by the first deposit, with at most one write
 * waiting per file name. The loop takes the whole waiting map, runs it with the lock released,
 * then publishes how far it got, which is what the emptying call waits for. The thread shares
 * ownership of the state, so it can finish its work after the writer object is gone.
 */
#include "bureau/ecrivain.h"

#include <vector>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"

namespace kaldo {

EcrivainBureau::EcrivainBureau() : e_(std::make_shared<Etat>()) {}

EcrivainBureau::~EcrivainBureau() {
  // The thread writes what is still waiting, then ends.
  std::lock_guard v(e_->verrou);
  e_->fin = true;
  e_->cv.notify_all();
}

void EcrivainBureau::boucler(std::shared_ptr<Etat> e) {
  std::unique_lock v(e->verrou);
  for (;;) {
    e->cv.wait(v, [&] { return !e->attente.empty() || e->fin; });
    if (e->attente.empty()) return;
    auto lot = std::exchange(e->attente, {});
    // Read under the same lock as the exchange, so it covers exactly the deposits taken. Replaced
    // copies count too: three deposits on two files give two writes, yet `ecrits` must reach 3 for
    // vider to return.
    uint64_t jusqua = e->deposes;
    v.unlock();
    for (auto& [fichier, ecriture] : lot) ecriture();
    lot.clear();
    v.lock();
    e->ecrits = jusqua;
    e->cv.notify_all();
  }
}

void EcrivainBureau::deposer(std::string_view fichier, std::function<void()> ecriture) {
  {
    std::lock_guard v(e_->verrou);
    if (e_->ferme) return;
    // A failed start is remembered in `sans_fil` and not tried again.
    if (!e_->fil && !e_->sans_fil) {
      auto r = fil_lancer("bureau-ecriture", [e = e_] { boucler(e); });
      if (r.ok()) {
        e_->fil = true;
      } else {
        diagnostic("Bureau : fil d'écriture non lancé (" + r.erreur() + "), écritures directes");
        e_->sans_fil = true;
      }
    }
    if (e_->fil) {
      ++e_->deposes;
      auto i = e_->attente.find(fichier);
      if (i != e_->attente.end()) i->second = std::move(ecriture);
      else e_->attente.emplace(std::string(fichier), std::move(ecriture));
      e_->cv.notify_all();
      return;
    }
  }
  // Reached with the lock released, so a slow direct write does not block other callers.
  ecriture();
}

void EcrivainBureau::vider() {
  std::unique_lock v(e_->verrou);
  uint64_t attendu = e_->deposes;
  e_->cv.wait(v, [&] { return e_->ecrits >= attendu || !e_->fil; });
}

void EcrivainBureau::fermer() {
  vider();
  std::lock_guard v(e_->verrou);
  e_->ferme = true;
}

}  // namespace kaldo
