#include "plateforme/fil.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "plateforme/aleatoire.h"

namespace kaldo {

void fil_nommer(const std::string& nom) {
  pthread_setname_np(pthread_self(), nom.substr(0, 15).c_str());
}

Resultat<void> fil_lancer(const std::string& nom, std::function<void()> travail) {
  try {
    std::thread t([nom, travail = std::move(travail)]() mutable {
      fil_nommer(nom);
      travail();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return erreur(e.what());
  }
}

std::shared_ptr<Aleatoire> aleatoire_systeme() {
  static std::shared_ptr<Aleatoire> a = [] {
    // The system's source may fail to be read: the clock and the process
    // then seed it (it spaces sends and retries, it guards no secret).
    uint64_t graine;
    try {
      graine = std::random_device{}();
    } catch (const std::exception&) {
      graine = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 32);
    }
    return std::make_shared<AleatoireGraine>(graine);
  }();
  return a;
}

}  // namespace kaldo
