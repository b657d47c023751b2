// A small program that updates itself the way KALDO does, for the install
// test (installation.sh): the real update service, exit handler and signal
// handling on a simulated shell.
//
//   essai-installation <mode> <feed address> <CA file> <public key file> [arguments…]
//
// Checks the feed, downloads, verifies and tries the package, then by mode:
//   relance  installs it as a restart request does and, when that fails,
//            once more as the exit does;
//   sortie   quits: the exit event installs it;
//   signal   holds a sleep inhibitor and hands three files to the writer
//            thread (attente-1.json … attente-3.json in the folder
//            $KALDO_ESSAI_ATTENTE), writes "pret" on standard output and
//            waits: a SIGTERM, SIGHUP or SIGINT ends it through the exit
//            event.
// The process holds a socket opened without close-on-exec, as a library
// might, all along. $KALDO_ESSAI_ATTENTE_SIGNE_MS: how long a restart waits
// for the new program's sign. It ends as the real shell does (no exit handler runs).
// Exit code 0 once installed, 3 when every install failed, 4 when nothing
// was downloaded, 2 on a usage error.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "coquille/simulee/simulee.h"
#include "lib/lancement.h"
#include "lib/veille.h"
#include "maj/maj.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "socketio/pair_node.h"

using namespace kaldo;

namespace {

[[noreturn]] void finir(int code) {
  fichiers_ecritures_abandonner();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  (void)executable_courant();
  std::string mode = argv[1];
  std::vector<std::string> arguments(argv + 2, argv + argc);
  auto service = std::make_shared<ServiceMaj>();
  service->options.flux = arguments[0];
  service->options.ancre_pem = essai::lire_fichier(arguments[1]);
  service->options.cle_publique = essai::lire_fichier(arguments[2]);
  service->options.version_courante = "0.5.0";
  service->arguments_omis = {ARGUMENT_AU_DEMARRAGE};
  if (const char* attente = std::getenv("KALDO_ESSAI_ATTENTE_SIGNE_MS"))
    service->attente_signe = std::chrono::milliseconds(std::atoi(attente));

  int prises[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, prises) != 0) return 2;

  CoquilleSimulee sim(arguments);
  ConstructionApplication construction;
  construction.gerer(service);
  construction.gerer(std::make_shared<MajPrete>());
  construction.gerer(std::make_shared<MajEnAttente>());
  auto app = sim.construire(std::move(construction));
  if (!app.ok()) return 2;
  sim.executer(*app, sur_evenement_execution);

  maj_verifier(**app);
  if (!maj_prete_lire(**app)) finir(4);

  if (mode == "relance") {
    maj_installer_relancer(**app);
    if (sim.code_sortie() != 0) maj_installer(**app);
  } else if (mode == "sortie") {
    if (!(*app)->quitter(0).ok()) return 2;
  } else if (mode == "signal") {
    const char* attente = std::getenv("KALDO_ESSAI_ATTENTE");
    if (!attente) return 2;
    // The inhibitor comes on the thread "anti-veille": held before "pret".
    std::promise<void> tenue;
    veille_prise_installer([]() -> Resultat<std::unique_ptr<VerrouVeille>> {
      return std::make_unique<VerrouVeille>(::dup(2));
    });
    diagnostic_observer([&tenue](std::string_view l) {
      if (l == "Veille : veille du système empêchée (WhatsApp actif)") tenue.set_value();
    });
    veille_empecher(**app, true);
    if (tenue.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 2;
    diagnostic_observer(nullptr);
    if (!signaux_fin_brancher(*app).ok()) return 2;
    for (int i = 1; i <= 3; ++i) {
      fichier_ecrire_differe(std::string(attente) + "/attente-" + std::to_string(i) + ".json",
                             "contenu confié juste avant la fin", nullptr);
    }
    std::puts("pret");
    std::fflush(stdout);
    // The main loop: posted work until the exit has run (the signal thread
    // ends the process if it never does).
    while (sim.boucle_en_marche()) {
      sim.executer_postes();
      ::poll(nullptr, 0, 10);
    }
  } else {
    return 2;
  }
  finir(sim.code_sortie() == 0 ? 0 : 3);
}
