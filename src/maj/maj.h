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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // A release whose new program did not run at a restart: neither installed
  // nor offered again in this run.
  std::optional<std::string> refusee;
};

// The downloaded update: what the service needs to install it.
struct MajTelechargee {
  MiseAJour maj;
  std::string paquet;
};

struct MajEnAttente {
  std::mutex verrou;
  std::optional<MajTelechargee> contenu;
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
  // Replaces the program's file by the package; `garder` (a restart): the
  // previous file stays beside it until `precedent_remettre` puts it back
  // or `precedent_oublier` removes it.
  std::function<Resultat<void>(const MajTelechargee&, bool garder)> installer = installer_programme;
  std::function<Resultat<void>()> precedent_remettre = precedent_remettre_programme;
  std::function<void()> precedent_oublier = precedent_oublier_programme;
  // Starts the new program (a restart request only) and waits, at most
  // `attente`, for its sign that it runs. Error: it did not start, or ended
  // or stayed silent (it is stopped then).
  std::function<Resultat<void>(const std::vector<std::string>& arguments, std::chrono::milliseconds attente)>
      relancer = relancer_programme;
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
  // The program's file, as found at start, replaced by the package.
  static Resultat<void> installer_programme(const MajTelechargee& m, bool garder);
  static Resultat<void> precedent_remettre_programme();
  static void precedent_oublier_programme();
  // That file started with `arguments`, and its sign waited for.
  static Resultat<void> relancer_programme(const std::vector<std::string>& arguments, std::chrono::milliseconds attente);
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

// One check, download and announcement.
void maj_verifier(Application& app);

// null, or the error "aucune_maj" when nothing is ready; otherwise the
// install thread is started and the answer comes at once.
Resultat<void> maj_redemarrer(Application& app);

// Body of the install thread: the wait, then `maj_installer_relancer`.
void maj_installer_differe(Application& app);

// Installs the waiting update, if any, once its package has passed its
// check again (`essayer`); on success the process ends (exit code 0) and
// nothing starts again. A failure puts the update back for the next try.
// The exit's install: bounded, check included (`limite_installation`); one
// that does not end in time is given up ("inachevée après {n} s") and counts
// as failed.
void maj_installer(Application& app);

// The same, with the previous file kept, and once installed, before the new
// program starts: the service's `avant_relance`, the pending writes landed,
// then this process's writes suspended for good (nothing it writes
// afterwards can land over the new program's files). The new program gets
// this run's arguments less `arguments_omis`; this process ends once it has
// given its sign, and the previous file goes. A step that fails counts as a
// failed install: the previous file is put back, the writes resume and
// `relance_abandonnee` runs. A new program that started and gave no sign
// (ended, or silent and stopped) also takes the update away: the exit does
// not install it, the tab bar loses its button, and the checks of this run
// pass that version over.
void maj_installer_relancer(Application& app);

}  // namespace kaldo
