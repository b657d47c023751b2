// The WhatsApp view's commands, and what the view code is given of the
// application shell: layout, tabs, the browser, the menu, sleep prevention.
#include <memory>

#include "bureau/lien.h"
#include "lib/commandes.h"
#include "lib/disposition.h"
#include "lib/lancement.h"
#include "lib/navigation.h"
#include "lib/onglets.h"
#include "lib/veille.h"
#include "whatsapp/deconnexion.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

std::shared_ptr<const CrochetsVueWa> crochets_application() {
  auto c = std::make_shared<CrochetsVueWa>();
  c->vues_disposer = vues_disposer;
  c->zone_contenu_calculer = [](Application& app) {
    ZoneRect z = zone_contenu_calculer(app);
    return ZoneContenu{{z.x, z.y}, {z.largeur, z.hauteur}};
  };
  c->onglets_labels = [](Application& app) {
    std::vector<std::string> labels;
    if (auto onglets = app.etat<Onglets>()) {
      std::lock_guard verrou(onglets->verrou);
      labels = onglets->labels;
    }
    return labels;
  };
  c->onglet_actif_lire = onglet_actif_lire;
  c->onglet_activer = onglet_activer;
  c->onglet_local_creer = [](Application& app, const std::string& page) {
    onglet_creer(app, AdresseVue::page(page), false);
  };
  c->url_ouvrir_externe = url_ouvrir_externe;
  c->menu_appliquer = [](Application& app, bool avec_whatsapp) -> Resultat<void> {
    auto menu = menu_construire(app, avec_whatsapp);
    if (!menu.ok()) return erreur(menu.erreur());
    return app.menu_application_regler(*menu);
  };
  c->veille_empecher = veille_empecher;
  c->demarrage_auto_appliquer = demarrage_auto_appliquer;
  c->lien_demarrer = bureau_demarrer;
  return c;
}

// Installed with this file, which the command table always links in.
[[maybe_unused]] const bool crochets_installes = [] {
  crochets_vue_wa_installer(crochets_application());
  return true;
}();

}  // namespace

Reponse commande_wa_deconnecter(Application& app) {
  wa_deconnecter(app);
  return Json(nullptr);
}

Reponse commande_onglet_whatsapp_basculer(Application& app) {
  onglet_whatsapp_basculer(app);
  return Json(nullptr);
}

}  // namespace kaldo
