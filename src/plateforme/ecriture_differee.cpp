#include "plateforme/ecriture_differee.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>

#include "plateforme/fichiers.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {

struct Travail {
  std::string octets;
  std::function<void(const std::string&)> echec;
};

// Never destroyed: the writer thread may still wait on it while the process
// runs its exit handlers.
struct Ecrivain {
  std::mutex verrou;
  std::condition_variable signal;
  std::map<std::string, Travail> en_attente;  // path -> newest content
  bool occupe = false;                        // a write is under way
  bool lance = false;                         // the thread runs (in this process)
};

Ecrivain& ecrivain() {
  static Ecrivain* e = [] {
    auto* nouveau = new Ecrivain;
    // A child made by fork has no writer thread: it starts its own at its
    // first write, and leaves the parent's waiting contents to the parent
    // (two processes must not share a temporary file). The lock is held
    // across the fork so the child never inherits it in the middle of a change.
    ::pthread_atfork([] { ecrivain().verrou.lock(); }, [] { ecrivain().verrou.unlock(); },
                     [] {
                       Ecrivain& x = ecrivain();
                       new (&x.signal) std::condition_variable;
                       x.en_attente.clear();
                       x.lance = false;
                       x.occupe = false;
                       x.verrou.unlock();
                     });
    std::atexit([] { fichiers_differes_vider(std::chrono::seconds(5)); });
    return nouveau;
  }();
  return *e;
}

void boucle(Ecrivain& e) {
  std::unique_lock<std::mutex> l(e.verrou);
  for (;;) {
    e.signal.wait(l, [&] { return !e.en_attente.empty(); });
    auto noeud = e.en_attente.extract(e.en_attente.begin());
    e.occupe = true;
    l.unlock();
    auto ecrit = fichier_ecrire_atomique(noeud.key(), noeud.mapped().octets);
    if (!ecrit && noeud.mapped().echec) noeud.mapped().echec(ecrit.erreur());
    l.lock();
    e.occupe = false;
    e.signal.notify_all();
  }
}

}  // namespace

void fichier_ecrire_differe(const std::filesystem::path& cible, std::string octets,
                            std::function<void(const std::string& erreur)> echec) {
  Ecrivain& e = ecrivain();
  {
    std::lock_guard<std::mutex> g(e.verrou);
    if (!e.lance) e.lance = fil_lancer("ecriture", [&e] { boucle(e); }).ok();
    if (e.lance) {
      e.en_attente.insert_or_assign(cible.string(), Travail{std::move(octets), std::move(echec)});
      e.signal.notify_all();
      return;
    }
  }
  auto ecrit = fichier_ecrire_atomique(cible, octets);
  if (!ecrit && echec) echec(ecrit.erreur());
}

void fichiers_differes_attendre() {
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  e.signal.wait(l, [&] { return e.en_attente.empty() && !e.occupe; });
}

bool fichiers_differes_vider(std::chrono::milliseconds limite) {
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  if (!e.lance) return true;
  return e.signal.wait_for(l, limite, [&] { return e.en_attente.empty() && !e.occupe; });
}

}  // namespace kaldo
