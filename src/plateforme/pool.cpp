/*
 * Runs queued tasks on worker threads that share one Interne, guarded by its mutex. soumettre
 * appends a task and wakes a worker; boucle takes the oldest, runs it unlocked, then signals
 * cv_fin, on which attendre_inactif and arreter wait.
 */
#include "plateforme/pool.h"

#include <exception>
#include <system_error>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {
// Identifies the pool whose loop this thread runs; null on other threads. Compared, never
// dereferenced.
thread_local const void* pool_courant = nullptr;
const void* interne_partage = nullptr;
}  // namespace

Pool::Pool(size_t taille, std::string prefixe) {
  if (taille == 0) taille = 1;
  for (size_t n = 0; n < taille; ++n) {
    std::string nom = prefixe + "-" + std::to_string(n + 1);
    try {
      fils_.emplace_back([i = i_, nom] {
        fil_nommer(nom);
        pool_courant = i.get();
        boucle(i);
      });
    } catch (const std::system_error& e) {
      // Fewer threads run the same tasks; none takes no task at all.
      if (!fils_.empty()) break;
      diagnostic("Tâches : fil " + nom + " non lancé (" + e.what() + "), tâches refusées");
      std::lock_guard<std::mutex> g(i_->m);
      i_->arret = true;
      break;
    }
  }
}

// After an earlier `arreter` there are no threads left and this returns at once.
Pool::~Pool() { arreter(std::chrono::hours(1)); }

bool Pool::soumettre(std::function<void()> tache) {
  {
    std::lock_guard<std::mutex> g(i_->m);
    if (i_->arret) return false;
    i_->file.push_back(std::move(tache));
  }
  i_->cv_travail.notify_one();
  return true;
}

void Pool::boucle(const std::shared_ptr<Interne>& i) {
  for (;;) {
    std::function<void()> tache;
    {
      std::unique_lock<std::mutex> l(i->m);
      i->cv_travail.wait(l, [&] { return i->arret || !i->file.empty(); });
      // An empty queue here means `arret` is set. With 3 tasks still queued at the stop, all 3 are
      // taken before any worker leaves.
      if (i->file.empty()) {
        ++i->fils_finis;
        i->cv_fin.notify_all();
        return;
      }
      tache = std::move(i->file.front());
      i->file.pop_front();
      // Counted under the same lock as the pop, otherwise attendre_inactif could see an empty
      // queue and no running task while one is in hand.
      ++i->en_cours;
    }
    tache_executer(tache);
    // Destroys the task's captures before it stops counting as running, so an idle pool no longer
    // holds them.
    tache = nullptr;
    {
      std::lock_guard<std::mutex> g(i->m);
      --i->en_cours;
    }
    i->cv_fin.notify_all();
  }
}

bool Pool::attendre_inactif(std::chrono::milliseconds delai) {
  std::unique_lock<std::mutex> l(i_->m);
  return i_->cv_fin.wait_for(l, delai, [this] { return i_->file.empty() && i_->en_cours == 0; });
}

bool Pool::arreter(std::chrono::milliseconds delai) {
  if (fils_.empty()) return true;
  {
    std::lock_guard<std::mutex> g(i_->m);
    i_->arret = true;
  }
  i_->cv_travail.notify_all();
  bool a_temps;
  {
    std::unique_lock<std::mutex> l(i_->m);
    a_temps = i_->cv_fin.wait_for(l, delai, [this] { return i_->fils_finis == fils_.size(); });
  }
  // All or none: if 1 of 4 threads is late, all 4 are detached, since joining could block past
  // `delai`.
  for (auto& f : fils_) {
    if (a_temps) f.join();
    else f.detach();
  }
  fils_.clear();
  return a_temps;
}

void tache_executer(const std::function<void()>& tache) {
  try {
    tache();
  } catch (const std::exception& e) {
    invariant_rompu(std::string("tâche interrompue par une exception : ") + e.what());
  } catch (...) {
    invariant_rompu("tâche interrompue par une exception");
  }
}

Pool& pool_partage() {
  static Pool* p = [] {
    auto* pool = new Pool(4, "tache");
    interne_partage = pool->i_.get();
    return pool;
  }();
  return *p;
}

bool sur_pool_partage() { return interne_partage != nullptr && pool_courant == interne_partage; }

}  // namespace kaldo
