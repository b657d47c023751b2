#pragma once
// The application the test benches build on the simulated shell: the
// product's name, a fixed version and identifier, and every page allowed.
#include "coquille/coquille.h"

namespace kaldo {

inline ConstructionApplication construction_kaldo() {
  ConstructionApplication c;
  c.description.nom = "KALDO";
  c.description.version = "0.5.0";
  c.description.identifiant = "fr.kaldo.desktop";
  c.description.acces = [](const DemandeAcces&) { return true; };
  return c;
}

}  // namespace kaldo
