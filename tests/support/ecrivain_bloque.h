#pragma once
// Holds the writer thread of the files written off the caller's thread
// (plateforme/ecriture_differee.h) inside the failure callback of a content
// handed over for a missing folder, until released: meanwhile no content
// handed over lands, whatever its path.
#include <filesystem>
#include <memory>

#include "plateforme/ecriture_differee.h"
#include "support/retenue.h"

namespace kaldo::essai {

class EcrivainBloque {
 public:
  // `racine`: an existing folder; its sub-folder "absent" must not exist.
  explicit EcrivainBloque(const std::filesystem::path& racine) : retenue_(std::make_shared<Retenue>()) {
    // The callback shares the hold: it may still be waking up when this
    // object is gone.
    fichier_ecrire_differe(racine / "absent" / "bloque.json", "{}",
                           [r = retenue_](const std::string&) { r->tenir(); });
    retenue_->attendre_tenue();
  }
  ~EcrivainBloque() { liberer(); }
  EcrivainBloque(const EcrivainBloque&) = delete;
  EcrivainBloque& operator=(const EcrivainBloque&) = delete;

  void liberer() { retenue_->liberer(); }

 private:
  std::shared_ptr<Retenue> retenue_;
};

}  // namespace kaldo::essai
