#pragma once
// Holds the writer thread of the files written off the caller's thread
// (plateforme/ecriture_differee.h) inside the failure callback of a content
// handed over for a missing folder, until released: meanwhile no content
// handed over lands, whatever its path.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "plateforme/ecriture_differee.h"

namespace kaldo::essai {

class EcrivainBloque {
 public:
  // `racine`: an existing folder; its sub-folder "absent" must not exist.
  explicit EcrivainBloque(const std::filesystem::path& racine) {
    fichier_ecrire_differe(racine / "absent" / "bloque.json", "{}", [this](const std::string&) {
      std::unique_lock<std::mutex> l(m_);
      tient_ = true;
      c_.notify_all();
      c_.wait(l, [this] { return libre_; });
    });
    std::unique_lock<std::mutex> l(m_);
    c_.wait(l, [this] { return tient_; });
  }
  ~EcrivainBloque() { liberer(); }
  EcrivainBloque(const EcrivainBloque&) = delete;
  EcrivainBloque& operator=(const EcrivainBloque&) = delete;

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
