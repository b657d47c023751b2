// Temporary, until the desk link lands.
#include "bureau/lien_attente.h"

#include "bureau/fichiers_bureau.h"
#include "plateforme/dossiers.h"

namespace kaldo {

void bureau_arreter(Application& app) {
  if (auto b = app.etat<BureauCourant>()) {
    std::lock_guard l(b->lien_verrou);
    b->lien.reset();
  }
}

// Drops the link first, then erases the desk files; when the data folder can't be located, the
// link is still dropped and nothing is erased.
void bureau_arreter_effacer(Application& app) {
  bureau_arreter(app);
  if (auto d = dossier_donnees_localiser(app.description().identifiant); d.ok()) bureau_fichiers_effacer(*d);
}

}  // namespace kaldo
