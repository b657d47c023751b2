// Sleep prevention: a process-wide stop sender, present while the thread
// "anti-veille" holds the system's sleep inhibitor.
#include "lib/veille.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"

namespace kaldo {

struct CanalArret {
  std::mutex m;
  std::condition_variable cv;
  bool fini = false;
};

EmetteurArret::~EmetteurArret() {
  {
    std::lock_guard<std::mutex> g(canal_->m);
    canal_->fini = true;
  }
  canal_->cv.notify_all();
}

void RecepteurArret::attendre() {
  std::unique_lock<std::mutex> l(canal_->m);
  canal_->cv.wait(l, [this] { return canal_->fini; });
}

namespace {

constexpr const char* ECHEC = "Veille : impossible d'empêcher la veille du système";

std::mutex verrou_veille;                     // the whole of veille_empecher
std::unique_ptr<EmetteurArret> emetteur;      // present: sleep prevention on

std::mutex verrou_prise;
PriseVeille prise_installee;

Resultat<std::unique_ptr<VerrouVeille>> prendre() {
  PriseVeille p;
  {
    std::lock_guard<std::mutex> g(verrou_prise);
    p = prise_installee;
  }
  if (p) return p();
  return veille_inhiber("KALDO", "WhatsApp actif");
}

}  // namespace

void veille_prise_installer(PriseVeille prise) {
  std::lock_guard<std::mutex> g(verrou_prise);
  prise_installee = std::move(prise);
}

void veille_tenir(RecepteurArret arret, std::promise<bool> reponse) {
  auto verrou = prendre();
  reponse.set_value(verrou.ok());
  if (!verrou.ok()) return;
  arret.attendre();
  // The inhibitor ends when its descriptor closes, here.
}

void veille_empecher(Application&, bool actif) {
  std::lock_guard<std::mutex> g(verrou_veille);
  if (actif == (emetteur != nullptr)) return;
  if (!actif) {
    emetteur.reset();
    diagnostic("Veille : veille du système de nouveau permise");
    return;
  }
  auto canal = std::make_shared<CanalArret>();
  auto nouvel = std::make_unique<EmetteurArret>(canal);
  auto reponse = std::make_shared<std::promise<bool>>();
  auto futur = reponse->get_future();
  auto fil = fil_lancer("anti-veille", [arret = RecepteurArret(canal), reponse] {
    veille_tenir(arret, std::move(*reponse));
  });
  if (!fil.ok()) {
    diagnostic(ECHEC);
    return;
  }
  bool tenue = false;
  try {
    tenue = futur.get();
  } catch (const std::future_error&) {  // the thread went without answering
  }
  if (!tenue) {
    diagnostic(ECHEC);
    return;  // `nouvel` goes: the thread, if still there, ends
  }
  emetteur = std::move(nouvel);
  diagnostic("Veille : veille du système empêchée (WhatsApp actif)");
}

}  // namespace kaldo
