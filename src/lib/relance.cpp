// What a restart for an update stops in this program before the new one
// starts, and starts again when the restart is given up.
#include <atomic>
#include <chrono>
#include <memory>

#include "bureau/lien.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "lib/vues_relance.h"
#include "whatsapp/moteur.h"

namespace kaldo {

namespace {

// How long a restart waits for the desk link's thread.
constexpr std::chrono::milliseconds DELAI_ARRET_RELANCE{5000};

}  // namespace

void relance_crochets_poser(ServiceMaj& service) {
  // Whether the restart stopped a running desk link, to start it again if
  // the restart is given up.
  auto lien_arrete = std::make_shared<std::atomic<bool>>(false);
  service.avant_relance = [lien_arrete](Application& app) -> Resultat<void> {
    // The send at the page gets its answer, told to the gateway while the
    // link still runs; one that does not answer in time stays in flight on
    // disk, and the new program reports it uncertain.
    if (auto moteur = app.etat<MoteurWa>(); moteur && !moteur_envois_finir(app, *moteur, DELAI_ENVOI_FIN))
      return erreur(std::string("envoi en cours de remise à la page"));
    if (auto courant = app.etat<BureauCourant>()) {
      std::lock_guard slot(courant->lien_verrou);
      if (courant->lien) *lien_arrete = true;
    }
    if (!bureau_arreter_attendre(app, DELAI_ARRET_RELANCE)) {
      return erreur(std::string("lien du bureau toujours actif"));
    }
    // Last, once nothing needs the pages: the web engine ends before the new
    // program opens the same profiles.
    return vues_fermer_pour_relance(app);
  };
  service.relance_abandonnee = [lien_arrete](Application& app) {
    const bool lien = lien_arrete->exchange(false);
    auto moteur = app.etat<MoteurWa>();
    // An exit under way has stopped all of it for good: no page, no link,
    // no hand-over comes back. The send the closed page had is decided.
    if (sortie_en_cours(app)) {
      if (moteur && !app.vue(VUE_WHATSAPP)) moteur_envoi_page_perdue(*moteur);
      return;
    }
    // First: the pages are back before anything is handed to them.
    vues_rouvrir_apres_relance(app);
    if (!moteur) return;
    // A fresh link, built from the files as a start builds it.
    if (lien) bureau_demarrer(app, moteur);
    moteur_remises_reprendre(*moteur);
  };
}

}  // namespace kaldo
