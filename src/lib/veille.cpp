// Sleep prevention: the last request (on or off) and the take that serves it,
// whose thread "anti-veille" asks the system, then holds the inhibitor until
// the request turns to off.
#include "lib/veille.h"

#include <condition_variable>
#include <mutex>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {

constexpr const char* ECHEC = "Veille : impossible d'empêcher la veille du système";
constexpr const char* EMPECHEE = "Veille : veille du système empêchée (WhatsApp actif)";
constexpr const char* PERMISE = "Veille : veille du système de nouveau permise";

// One take of the inhibitor, served by its own thread.
struct Prise {
  bool arretee = false;  // the request turned to off
  bool tenue = false;    // the system answered with an inhibitor, held now
};

// Never destroyed: a thread still waiting for the system may outlive main.
struct Veille {
  std::mutex m;  // every field, and the lines, so that they come in order
  std::condition_variable cv;
  // The newest take: on while it is not `arretee`. One stopped while the
  // system has not answered yet stays here, for an "on" to take it back.
  std::shared_ptr<Prise> courante;
  PriseVeille prise_installee;
};

Veille& veille() {
  static Veille* v = new Veille;
  return *v;
}

Resultat<std::unique_ptr<VerrouVeille>> prendre(Veille& v) {
  PriseVeille p;
  {
    std::lock_guard<std::mutex> g(v.m);
    p = v.prise_installee;
  }
  if (p) return p();
  return veille_inhiber("KALDO", "WhatsApp actif");
}

// Body of the thread "anti-veille".
void tenir(Veille& v, std::shared_ptr<Prise> p) {
  auto reponse = prendre(v);
  std::unique_ptr<VerrouVeille> verrou;
  if (reponse.ok()) verrou = std::move(reponse.valeur());
  std::unique_lock<std::mutex> l(v.m);
  if (!p->arretee) {
    if (!reponse.ok()) {
      diagnostic(ECHEC);
    } else {
      p->tenue = true;
      diagnostic(EMPECHEE);
      v.cv.wait(l, [&] { return p->arretee; });
    }
  }
  // The inhibitor ends when its descriptor closes: here, before an "on"
  // that comes next can see this take gone.
  verrou.reset();
  if (v.courante == p) v.courante.reset();
}

}  // namespace

void veille_prise_installer(PriseVeille prise) {
  Veille& v = veille();
  std::lock_guard<std::mutex> g(v.m);
  v.prise_installee = std::move(prise);
}

void veille_empecher(Application&, bool actif) {
  Veille& v = veille();
  std::lock_guard<std::mutex> g(v.m);
  auto& p = v.courante;
  if (!actif) {
    if (!p || p->arretee) return;
    p->arretee = true;
    v.cv.notify_all();
    if (!p->tenue) return;  // still asking: nothing was prevented, nothing to say
    diagnostic(PERMISE);
    p.reset();  // its thread lets the inhibitor go
    return;
  }
  if (p && !p->arretee) return;
  if (p) {
    // Stopped while the system has not answered: its answer serves this
    // request.
    p->arretee = false;
    return;
  }
  auto nouvelle = std::make_shared<Prise>();
  auto fil = fil_lancer("anti-veille", [&v, nouvelle] { tenir(v, nouvelle); });
  if (!fil.ok()) {
    diagnostic(ECHEC);
    return;
  }
  p = nouvelle;
}

}  // namespace kaldo
