#include "plateforme/ecriture_differee.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>

#include "plateforme/diagnostic.h"
#include "plateforme/echec_sauvegarde.h"
#include "plateforme/fichiers.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {

struct Ecrivain;
void boucle(Ecrivain& e);

struct Travail {
  std::string octets;
  // Set: the bytes are made by it, at the write (fichier_produire_differe).
  std::function<std::optional<std::string>()> produire;
  std::function<void(const std::string&)> echec;
  std::function<void()> reprise;
  // How much the file must be able to grow by, for the end of its failing
  // state (echec_sauvegarde.h); none: to the size that failed.
  std::optional<size_t> croissance;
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
  // The failing state of the path's writes: its start and its end are the
  // two moments the path's callbacks are told of.
  EchecSauvegarde echec;
};

// At an ending, the waiting paths are written side by side rather than one
// after the other (on a disk where a flush takes seconds, one after the
// other would not fit in the ending's bound): up to this many helpers.
constexpr unsigned AIDES_MAX = 16;

// Never destroyed: the writer thread may still wait on it while the process
// runs its exit handlers.
struct Ecrivain {
  std::mutex verrou;
  std::condition_variable signal;
  std::map<std::string, Travail> en_attente;  // path -> newest content
  std::map<std::string, Suivi> suivis;        // every path handed over
  uint64_t numero = 0;                        // last ticket given
  std::set<std::string> en_ecriture;          // paths being written: one write at a time per path
  bool lance = false;                         // the thread runs (in this process)
  unsigned aides = 0;                         // helpers running (an ending)
  unsigned aides_partants = 0;                // of which not yet at work
  unsigned videurs = 0;                       // endings waiting for the contents to land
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
                       x.en_ecriture.clear();
                       x.aides = 0;
                       x.aides_partants = 0;
                       x.videurs = 0;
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

// With the lock held (released meanwhile for a try of the folder's room):
// the outcome of one write of `taille` bytes of `chemin` (`erreur` none: it
// landed), and which of the content's callbacks it calls for: the start of
// the path's failing state, or its end (echec_sauvegarde.h).
Tournant constater(Ecrivain& e, std::unique_lock<std::mutex>& l, const std::string& chemin, size_t taille,
                   const std::optional<std::string>& erreur, std::optional<size_t> croissance) {
  auto constat = e.suivis[chemin].echec.constater(taille, erreur, croissance);
  if (!constat.place) return constat.tournant;
  l.unlock();
  const bool trouvee = fichier_place_essayer(chemin, *constat.place).ok();
  l.lock();
  return e.suivis[chemin].echec.place_constater(trouvee);
}

// Without the lock: the callback `tournant` asks for.
void tournant_dire(Tournant tournant, const Travail& t, const std::optional<std::string>& erreur) {
  if (tournant == Tournant::echec && t.echec) t.echec(*erreur);
  if (tournant == Tournant::reprise && t.reprise) t.reprise();
}

// With the lock held: the path whose content has waited longest among those
// no one is writing; end() when none.
std::map<std::string, Travail>::iterator suivant(Ecrivain& e) {
  auto choisi = e.en_attente.end();
  for (auto i = e.en_attente.begin(); i != e.en_attente.end(); ++i) {
    if (e.en_ecriture.count(i->first)) continue;
    if (choisi == e.en_attente.end() || i->second.premier < choisi->second.premier) choisi = i;
  }
  return choisi;
}

// The bytes to write: those handed over, or those the producer makes now
// (none: its record is gone, nothing is written).
std::optional<std::string> contenu_faire(Travail& t) {
  if (!t.produire) return std::move(t.octets);
  try {
    return t.produire();
  } catch (const std::exception& x) {
    if (t.echec) t.echec(std::string("contenu non produit (") + x.what() + ")");
  } catch (...) {
    if (t.echec) t.echec("contenu non produit");
  }
  return std::nullopt;
}

// With the lock held (released meanwhile): writes the content at `i`, or
// removes its path.
void ecrire(Ecrivain& e, std::unique_lock<std::mutex>& l, std::map<std::string, Travail>::iterator i) {
  auto noeud = e.en_attente.extract(i);
  e.en_ecriture.insert(noeud.key());
  l.unlock();
  Travail& t = noeud.mapped();
  bool pose = false;
  std::optional<Resultat<void>> ecrit;
  size_t taille = 0;
  if (t.effacer) {
    // A removal's turn: after the writes of its path.
    fichier_effacer(noeud.key());
    pose = true;
  } else if (auto octets = contenu_faire(t)) {
    taille = octets->size();
    ecrit = fichier_ecrire_atomique(noeud.key(), *octets);
    pose = ecrit->ok();
  }
  l.lock();
  std::optional<std::string> erreur;
  if (ecrit && !ecrit->ok()) erreur = ecrit->erreur();
  // Still being written meanwhile: no other write of the path begins.
  const Tournant tournant = ecrit ? constater(e, l, noeud.key(), taille, erreur, t.croissance) : Tournant::aucun;
  if (tournant != Tournant::aucun) {
    // Told before the ticket is settled, as a failure always was: whoever
    // waits for the ticket finds the line written.
    l.unlock();
    tournant_dire(tournant, t, erreur);
    l.lock();
  }
  regler(e, noeud.key(), t.numero, pose);
  e.en_ecriture.erase(noeud.key());
  e.signal.notify_all();
}

void boucle(Ecrivain& e) {
  // No one waits for this thread: a restart's suspension holds its writes
  // back, and they land if the restart is given up.
  fichiers_suspension_attendre_sur_ce_fil();
  std::unique_lock<std::mutex> l(e.verrou);
  for (;;) {
    e.signal.wait(l, [&] { return suivant(e) != e.en_attente.end(); });
    ecrire(e, l, suivant(e));
  }
}

// A helper of an ending: writes what no one is writing, then ends.
void aider(Ecrivain& e) {
  fichiers_suspension_attendre_sur_ce_fil();
  std::unique_lock<std::mutex> l(e.verrou);
  --e.aides_partants;
  for (auto i = suivant(e); i != e.en_attente.end(); i = suivant(e)) ecrire(e, l, i);
  --e.aides;
  e.signal.notify_all();
}

// With the lock held, during an ending: a helper on its way for each waiting
// path that no one writes, within AIDES_MAX.
void aides_lancer(Ecrivain& e) {
  size_t libres = 0;
  for (const auto& [chemin, travail] : e.en_attente) libres += e.en_ecriture.count(chemin) == 0;
  while (e.aides_partants < libres && e.aides < AIDES_MAX) {
    if (!fil_lancer("ecriture-fin", [&e] { aider(e); }).ok()) return;
    ++e.aides;
    ++e.aides_partants;
  }
}

// Hands `t` over with the lock held and numbers `jeton`; false, with
// nothing taken from `t` and no number given, when the writer thread cannot
// run.
bool confier(Ecrivain& e, JetonEcriture& jeton, Travail& t) {
  if (!e.lance) e.lance = fil_lancer("ecriture", [&e] { boucle(e); }).ok();
  if (!e.lance) return false;
  jeton.numero = ++e.numero;
  e.suivis[jeton.chemin].confie = jeton.numero;
  auto [i, neuf] = e.en_attente.try_emplace(jeton.chemin);
  t.premier = neuf ? jeton.numero : i->second.premier;
  t.numero = jeton.numero;
  i->second = std::move(t);
  if (e.videurs > 0) aides_lancer(e);
  e.signal.notify_all();
  return true;
}

}  // namespace

