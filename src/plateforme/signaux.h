#pragma once
// The signals that end a session: SIGTERM (log-out, shutdown), SIGHUP (the
// terminal goes) and SIGINT (Ctrl+C). The first one is handed to a thread of
// ours, "signaux", which asks for the program's ordinary exit. Once the exit
// has begun, SIGTERM and SIGHUP change nothing (a log-out sends both, and
// may send them again); a SIGINT ends the process at once (a person at a
// terminal insists). An exit still unfinished after `limite` is forced: the
// pending files get about two seconds more, the temporary files of the
// writes still under way are removed, then the process ends. The exit's own
// steps bound themselves to end before that (`sortie_borne`).
//
// The handler itself only writes the signal's number into a pipe (nothing
// else is safe inside a signal handler); everything else runs on "signaux".
#include <chrono>
#include <functional>
#include <string>

#include "plateforme/resultat.h"

namespace kaldo {

// Once per process. `sortie` runs on the thread "signaux" with the number of
// the first signal received; when the process still runs `limite` after it,
// one line is written, the files still waiting for the writer thread are
// landed (for at most about two seconds) and the process ends with code 1.
// After the first signal, a SIGINT ends the process at once by its default
// action; SIGTERM and SIGHUP are ignored. Error: the pipe, the handlers or
// the thread could not be set up (the signals keep their default action).
Resultat<void> signaux_fin_surveiller(std::function<void(int signal)> sortie,
                                      std::chrono::milliseconds limite);

// The exit begins by another way than a signal (the display is gone): the
// signals then count as arriving during an exit, and the exit is forced as
// above once `limite` has passed. Nothing when an exit has begun already
// (its own bound stands). Any thread.
void sortie_commencer(std::chrono::milliseconds limite);

// What a step of an exit may still take: `voulu`, cut so that the step is
// over `avance` before the forced end once an exit that has one has begun
// (zero when that moment has passed). Any thread.
std::chrono::milliseconds sortie_borne(std::chrono::milliseconds voulu, std::chrono::milliseconds avance);

// "SIGTERM", "SIGHUP", "SIGINT", else "signal <n>".
std::string signal_nom(int signal);

}  // namespace kaldo
