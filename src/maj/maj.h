#pragma once
// Self-update: the thread "maj" checks the feed at start and every four hours
// until an update is downloaded and verified; the update then waits in
// `MajEnAttente` and is installed on request (`maj_redemarrer`: the program
// is replaced and the new one started) or at exit (`maj_installer`: the
// program is replaced and the process ends; nothing starts again).
//
// Threads: `maj_fil` is the thread "maj"; `maj_redemarrer` runs on the main
// thread or a task; `maj_installer_relancer` on the install thread,
// `maj_installer` on the main thread (exit). `maj_prete_lire` from anywhere.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coquille/coquille.h"
#include "plateforme/mise_a_jour.h"
#include "plateforme/resultat.h"

namespace kaldo {

// The version of the downloaded, verified update waiting for a restart.
struct MajPrete {
  std::mutex verrou;
  std::optional<std::string> version;
  // The releases whose new program did not come up at a restart on this
  // computer (kept on disk, read at start): never downloaded, offered or
  // installed.
  std::set<std::string> refusees;
};

// The downloaded update: what the service needs to install it.
struct MajTelechargee {
  MiseAJour maj;
  std::string paquet;
};

struct MajEnAttente {
  std::mutex verrou;
  std::optional<MajTelechargee> contenu;
  // A restart about to start its new program, or waiting for its sign: the
  // exit waits for it to be settled (`fin_signe` brought forward), told by
  // `relance_reglee`.
  bool relance_lancee = false;
  std::shared_ptr<FinAttente> fin_signe;
  std::condition_variable relance_reglee;
  // The exit has begun: no restart starts a new program any more.
  bool sortie = false;
};

// Between two checks while no update is ready: four hours.
inline constexpr std::chrono::seconds PERIODE_MAJ{14'400};

// The self-update service as the application registers it.
struct ServiceMaj {
  OptionsActualiseur options;
  // The tab bar's relayout and snapshot, once an update is ready.
  std::function<void(Application&)> vues_disposer;
  std::function<void(Application&)> onglets_publier;
  // Runs the package in its check mode, at download and before an install:
  // it must answer the update's version within `limite`. Error: why not.
  std::function<Resultat<void>(const MajTelechargee&, std::chrono::milliseconds limite)> essayer = essayer_programme;
  std::chrono::milliseconds limite_essai = DELAI_ESSAI_PAQUET;
  // Replaces the program's file by the package (the exit); `relance`: writes
  // it beside the program instead (`paquet_poser`), the program's file
  // untouched, for the new program to take its place once it runs;
  // `nouveau_retirer` removes it when it did not.
  std::function<Resultat<void>(const MajTelechargee&, bool relance)> installer = installer_programme;
  std::function<void()> nouveau_retirer = nouveau_retirer_programme;
  // Starts the new program (a restart request only) and waits, at most
  // `attente` (or until `fin`, brought forward by an exit), for its sign
  // that it runs; `lance` is called once it runs, before that wait. Error:
  // it did not start, ended, stayed silent or was cut short by the exit (it
  // is stopped in the last three cases), and why.
  std::function<ResultatDemarrage(const std::vector<std::string>& arguments, std::chrono::milliseconds attente,
                                  const FinAttente& fin, const std::function<void()>& lance)>
      relancer = relancer_programme;
  // The local data folder, where the releases refused here are kept. None:
  // unknown (nothing is kept). Empty: the user's.
  std::function<std::optional<std::filesystem::path>(Application&)> dossier_donnees;
  std::chrono::milliseconds attente_signe = DELAI_SIGNE_RELANCE;
  // Before the new program of a restart starts: what hands sends to the page
  // and talks to the gateway stops. Error: what did not stop in time (the
  // restart is given up). Empty: nothing to stop.
  std::function<Resultat<void>(Application&)> avant_relance;
  // After a restart given up once `avant_relance` ran: what it stopped goes
  // on again.
  std::function<void(Application&)> relance_abandonnee;
  // Arguments of this run that the restarted program does not get (the
  // hidden start: the user asked for the restart and is looking at it).
  std::vector<std::string> arguments_omis;
  // Starts a thread: "maj", or the unnamed install thread of a restart
  // request (empty name). Never joined.
  std::function<Resultat<void>(const std::string& nom, std::function<void()>)> lancer_fil = fil_demarrer;
  // Between a restart request's answer and its install.
  std::chrono::milliseconds attente_installation{400};
  // The exit's check and install are given this in all (or up to
  // AVANCE_INSTALLATION_FIN before a forced end); the install runs on a
  // thread of its own and is given up past it, and `abandonner` then takes
  // away what it left half done.
  std::chrono::milliseconds limite_installation = DELAI_INSTALLATION_FIN;
  std::function<void()> abandonner = abandonner_programme;

  // The package, written to a private file, run in its check mode.
  static Resultat<void> essayer_programme(const MajTelechargee& m, std::chrono::milliseconds limite);
  // The program's file, as found at start, replaced by the package, or the
  // package written beside it.
  static Resultat<void> installer_programme(const MajTelechargee& m, bool relance);
  static void nouveau_retirer_programme();
  // The file beside it started with `arguments`, told the program's path,
  // and its sign waited for.
  static ResultatDemarrage relancer_programme(const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds attente, const FinAttente& fin,
                                              const std::function<void()>& lance);
  // The replacement of that file given up: its temporary file is removed,
  // and the program's file stays as it was.
  static void abandonner_programme();
  // A detached thread, named unless `nom` is empty.
  static Resultat<void> fil_demarrer(const std::string& nom, std::function<void()> travail);
};

// A copy of the ready version, or none.
std::optional<std::string> maj_prete_lire(Application& app);

// Starts the thread "maj". Error: the system's reason.
Resultat<void> maj_fil_lancer(Application& app);
// Body of the thread "maj": forever, a check while none is ready, then the
// period's sleep.
void maj_fil(std::shared_ptr<Application> app);
// One turn of it without the sleep: checks when no update is ready.
void maj_fil_etape(Application& app);

// One check, download and announcement. A release refused here is passed
// over with one line.
void maj_verifier(Application& app);

// At start, before the first check: the releases refused on this computer
// are read, and a restart left under trial by an old program that is gone
// is judged: its release is refused when this program is not that release
// (its new program did not come up), forgotten otherwise; a file left
// beside the program goes. A program started by a restart judges nothing.
void maj_demarrage(Application& app);
// Once the start-up of a program started by a restart is done: it takes the
// program's place and gives the old one its sign (`relance_signaler`), then
// the trial is over. Nothing for another start.
void maj_relance_signaler(Application& app);

// null, or the error "aucune_maj" when nothing is ready; otherwise the
// install thread is started and the answer comes at once.
Resultat<void> maj_redemarrer(Application& app);

// Body of the install thread: the wait, then `maj_installer_relancer`.
void maj_installer_differe(Application& app);

// The exit's install. A restart whose new program waits for its sign is
// settled first, within the same bound: the sign comes (the process ends as
// after the restart), or the new program is stopped and the restart put off
// (nothing refused, nothing installed by this exit). Then installs the waiting update, if any, once its package has passed
// its check again (`essayer`); on success the process ends (exit code 0) and
// nothing starts again. A failure puts the update back for the next try.
// Bounded in all, check included (`limite_installation`); an install that
// does not end in time is given up ("inachevée après {n} s") and counts as
// failed.
void maj_installer(Application& app);

// The restart: the package checked again and written beside the program,
// then, before the new program starts: the service's `avant_relance`, the
// pending writes landed, this process's writes suspended for good (nothing
// it writes afterwards can land over the new program's files), and last the
// release marked as under trial on disk. The new program gets this run's
// arguments less `arguments_omis`; it takes the program's place itself once
// it runs, and this process ends once it has given its sign. A restart given
// up: the mark is cleared, the file beside the program goes, the writes
// resume and `relance_abandonnee` runs. Only a new program that ran and
// failed here (ended before its sign, or silent for the whole of
// `attente_signe`) has its release refused for good on this computer: the
// exit does not install it, the tab bar loses its button, and no check
// offers it again. Any other failure (a step before the start, a new program
// that could not be started) leaves the update ready for a later try; a wait
// cut short by the exit is put off with one line, and the exit installs
// nothing. Once an exit has begun no new program starts.
void maj_installer_relancer(Application& app);

}  // namespace kaldo
