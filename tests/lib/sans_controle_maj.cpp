// The shell's tests build the whole application; its update thread must not
// reach for the real feed. Every application built here gets a thread starter
// that starts nothing.
#include "coquille/simulee/simulee.h"
#include "lib/maj_prete.h"

namespace {

const bool installe = [] {
  kaldo::CoquilleSimulee::apres_etats([](kaldo::Application& app) {
    if (auto service = app.etat<kaldo::ServiceMaj>()) {
      service->lancer_fil = [](const std::string&, std::function<void()>) { return kaldo::Resultat<void>(); };
    }
  });
  return true;
}();

}  // namespace
