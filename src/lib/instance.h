#pragma once
// One program per user's profile (its local data folder, whatever path
// reaches it). A start that finds the program already running for it hands
// over to it and ends, before it builds anything (`instance_occuper`, from
// `lancer`): the running program shows its main window as the tray's "Ouvrir
// KALDO" does, or, for a start with the computer, shows nothing. A start
// while the running program is ending waits for its end, then starts. A
// place held where no socket answers (the program could not listen, or
// listens only where this start cannot look) is said so, with where it was
// looked for, and nothing more starts.
//
// Threads: `instance_occuper` on the main thread at start;
// `instance_demande_traiter` on the thread "instance", or on the main thread
// for the requests that came during setup (its work runs on the main loop);
// `demarrage_suite` anywhere.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "coquille/coquille.h"
#include "plateforme/instance.h"

namespace kaldo {

// How long a start waits for a program that is ending: a little above the
// longest exit (the send at the page, the install and the files, each at
// its own bound).
inline constexpr std::chrono::milliseconds ATTENTE_FIN_INSTANCE =
    DELAI_ENVOI_FIN + DELAI_INSTALLATION_FIN + DELAI_ECRITURES_FIN + std::chrono::milliseconds(7000);
// How long a held place may go with nobody answering at its sockets before
// a start gives up (a program listens a moment after it has taken the
// place, and makes a removed socket again).
inline constexpr std::chrono::milliseconds ATTENTE_CANAL_INSTANCE{5000};
// How long the running program's main loop is given to run a request.
inline constexpr std::chrono::milliseconds DELAI_REPONSE_INSTANCE{30000};

// What a start does with the running program's answer: end with `code`
// after `ligne`, or try again (take the place, or ask again) until the wait
// for an ending program is over.
struct SuiteDemarrage {
  bool finir = false;
  int code = 0;
  std::string ligne;
};
SuiteDemarrage demarrage_suite(DemandeInstance demande, ReponseInstance reponse);

// At start, before the shell: none when this start goes on, holding the
// place of the profile's program from now on (taken, or handed over by a
// restart); otherwise the code this start ends with (a restart's new program
// that could not take the place over ends with CODE_RELANCE_SANS_PLACE, and
// its old program goes on). `argv`: the process's,
// for the start of a program file replaced during the wait.
std::optional<int> instance_occuper(const std::vector<std::string>& arguments, char** argv);

// In the running program, a later start's request: run on the main loop,
// then answered; "en_fin" when an exit has begun.
void instance_demande_traiter(Application& app, DemandeInstance demande, RepondreInstance repondre);
// At the end of setup: the requests of later starts go to `app` from now on.
void instance_brancher(Application& app);

}  // namespace kaldo
