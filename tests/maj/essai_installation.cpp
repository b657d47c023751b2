// A small program that updates itself the way KALDO does, for the install
// test (installation.sh): the real update service on a simulated shell.
//
//   essai-installation <feed address> <CA file> <public key file> <journal>
//
// Checks the feed, downloads and verifies the package, installs it as a
// restart request does and, when that fails, once more as the exit does.
// Exit code 0 once installed (the new program started with the same
// arguments), 3 when both installs failed, 4 when nothing was downloaded.
#include <memory>
#include <string>
#include <vector>

#include "coquille/simulee/simulee.h"
#include "maj/maj.h"
#include "socketio/pair_node.h"

using namespace kaldo;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto service = std::make_shared<ServiceMaj>();
  service->options.flux = arguments[0];
  service->options.ancre_pem = essai::lire_fichier(arguments[1]);
  service->options.cle_publique = essai::lire_fichier(arguments[2]);
  service->options.version_courante = "0.5.0";

  CoquilleSimulee sim(arguments);
  ConstructionApplication construction;
  construction.gerer(service);
  construction.gerer(std::make_shared<MajPrete>());
  construction.gerer(std::make_shared<MajEnAttente>());
  auto app = sim.construire(std::move(construction));
  if (!app.ok()) return 2;
  sim.executer(*app, nullptr);

  maj_verifier(**app);
  if (!maj_prete_lire(**app)) return 4;
  maj_installer(**app);
  if (sim.code_sortie() == 0) return 0;
  maj_installer(**app);
  return sim.code_sortie() == 0 ? 0 : 3;
}
