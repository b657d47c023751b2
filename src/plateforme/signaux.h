#pragma once
// The signals that end a session: SIGTERM (log-out, shutdown), SIGHUP (the
// terminal goes) and SIGINT (Ctrl+C). The first one is handed to a thread of
// ours, "signaux", which asks for the program's ordinary exit; a second one,
// or an exit still unfinished after `limite`, ends the process at once.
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
// one line is written and the process ends with code 1. A second signal ends
// the process at once, by that signal's default action. Error: the pipe, the
// handlers or the thread could not be set up (the signals keep their default
// action).
Resultat<void> signaux_fin_surveiller(std::function<void(int signal)> sortie,
                                      std::chrono::milliseconds limite);

// "SIGTERM", "SIGHUP", "SIGINT", else "signal <n>".
std::string signal_nom(int signal);

}  // namespace kaldo
