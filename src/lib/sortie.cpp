// Window events of "principale", run events, quitting and its confirmation.
#include <memory>

#include "lib/disposition.h"
#include "lib/elements_menu.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "lib/menus.h"
#include "lib/veille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"

namespace kaldo {

namespace {

// Whether a desktop panel shows our tray icon, so that "Ouvrir KALDO" can
// bring a hidden window back.
bool tray_visible(Application& app) {
  auto elements = app.etat<ElementsMenu>();
  if (!elements) return false;
  std::lock_guard<std::mutex> g(elements->icone.verrou);
  return elements->icone.icone && elements->icone.icone->affichee();
}

}  // namespace

void sur_evenement_fenetre(Application& app, EvenementFenetre& evenement) {
  switch (evenement.genre) {
    case EvenementFenetre::Genre::FermetureDemandee: {
      if (!wa_actif(app)) return;  // the window closes, and the program with it
      evenement.empecher = true;
      auto principale = app.fenetre(FENETRE_PRINCIPALE);
      if (!principale) return;
      // Hidden with no tray icon on screen, the window could never be shown
      // again: it goes to the task bar instead.
      if (tray_visible(app)) (void)principale->cacher();
      else (void)principale->minimiser();
      return;
    }
    case EvenementFenetre::Genre::Redimensionnee:
    case EvenementFenetre::Genre::EchelleChangee:
      vues_disposer(app);
      return;
    default:
      return;
  }
}

void sur_evenement_execution(Application& app, EvenementExecution& evenement) {
  if (evenement.genre != EvenementExecution::Genre::Sortie) return;
  veille_empecher(app, false);
  // The pending files land before the install, whose own writes may take
  // long on a slow disk: each has its own bound.
  (void)fichiers_differes_vider(DELAI_ECRITURES_FIN);
  maj_installer(app);
}

void application_quitter(Application& app) {
  if (!app.quitter(0).ok()) app.terminer_processus(0);
}

void sortie_confirmer(std::shared_ptr<Application> app) {
  auto reponse = app->dialogue_avertissement(
      "Quitter KALDO", "Les WhatsApp ne partiront plus tant que KALDO est fermé. Quitter ?", "Quitter", "Annuler",
      FENETRE_PRINCIPALE);
  // No dialog (the loop is ending): quitting is under way already.
  if (!reponse.ok()) return;
  diagnostic(std::string("KALDO : sortie ") + (*reponse ? "confirmée" : "annulée"));
  if (*reponse) application_quitter(*app);
}

}  // namespace kaldo
