// The application menu, the tray refresh and the menu-event handler.
#include "lib/menus.h"

#include <system_error>
#include <thread>

#include "lib/configuration.h"
#include "lib/elements_menu.h"
#include "lib/lancement.h"
#include "lib/magasin.h"
#include "lib/onglets.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

using Description = DescriptionElement;

// Makes every item of `descriptions` in order; the first failure stops.
Resultat<std::vector<std::shared_ptr<ElementMenu>>> elements_creer(Application& app,
                                                                  std::vector<Description> descriptions) {
  std::vector<std::shared_ptr<ElementMenu>> elements;
  for (auto& d : descriptions) {
    auto e = app.element_creer(std::move(d));
    // The items already made are released with the vector: a caller gets the full list or an
    // error, never a part of it.
    if (!e.ok()) return erreur(e.erreur());
    elements.push_back(*e);
  }
  return elements;
}

// The slot may be empty, for instance when the tray could not be built; that is not an error. The
// lock covers both the test and the call, so the item cannot be replaced in between.
void coche_regler(EmplacementMenu& emplacement, bool coche) {
  std::lock_guard<std::mutex> g(emplacement.verrou);
  if (emplacement.element) (void)emplacement.element->cocher(coche);
}

}  // namespace

// The tray's box and the menu's box are two items with the same id, so a click on either reaches
// the same branch of `sur_evenement_menu`.
Resultat<std::shared_ptr<ElementMenu>> case_demarrage_creer(Application& app, bool coche) {
  return app.element_creer(Description::case_a_cocher("demarrage_auto", TEXTE_DEMARRAGE_AUTO, coche));
}

Resultat<std::shared_ptr<ElementMenu>> case_demarrage_menu_creer(Application& app) {
  auto e = case_demarrage_creer(app, preferences_lire(app));
  if (!e.ok()) return e;
  // The item is kept so that `tray_rafraichir` can tick it later; without this shared state the
  // box is still returned, but keeps no link to the refresh.
  if (auto elements = app.etat<ElementsMenu>()) {
    std::lock_guard<std::mutex> g(elements->demarrage_menu.verrou);
    elements->demarrage_menu.element = *e;  // the previous menu's item is released
  }
  return e;
}

// `sur_evenement_menu` has no branch of its own for these ids: they fall through to
// `wa_menu_traiter` at its end.
Resultat<std::shared_ptr<ElementMenu>> menu_whatsapp_construire(Application& app) {
  auto elements = elements_creer(app, {Description::normal("wa_afficher", "Afficher WhatsApp"),
                                       Description::normal("wa_masquer", "Masquer WhatsApp"),
                                       Description::separateur(),
                                       Description::normal("wa_reprendre", "Reprendre les envois (après arrêt)"),
                                       Description::separateur(),
                                       Description::normal("wa_console", "Console de test (développement)")});
  if (!elements.ok()) return erreur(elements.erreur());
  return app.element_creer(Description::sous_menu("wa_menu", "WhatsApp", std::move(*elements)));
}

// One failed item gives up the whole menu, and `preparer` then fails the setup, whereas a tray
// that fails is only diagnosed. `avec_whatsapp` is the result of the engine's start, so the
// submenu is left out when the engine did not start during setup.
Resultat<std::shared_ptr<Menu>> menu_construire(Application& app, bool avec_whatsapp) {
  auto debut = elements_creer(app, {Description::normal("new_tab", "Nouvel onglet", true, "CmdOrCtrl+T"),
                                    Description::normal("close_tab", "Fermer l'onglet", true, "CmdOrCtrl+W"),
                                    Description::separateur(),
                                    Description::normal("reset_zoom", "Taille réelle", true, "CmdOrCtrl+0"),
                                    Description::separateur(),
                                    Description::normal("change_shop", "Changer de magasin"),
                                    Description::separateur()});
  if (!debut.ok()) return erreur(debut.erreur());
  auto kaldo = std::move(*debut);
  // The check box is made apart from the two lists around it because its own function also records
  // it in `ElementsMenu`; the order of the insertions is the order shown.
  auto coche = case_demarrage_menu_creer(app);
  if (!coche.ok()) return erreur(coche.erreur());
  kaldo.push_back(*coche);
  auto fin = elements_creer(app, {Description::normal("aide_demarrage", TEXTE_AIDE_DEMARRAGE),
                                  Description::separateur(),
                                  Description::normal("quitter", "Quitter KALDO", true, "CmdOrCtrl+Q")});
  if (!fin.ok()) return erreur(fin.erreur());
  kaldo.insert(kaldo.end(), fin->begin(), fin->end());
  auto sous_kaldo = app.element_creer(Description::sous_menu("", "KALDO", std::move(kaldo)));
  if (!sous_kaldo.ok()) return erreur(sous_kaldo.erreur());

  // The standard editing items are given no id here, and the menu-event handler has no branch for
  // them.
  auto edition = elements_creer(app, {Description::standard(ElementPredefini::Annuler, "Annuler"),
                                      Description::standard(ElementPredefini::Retablir, "Rétablir"),
                                      Description::separateur(),
                                      Description::standard(ElementPredefini::Couper, "Couper"),
                                      Description::standard(ElementPredefini::Copier, "Copier"),
                                      Description::standard(ElementPredefini::Coller, "Coller"),
                                      Description::standard(ElementPredefini::ToutSelectionner, "Tout sélectionner")});
  if (!edition.ok()) return erreur(edition.erreur());
  auto sous_edition = app.element_creer(Description::sous_menu("", "Édition", std::move(*edition)));
  if (!sous_edition.ok()) return erreur(sous_edition.erreur());

  std::vector<std::shared_ptr<ElementMenu>> barre{*sous_kaldo, *sous_edition};
  if (avec_whatsapp) {
    auto wa = menu_whatsapp_construire(app);
    if (!wa.ok()) return erreur(wa.erreur());
    barre.push_back(*wa);
  }
  return app.menu_creer(std::move(barre));
}

