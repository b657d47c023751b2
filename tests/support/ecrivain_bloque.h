#pragma once
// Holds the writer thread of the files written off the caller's thread
// (plateforme/ecriture_differee.h) while it makes a content for a missing
// folder, until released: meanwhile no content handed over lands, whatever
// its path.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plateforme/ecriture_differee.h"
#include "support/retenue.h"

namespace kaldo::essai {

class EcrivainBloque {
 public:
  // `racine`: an existing folder; its sub-folder "absent" must not exist.
  explicit EcrivainBloque(const std::filesystem::path& racine) : retenue_(std::make_shared<Retenue>()) {
    // The producer shares the hold: it may still be waking up when this
    // object is gone. (Held there rather than in the failure callback, which
    // runs only when a path's writes start failing.)
    (void)fichier_produire_differe(racine / "absent" / "bloque.json",
                                   [r = retenue_]() -> std::optional<std::string> {
                                     r->tenir();
                                     return "{}";
                                   },
                                   {});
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
