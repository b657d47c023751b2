#pragma once
// The asynchronous runtime: a fixed pool of named worker threads that run
// submitted tasks in submission order (several at a time). Tasks are never
// cancelled; a task that throws ends the process (broken invariant).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kaldo {

class Pool {
 public:
  // `taille` threads (at least 1) named "<prefixe>-<n>" (n from 1).
  Pool(size_t taille, std::string prefixe);
  // Stops taking tasks and waits for the running and queued ones to end.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a task. False once the pool is stopping (the task is dropped).
  bool soumettre(std::function<void()> tache);

  // Waits until no task is queued or running, at most `delai`. True when
  // the pool is idle.
  bool attendre_inactif(std::chrono::milliseconds delai);

  // Stops taking tasks, lets the queued ones run, and joins the threads
  // within `delai`. True when every thread ended in time; the threads that
  // did not are detached and end with their task.
  bool arreter(std::chrono::milliseconds delai);

  size_t taille() const { return fils_.size(); }

  friend Pool& pool_partage();

 private:
  // Shared with the threads, so that a thread detached by a late `arreter`
  // never touches a destroyed pool.
  struct Interne {
    std::mutex m;
    std::condition_variable cv_travail;
    std::condition_variable cv_fin;
    std::deque<std::function<void()>> file;
    size_t en_cours = 0;
    size_t fils_finis = 0;
    bool arret = false;
  };
  static void boucle(const std::shared_ptr<Interne>& i);

  std::shared_ptr<Interne> i_ = std::make_shared<Interne>();
  std::vector<std::thread> fils_;
};

// Runs `tache` on the calling thread; one that throws ends the process
// (broken invariant). What every runner of tasks calls them through.
void tache_executer(const std::function<void()>& tache);

// The process's shared runtime (4 threads "tache-N"), made on first use and
// never destroyed.
Pool& pool_partage();

// True on one of the shared runtime's threads.
bool sur_pool_partage();

}  // namespace kaldo
