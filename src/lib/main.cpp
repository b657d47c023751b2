// The program's entry.
#include <cstdlib>
#include <string>
#include <vector>

#include "coquille/gtk/coquille_gtk.h"
#include "lib/lancement.h"
#include "plateforme/dossiers.h"

namespace kaldo {

void lancer(int argc, char** argv) {
  // The program's path, taken before anything can replace the file: the
  // autostart entry and the update use it.
  (void)executable_courant();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  auto coquille = coquille_gtk(std::move(arguments));
  std::exit(lancer_sur(*coquille));
}

void point_entree(int argc, char** argv) { lancer(argc, argv); }

}  // namespace kaldo

int main(int argc, char** argv) { kaldo::point_entree(argc, argv); }
