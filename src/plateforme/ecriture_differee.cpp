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
  uint64_t numero = 0;   // the newest content's ticket
  uint64_t premier = 0;  // the ticket of the oldest content it replaced: its turn
};

// What became of a path's contents. Numbers grow per path, and a write
// settles every ticket of its path up to its own: the older contents were
// written before it or were replaced by it.
struct Suivi {
  uint64_t confie = 0;  // newest ticket handed over
  uint64_t regle = 0;   // newest ticket written or failed
  uint64_t pose = 0;    // newest ticket on disk
};

// Never destroyed: the writer thread may still wait on it while the process
// runs its exit handlers.
struct Ecrivain {
  std::mutex verrou;
  std::condition_variable signal;
  std::map<std::string, Travail> en_attente;  // path -> newest content
  std::map<std::string, Suivi> suivis;        // every path handed over
  uint64_t numero = 0;                        // last ticket given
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
                       x.suivis.clear();
                       x.lance = false;
                       x.occupe = false;
                       x.verrou.unlock();
                     });
    std::atexit([] { fichiers_differes_vider(std::chrono::seconds(5)); });
    return nouveau;
  }();
  return *e;
}

// With the lock held.
void regler(Ecrivain& e, const std::string& chemin, uint64_t numero, bool ecrit) {
  Suivi& s = e.suivis[chemin];
  if (numero > s.regle) s.regle = numero;
  if (ecrit && numero > s.pose) s.pose = numero;
}

void boucle(Ecrivain& e) {
  std::unique_lock<std::mutex> l(e.verrou);
  for (;;) {
    e.signal.wait(l, [&] { return !e.en_attente.empty(); });
    // The path whose content has waited longest.
    auto suivant = e.en_attente.begin();
    for (auto i = e.en_attente.begin(); i != e.en_attente.end(); ++i)
      if (i->second.premier < suivant->second.premier) suivant = i;
    auto noeud = e.en_attente.extract(suivant);
    e.occupe = true;
    l.unlock();
    auto ecrit = fichier_ecrire_atomique(noeud.key(), noeud.mapped().octets);
    if (!ecrit && noeud.mapped().echec) noeud.mapped().echec(ecrit.erreur());
    l.lock();
    regler(e, noeud.key(), noeud.mapped().numero, ecrit.ok());
    e.occupe = false;
    e.signal.notify_all();
  }
}

}  // namespace

JetonEcriture fichier_ecrire_differe(const std::filesystem::path& cible, std::string octets,
                                     std::function<void(const std::string& erreur)> echec) {
  Ecrivain& e = ecrivain();
  JetonEcriture jeton{cible.string(), 0};
  {
    std::lock_guard<std::mutex> g(e.verrou);
    jeton.numero = ++e.numero;
    e.suivis[jeton.chemin].confie = jeton.numero;
    if (!e.lance) e.lance = fil_lancer("ecriture", [&e] { boucle(e); }).ok();
    if (e.lance) {
      auto [i, neuf] = e.en_attente.try_emplace(jeton.chemin);
      if (neuf) i->second.premier = jeton.numero;
      i->second.octets = std::move(octets);
      i->second.echec = std::move(echec);
      i->second.numero = jeton.numero;
      e.signal.notify_all();
      return jeton;
    }
  }
  auto ecrit = fichier_ecrire_atomique(cible, octets);
  if (!ecrit && echec) echec(ecrit.erreur());
  std::lock_guard<std::mutex> g(e.verrou);
  regler(e, jeton.chemin, jeton.numero, ecrit.ok());
  e.signal.notify_all();
  return jeton;
}

bool fichier_differe_attendre(const JetonEcriture& jeton) {
  if (jeton.numero == 0) return true;
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  // A ticket of the parent's, seen in a child made by fork: nothing of it
  // is tracked here any more.
  auto i = e.suivis.find(jeton.chemin);
  if (i == e.suivis.end()) return true;
  e.signal.wait(l, [&] { return i->second.regle >= jeton.numero; });
  return i->second.pose >= jeton.numero;
}

namespace {

// With the lock held.
EtatJeton etat_de(const Suivi& s, uint64_t numero) {
  if (s.pose >= numero) return EtatJeton::pose;
  if (s.regle < numero || s.confie > s.regle) return EtatJeton::en_route;
  return EtatJeton::echoue;
}

}  // namespace

EtatJeton fichier_differe_etat(const JetonEcriture& jeton) {
  return fichier_differe_attendre(jeton, std::chrono::milliseconds(0));
}

EtatJeton fichier_differe_attendre(const JetonEcriture& jeton, std::chrono::milliseconds limite) {
  return fichier_differe_attendre(jeton, std::chrono::steady_clock::now() + limite);
}

EtatJeton fichier_differe_attendre(const JetonEcriture& jeton, std::chrono::steady_clock::time_point fin) {
  if (jeton.numero == 0) return EtatJeton::pose;
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  auto i = e.suivis.find(jeton.chemin);
  if (i == e.suivis.end()) return EtatJeton::pose;
  e.signal.wait_until(l, fin, [&] { return etat_de(i->second, jeton.numero) != EtatJeton::en_route; });
  return etat_de(i->second, jeton.numero);
}

JetonEcriture fichier_differe_dernier(const std::filesystem::path& cible) {
  JetonEcriture jeton{cible.string(), 0};
  Ecrivain& e = ecrivain();
  std::lock_guard<std::mutex> g(e.verrou);
  if (auto i = e.suivis.find(jeton.chemin); i != e.suivis.end()) jeton.numero = i->second.confie;
  return jeton;
}

bool fichier_differe_attendre(const std::filesystem::path& cible) {
  return fichier_differe_attendre(fichier_differe_dernier(cible));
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
