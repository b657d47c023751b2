#pragma once
// A system that does not answer the sleep inhibitor's take until the test
// lets it (logind stalled): installed as the take (veille_prise_installer)
// while the object lives. Each take that is let go answers with an inhibitor
// on a pipe, whose reading end tells whether the program has let it go.
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "lib/veille.h"
#include "support/retenue.h"

namespace kaldo::essai {

class LogindMuet {
 public:
  LogindMuet() : e_(std::make_shared<Etat>()) {
    veille_prise_installer([e = e_]() -> Resultat<std::unique_ptr<VerrouVeille>> {
      {
        std::lock_guard<std::mutex> g(e->m);
        ++e->prises;
      }
      e->retenue.tenir();
      int fds[2];
      if (::pipe(fds) != 0) return erreur("pipe");
      std::lock_guard<std::mutex> g(e->m);
      e->lectures.push_back(fds[0]);
      return std::make_unique<VerrouVeille>(fds[1]);
    });
  }
  ~LogindMuet() {
    e_->retenue.liberer();  // a take still waiting answers, to no one
    veille_prise_installer(nullptr);
  }
  LogindMuet(const LogindMuet&) = delete;
  LogindMuet& operator=(const LogindMuet&) = delete;

  // Takes asked so far (answered or not).
  int prises() const {
    std::lock_guard<std::mutex> g(e_->m);
    return e_->prises;
  }
  // Waits until a take is waiting for the answer.
  void attendre_prise() { e_->retenue.attendre_tenue(); }
  // Every take, now and later, gets its answer.
  void repondre() { e_->retenue.liberer(); }
  // The inhibitor of answer `i` is still held by the program.
  bool tenu(size_t i) const {
    std::lock_guard<std::mutex> g(e_->m);
    if (i >= e_->lectures.size()) return false;
    pollfd p{e_->lectures[i], POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // its writing end closed: POLLHUP
  }

 private:
  // Shared with the take: one still answering may outlive this object.
  struct Etat {
    ~Etat() {
      for (int fd : lectures) ::close(fd);
    }
    mutable std::mutex m;
    Retenue retenue;
    int prises = 0;
    std::vector<int> lectures;
  };
  std::shared_ptr<Etat> e_;
};

}  // namespace kaldo::essai
