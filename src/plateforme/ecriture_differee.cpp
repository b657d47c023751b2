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
  bool effacer = false;  // a removal of the path instead of a content (fichier_effacer_differe)
};

// What became of a path's contents. Numbers grow per path, and a write
// settles every ticket of its path up to its own: the older contents were
// written before it or were replaced by it.
struct Suivi {
  uint64_t confie = 0;  // newest ticket handed over
  uint64_t regle = 0;   // newest ticket written or failed
  uint64_t pose = 0;    // newest ticket on disk
  uint64_t efface = 0;  // newest removal: what older tickets held is gone for good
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
  std::string en_ecriture;                    // its path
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
                       x.en_ecriture.clear();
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

// A removal's turn on the writer thread: after the writes of its path.
Resultat<void> effacement_poser(const std::filesystem::path& chemin) {
  fichier_effacer(chemin);
  return {};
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
    e.en_ecriture = noeud.key();
    l.unlock();
    auto ecrit = noeud.mapped().effacer ? effacement_poser(noeud.key())
                                        : fichier_ecrire_atomique(noeud.key(), noeud.mapped().octets);
    if (!ecrit && noeud.mapped().echec) noeud.mapped().echec(ecrit.erreur());
    l.lock();
    regler(e, noeud.key(), noeud.mapped().numero, ecrit.ok());
    e.occupe = false;
    e.en_ecriture.clear();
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
      i->second.effacer = false;  // a newer content replaces a removal still waiting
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

namespace {

// With the lock held: what the ticket held was removed for good by a later
// removal of its path, whether it landed before or never will.
bool efface_depuis(const Suivi& s, uint64_t numero) { return numero < s.efface; }

}  // namespace

bool fichier_differe_attendre(const JetonEcriture& jeton) {
  if (jeton.numero == 0) return true;
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  // A ticket of the parent's, seen in a child made by fork: nothing of it
  // is tracked here any more.
  auto i = e.suivis.find(jeton.chemin);
  if (i == e.suivis.end()) return true;
  e.signal.wait(l, [&] { return i->second.regle >= jeton.numero || efface_depuis(i->second, jeton.numero); });
  return !efface_depuis(i->second, jeton.numero) && i->second.pose >= jeton.numero;
}

namespace {

// With the lock held.
EtatJeton etat_de(const Suivi& s, uint64_t numero) {
  if (efface_depuis(s, numero)) return EtatJeton::echoue;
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

namespace {

// With the lock held: a ticket for the removal of `jeton.chemin`, whose
// contents still waiting are dropped (never written, their failure callbacks
// with them).
void effacement_confier(Ecrivain& e, JetonEcriture& jeton) {
  jeton.numero = ++e.numero;
  Suivi& s = e.suivis[jeton.chemin];
  s.confie = jeton.numero;
  s.efface = jeton.numero;
  e.en_attente.erase(jeton.chemin);
}

// With the lock held: the removal queued as the path's newest job, after the
// write of it under way. False when the writer thread cannot be started.
bool effacement_mettre_en_file(Ecrivain& e, const JetonEcriture& jeton) {
  if (!e.lance) e.lance = fil_lancer("ecriture", [&e] { boucle(e); }).ok();
  if (!e.lance) return false;
  Travail& t = e.en_attente[jeton.chemin];
  t.effacer = true;
  t.numero = jeton.numero;
  t.premier = jeton.numero;
  e.signal.notify_all();
  return true;
}

}  // namespace

JetonEcriture fichier_effacer_differe(const std::filesystem::path& cible) {
  Ecrivain& e = ecrivain();
  JetonEcriture jeton{cible.string(), 0};
  bool apres = false;  // the removal waits for a write of the path under way
  // While the path's write lock is held no write of it begins, so the file
  // goes now, unless the writer thread has already taken up a content of it
  // (that content would land after the removal).
  const bool libre = fichier_effacer_si_libre(cible, [&] {
    std::lock_guard<std::mutex> g(e.verrou);
    effacement_confier(e, jeton);
    apres = e.occupe && e.en_ecriture == jeton.chemin;
    if (apres) effacement_mettre_en_file(e, jeton);  // the writer runs
    return !apres;
  });
  bool ici = false;  // the removal is to be done on this thread after all
  {
    std::lock_guard<std::mutex> g(e.verrou);
    if (!libre) {
      // Written right now by another thread: the removal follows that write.
      effacement_confier(e, jeton);
      ici = !effacement_mettre_en_file(e, jeton);
    } else if (!apres) {
      regler(e, jeton.chemin, jeton.numero, true);
    }
    e.signal.notify_all();
  }
  if (ici) {
    fichier_effacer(cible);
    std::lock_guard<std::mutex> g(e.verrou);
    regler(e, jeton.chemin, jeton.numero, true);
    e.signal.notify_all();
  }
  return jeton;
}

bool fichier_differe_lisible(const std::filesystem::path& cible) {
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  auto i = e.suivis.find(cible.string());
  if (i == e.suivis.end()) return true;
  const uint64_t dernier = i->second.confie;
  // A removal, the newest or a later one, ends the wait: the file is taken as
  // missing even while a write of it is still under way.
  e.signal.wait(l, [&] { return i->second.regle >= dernier || i->second.efface >= dernier; });
  return i->second.efface < dernier;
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
