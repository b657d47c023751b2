// Window events of "principale", run events, quitting and its confirmation.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "lib/disposition.h"
#include "lib/elements_menu.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "lib/menus.h"
#include "lib/onglets.h"
#include "lib/veille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/signaux.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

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

// An exit has begun, once per application.
struct SortieEnCours {
  std::atomic<bool> commencee{false};
};

// (Main thread, as the run events.)
void sortie_noter(Application& app) {
  if (!app.etat<SortieEnCours>()) app.gerer(std::make_shared<SortieEnCours>());
  if (auto s = app.etat<SortieEnCours>()) s->commencee = true;
}

// An exit's wait for the send at the page, once per application.
struct FinDesEnvois {
  std::atomic<bool> commencee{false};
  std::atomic<bool> finie{false};
};

std::shared_ptr<FinDesEnvois> fin_des_envois(Application& app) {
  if (auto f = app.etat<FinDesEnvois>()) return f;
  app.gerer(std::make_shared<FinDesEnvois>());
  return app.etat<FinDesEnvois>();
}

// The exit is asked (main thread): no send goes to the page any more. One
// that is at the page, or on its way there, first gets its answer and the
// gateway's hearing of it, for a few seconds: the exit waits on a thread of
// its own (the page answers on this one), then is asked again. Meanwhile the
// pending files start landing, and other requests wait for the same end.
void sortie_demandee(Application& app, EvenementExecution& evenement) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return;
  auto fin = fin_des_envois(app);
  if (fin->finie.load()) return;
  if (fin->commencee.exchange(true)) {
    evenement.empecher = true;
    return;
  }
  if (!moteur_envois_en_suspens(*moteur)) {
    fin->finie = true;
    return;
  }
  (void)fichiers_differes_vider(std::chrono::milliseconds(0));
  auto appli = app.shared_from_this();
  const int code = evenement.code;
  auto r = crochets_vue_wa(app)->fil_lancer("wa-fin", [appli, moteur, fin, code] {
    (void)moteur_envois_finir(*appli, *moteur, sortie_borne(DELAI_ENVOI_FIN, AVANCE_ENVOI_FIN));
    fin->finie = true;
    if (!appli->quitter(code).ok()) appli->terminer_processus(code);
  });
  if (!r.ok()) {
    diagnostic("KALDO : fil de fin des envois non lancé (" + r.erreur() + ")");
    fin->finie = true;
    return;
  }
  evenement.empecher = true;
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
    case EvenementFenetre::Genre::Montree:
      fenetre_revenue(app);
      return;
    default:
      return;
  }
}

bool sortie_en_cours(Application& app) {
  auto s = app.etat<SortieEnCours>();
  return s && s->commencee.load();
}

void sur_evenement_execution(Application& app, EvenementExecution& evenement) {
  if (evenement.genre == EvenementExecution::Genre::SortieDemandee) {
    sortie_noter(app);
    sortie_demandee(app, evenement);
    return;
  }
  if (evenement.genre != EvenementExecution::Genre::Sortie) return;
  sortie_noter(app);
  // An exit that no request came before (the display gone): no send goes to
  // the page any more either.
  if (auto moteur = app.etat<MoteurWa>()) (void)moteur_envois_en_suspens(*moteur);
  veille_empecher(app, false);
  // The pending files and the install of a waiting update go to disk side by
  // side, within the same bound: on a slow disk, one after the other would
  // not fit before a forced end.
  const auto fin = std::chrono::steady_clock::now() + sortie_borne(DELAI_INSTALLATION_FIN, AVANCE_INSTALLATION_FIN);
  (void)fichiers_differes_vider(std::chrono::milliseconds(0));
  maj_installer(app);
  const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
  (void)fichiers_differes_vider(std::max(reste, std::chrono::milliseconds(0)));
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