JetonEcriture fichier_ecrire_differe(const std::filesystem::path& cible, std::string octets,
                                     std::function<void(const std::string& erreur)> echec,
                                     std::function<void()> reprise, std::optional<size_t> croissance) {
  Ecrivain& e = ecrivain();
  JetonEcriture jeton{cible.string(), 0};
  Travail t;
  t.octets = std::move(octets);
  t.echec = std::move(echec);
  t.reprise = std::move(reprise);
  t.croissance = croissance;
  {
    std::lock_guard<std::mutex> g(e.verrou);
    if (confier(e, jeton, t)) return jeton;
    // No writer thread: written here and now.
    jeton.numero = ++e.numero;
    e.suivis[jeton.chemin].confie = jeton.numero;
  }
  auto ecrit = fichier_ecrire_atomique(cible, t.octets);
  std::optional<std::string> erreur;
  if (!ecrit) erreur = ecrit.erreur();
  Tournant tournant;
  {
    std::unique_lock<std::mutex> l(e.verrou);
    tournant = constater(e, l, jeton.chemin, t.octets.size(), erreur, croissance);
  }
  tournant_dire(tournant, t, erreur);
  std::lock_guard<std::mutex> g(e.verrou);
  regler(e, jeton.chemin, jeton.numero, ecrit.ok());
  e.signal.notify_all();
  return jeton;
}