// Runs with every tab-bar snapshot, through the `CrochetsBarre` hook set in `preparer`, and brings
// the menu's check box up to date as well as the tray.
void tray_rafraichir(Application& app) {
  auto elements = app.etat<ElementsMenu>();
  if (!elements) return;
  // Worked out before the lock is taken, so the lock is held only while the item's text is set.
  std::string texte = texte_etat_whatsapp(wa_resume_app(app));
  {
    std::lock_guard<std::mutex> g(elements->etat_whatsapp_tray.verrou);
    if (elements->etat_whatsapp_tray.element) (void)elements->etat_whatsapp_tray.element->texte_regler(texte);
  }
  // Read once for both boxes, so that the tray and the menu show the same state.
  bool souhait = preferences_lire(app);
  coche_regler(elements->demarrage_tray, souhait);
  coche_regler(elements->demarrage_menu, souhait);
}

// Serves the application menu and the tray together: "quitter", "aide_demarrage" and
// "demarrage_auto" exist in both, so their branches cannot assume that the window is visible.
void sur_evenement_menu(Application& app, const std::string& id) {
  if (id == "change_shop") {
    ecran_configuration_ouvrir(app);
    (void)app.emettre("change-shop-requested", Json(nullptr));
  } else if (id == "new_tab") {
    onglet_ouvrir(app, std::nullopt);
  } else if (id == "reset_zoom") {
    if (auto label = onglet_actif_lire(app)) {
      if (auto v = app.vue(*label)) (void)v->zoom_regler(1.0);
    }
  } else if (id == "close_tab") {
    // The WhatsApp view comes first: while it is shown, Ctrl+W leaves it and the active tab stays
    // open. A second Ctrl+W, once the view is gone, closes that tab.
    if (wa_resume_app(app).visible) {
      vue_wa_quitter(app);
    } else if (auto label = onglet_actif_lire(app)) {
      onglet_fermer(app, *label);
    }
  } else if (id == "tray_ouvrir") {
    fenetre_montrer(app);
  } else if (id == "demarrage_auto") {
    demarrage_auto_basculer(app);
  } else if (id == "aide_demarrage") {
    // The tray can ask for this page while the window is hidden, as after a start with the
    // computer, so the window is shown before the tab opens.
    fenetre_montrer(app);
    onglet_creer(app, AdresseVue::page(PAGE_AIDE_DEMARRAGE), false);
  } else if (id == "quitter") {
    // With WhatsApp inactive the program quits at once, without a question.
    if (!wa_actif(app)) {
      application_quitter(app);
      return;
    }
    diagnostic("KALDO : sortie demandée, WhatsApp actif, confirmation");
    fenetre_montrer(app);
    // Unnamed in the system's list, like any helper thread: the question
    // must not hold the main thread.
    try {
      // The thread is detached and nothing joins it, so it holds a shared pointer that keeps the
      // application alive until the question is over.
      std::thread([moi = app.shared_from_this()] { sortie_confirmer(moi); }).detach();
    } catch (const std::system_error& e) {
      // `std::thread` throws when the system cannot start a thread. The question is then not asked
      // and the program keeps running; choosing the item again makes a new attempt.
      diagnostic(std::string("KALDO : question de sortie impossible (") + e.what() + ")");
    }
  } else {
    (void)wa_menu_traiter(app, id);
  }
}

}  // namespace kaldo
