// What the desk area is given of the shell: the slot of the current desk
// link, the local data folder, the configured shop, and its reaction to a
// saved shop.
#include <memory>

#include "bureau/lien.h"
#include "lib/configuration.h"
#include "lib/lancement.h"
#include "lib/magasin.h"

namespace kaldo {

void bureau_courant_enregistrer(Application& app) {
  if (!app.etat<CrochetsBureau>()) {
    auto c = std::make_shared<CrochetsBureau>();
    c->dossier_donnees = dossier_donnees_locales;
    c->magasin_configure = shop_config_lire;
    app.gerer(std::shared_ptr<CrochetsBureau>(c));
  }
  if (!app.etat<CrochetsMagasin>()) {
    auto m = std::make_shared<CrochetsMagasin>();
    m->bureau_concilier = bureau_magasin_enregistre;
    app.gerer(std::shared_ptr<CrochetsMagasin>(m));
  }
  app.gerer(std::make_shared<BureauCourant>());
}

}  // namespace kaldo