std::optional<JetonEcriture> fichier_produire_differe(const std::filesystem::path& cible,
                                                      std::function<std::optional<std::string>()> produire,
                                                      std::function<void(const std::string& erreur)> echec,
                                                      std::function<void()> reprise,
                                                      std::optional<size_t> croissance) {
  Ecrivain& e = ecrivain();
  JetonEcriture jeton{cible.string(), 0};
  std::lock_guard<std::mutex> g(e.verrou);
  Travail t;
  t.produire = std::move(produire);
  t.echec = std::move(echec);
  t.reprise = std::move(reprise);
  t.croissance = croissance;
  if (confier(e, jeton, t)) return jeton;
  return std::nullopt;
}

std::optional<std::string> fichier_differe_place_essayer(const std::filesystem::path& cible, size_t octets,
                                                         const std::function<void(const std::string&)>& echec) {
  // Without the writer's lock: the try takes the path's write lock, which a
  // removal holds while it takes the writer's.
  auto manque = place_manquante(cible, octets);
  if (!manque) return std::nullopt;
  Ecrivain& e = ecrivain();
  Tournant tournant;
  {
    std::lock_guard<std::mutex> g(e.verrou);
    tournant = e.suivis[cible.string()].echec.constater(octets, manque).tournant;
  }
  if (tournant == Tournant::echec && echec) echec(*manque);
  return manque;
}

std::optional<std::string> fichier_differe_en_echec(const std::filesystem::path& cible) {
  Ecrivain& e = ecrivain();
  std::lock_guard<std::mutex> g(e.verrou);
  auto i = e.suivis.find(cible.string());
  if (i == e.suivis.end()) return std::nullopt;
  return i->second.echec.erreur();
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
  // What failed to land there is gone with the file.
  s.echec.oublier();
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
  // goes now, unless a writer thread has already taken up a content of it
  // (that content would land after the removal).
  const bool libre = fichier_effacer_si_libre(cible, [&] {
    std::lock_guard<std::mutex> g(e.verrou);
    effacement_confier(e, jeton);
    apres = e.en_ecriture.count(jeton.chemin) > 0;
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
  e.signal.wait(l, [&] { return e.en_attente.empty() && e.en_ecriture.empty(); });
}

bool fichiers_differes_vider(std::chrono::milliseconds limite) {
  Ecrivain& e = ecrivain();
  std::unique_lock<std::mutex> l(e.verrou);
  if (!e.lance) return true;
  ++e.videurs;
  aides_lancer(e);
  const bool vide =
      e.signal.wait_for(l, limite, [&] { return e.en_attente.empty() && e.en_ecriture.empty(); });
  --e.videurs;
  return vide;
}

std::vector<std::string> fichiers_differes_en_route() {
  Ecrivain& e = ecrivain();
  std::lock_guard<std::mutex> g(e.verrou);
  std::set<std::string> chemins(e.en_ecriture);
  for (const auto& [chemin, travail] : e.en_attente) chemins.insert(chemin);
  return {chemins.begin(), chemins.end()};
}

namespace {

// The one line of an end that leaves `chemins` unwritten; none when there is
// nothing.
void abandons_nommer(const std::set<std::string>& chemins) {
  if (chemins.empty()) return;
  std::string liste;
  for (const auto& c : chemins) liste += (liste.empty() ? "" : ", ") + c;
  diagnostic(std::string(chemins.size() > 1 ? "KALDO : écritures abandonnées" : "KALDO : écriture abandonnée") +
             " à la fin (" + liste + ")");
}

// What is still to be written once `limite` has passed (nothing when all
// landed, or settled between the wait and the look).
std::set<std::string> restes_apres(std::chrono::milliseconds limite) {
  if (fichiers_differes_vider(limite)) return {};
  const auto chemins = fichiers_differes_en_route();
  return {chemins.begin(), chemins.end()};
}

}  // namespace

bool fichiers_differes_vider_avant_la_fin(std::chrono::milliseconds limite) {
  const auto restes = restes_apres(limite);
  abandons_nommer(restes);
  return restes.empty();
}

void fichiers_abandonner_a_la_fin(std::optional<std::chrono::milliseconds> limite) {
  auto restes = limite ? restes_apres(*limite) : std::set<std::string>{};
  // A content of the writer thread being written is among both: named once.
  restes.merge(fichiers_ecritures_abandonner());
  abandons_nommer(restes);
}

}  // namespace kaldo
