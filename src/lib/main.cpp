// The program's entry.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "coquille/gtk/coquille_gtk.h"
#include "lib/instance.h"
#include "lib/lancement.h"
#include "plateforme/dossiers.h"
#include "plateforme/mise_a_jour.h"

namespace kaldo {

void lancer(int argc, char** argv) {
  // The check mode an update runs before installing this program.
  if (argc == 2 && argv[1] && std::string_view(argv[1]) == ARGUMENT_VERIFIER) std::exit(programme_verifier());
  // Started by a restart: the sign for the old program, kept from what this
  // one will start.
  relance_signe_prendre();
  // The program's path, taken before anything can replace the file: the
  // autostart entry and the update use it.
  (void)executable_courant();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  // One program per profile: a start that finds it running hands over to it
  // and ends here, having built nothing.
  if (auto code = instance_occuper(arguments, argv)) std::exit(*code);
  auto coquille = coquille_gtk(std::move(arguments));
  std::exit(lancer_sur(*coquille));
}

void point_entree(int argc, char** argv) { lancer(argc, argv); }

}  // namespace kaldo

int main(int argc, char** argv) { kaldo::point_entree(argc, argv); }
