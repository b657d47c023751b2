#include "plateforme/fil.h"

#include <pthread.h>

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
  static std::shared_ptr<Aleatoire> a = std::make_shared<AleatoireGraine>(std::random_device{}());
  return a;
}

}  // namespace kaldo
