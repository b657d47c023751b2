#include "plateforme/signaux.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {

constexpr int SIGNAUX_FIN[] = {SIGTERM, SIGHUP, SIGINT};

// What the forced end still gives the pending files.
constexpr std::chrono::milliseconds DELAI_ECRITURES_FORCEES{2000};

// Written by the handler: async-signal-safe (lock-free atomics, write).
std::atomic<int> ecriture_tube{-1};
// The exit has begun: a signal came, or `sortie_commencer` was called.
std::atomic<bool> sortie_commencee{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// When the forced end comes (steady clock, ns since its epoch); 0: not set.
std::atomic<int64_t> fin_forcee_ns{0};

using Horloge = std::chrono::steady_clock;

// The forced end comes `limite` from now.
void echeance_poser(std::chrono::milliseconds limite) {
  auto a = Horloge::now() + limite;
  fin_forcee_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
}

void sur_signal(int numero) {
  if (sortie_commencee.exchange(true)) {
    // The exit is under way. A log-out sends SIGTERM and SIGHUP together,
    // or SIGTERM again: they change nothing. A SIGINT is a person at a
    // terminal pressing Ctrl+C once more: its default action ends the
    // process now.
    if (numero == SIGINT) {
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
    }
    return;
  }
  int sauve = errno;
  unsigned char octet = static_cast<unsigned char>(numero);
  int fd = ecriture_tube.load();
  if (fd >= 0) (void)!::write(fd, &octet, 1);
  errno = sauve;
}

std::string erreur_systeme() { return std::system_category().message(errno); }

// The exit did not finish in time: the pending files get a last, short
// chance, then the process ends.
[[noreturn]] void fin_forcee() {
  diagnostic("KALDO : sortie forcée, la fermeture n'a pas abouti");
  // What is still being written stays as it was: no temporary file is left,
  // and one line names every write given up.
  fichiers_abandonner_a_la_fin(DELAI_ECRITURES_FORCEES);
  ::_exit(1);
}

}  // namespace

std::string signal_nom(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
  }
}

std::chrono::milliseconds sortie_borne(std::chrono::milliseconds voulu, std::chrono::milliseconds avance) {
  const int64_t ns = fin_forcee_ns.load();
  if (ns == 0) return voulu;
  const auto fin = Horloge::time_point(std::chrono::nanoseconds(ns)) - avance;
  const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Horloge::now());
  return std::clamp(reste, std::chrono::milliseconds(0), voulu);
}

void sortie_commencer(std::chrono::milliseconds limite) {
  if (sortie_commencee.exchange(true)) return;
  echeance_poser(limite);
  auto r = fil_lancer("sortie-bornee", [limite] {
    std::this_thread::sleep_for(limite);
    fin_forcee();
  });
  if (!r.ok()) diagnostic("KALDO : fil de fin forcée non lancé (" + r.erreur() + ")");
}

Resultat<void> signaux_fin_surveiller(std::function<void(int signal)> sortie, std::chrono::milliseconds limite) {
  int tube[2];
  if (::pipe2(tube, O_CLOEXEC) != 0) return erreur("tube des signaux non créé (" + erreur_systeme() + ")");
  ecriture_tube = tube[1];
  auto lancement = fil_lancer("signaux", [lecture = tube[0], sortie = std::move(sortie), limite] {
    unsigned char octet = 0;
    for (;;) {
      ssize_t n = ::read(lecture, &octet, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone: nothing more can arrive
    }
    echeance_poser(limite);
    sortie(octet);
    std::this_thread::sleep_for(limite);
    fin_forcee();
  });
  if (!lancement.ok()) {
    ::close(tube[0]);
    ::close(tube[1]);
    ecriture_tube = -1;
    return erreur("fil des signaux non lancé (" + lancement.erreur() + ")");
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = sur_signal;
  sigemptyset(&action.sa_mask);
  for (int s : SIGNAUX_FIN) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : SIGNAUX_FIN) {
    if (::sigaction(s, &action, nullptr) != 0) {
      return erreur("signal " + signal_nom(s) + " non détourné (" + erreur_systeme() + ")");
    }
  }
  return {};
}

}  // namespace kaldo
