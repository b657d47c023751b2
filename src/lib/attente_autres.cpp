// Temporary: replaced by the pairing, self-update, menus and tray, start-with-the-computer and quitting areas.
#include <memory>

#include "lib/commandes.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"

namespace kaldo {

namespace {
// Mostly inert versions of functions the rest of the program calls: the event handlers, the update
// thread body and the auto-start hook return at once, and the application menu is built empty. Two
// shared states are still registered while the application is being constructed, and the
// start-with-the-computer check item is really created.
struct MajEnAttente {};
}  // namespace

// Fails on every call, so the page action redemarrer_maj in bureau_whatsapp answers aucune_maj.
Reponse commande_maj_redemarrer(Application&) { return erreur("aucune_maj"); }

void etats_maj_enregistrer(ConstructionApplication& construction) {
  construction.gerer(std::make_shared<MajPrete>());
  construction.gerer(std::make_shared<MajEnAttente>());
}

void sur_evenement_execution(Application&, EvenementExecution&) {}

void maj_fil(std::shared_ptr<Application>) {}

void demarrage_auto_appliquer(Application&) {}

// A failed creation goes back to the caller unchanged.
Resultat<std::shared_ptr<ElementMenu>> case_demarrage_creer(Application& app, bool coche) {
  return app.element_creer(DescriptionElement::case_a_cocher("demarrage_auto", "Démarrer avec l'ordinateur", coche));
}

void sur_evenement_fenetre(Application&, EvenementFenetre&) {}

Resultat<std::shared_ptr<Menu>> menu_construire(Application& app, bool) { return app.menu_creer({}); }

void sur_evenement_menu(Application&, const std::string&) {}

}  // namespace kaldo
