// The application menu, the tray refresh, the menu actions, the window and
// run events, quitting and start with the computer, on the simulated shell.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/configuration.h"
#include "lib/disposition.h"
#include "lib/elements_menu.h"
#include "lib/lancement.h"
#include "lib/menus.h"
#include "lib/veille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"
#include "support/utilisateur_temporaire.h"
#include "whatsapp/moteur.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;

// A start-with-the-computer entry in memory, with injectable failures.
struct EntreeFactice {
  // The program may call the service from another thread, so every lambda takes this lock. Tests
  // write the fields directly, between actions.
  std::mutex m;
  bool active = false;
  // While one of these is set, its call returns that text as an error and leaves `active` as it
  // was. It stays in force until the test resets it.
  std::optional<std::string> echec_requete, echec_activer, echec_desactiver;
  // Records attempts in order, refused ones included, since each lambda writes here before it
  // looks at its failure.
  std::vector<std::string> appels;

  // The lambdas hold a pointer to this object, which must therefore outlive the installed service;
  // the fixture uninstalls it in TearDown, before its members are destroyed.
  std::shared_ptr<ServiceDemarrage> service() {
    auto s = std::make_shared<ServiceDemarrage>();
    s->active = [this]() -> Resultat<bool> {
      std::lock_guard g(m);
      appels.push_back("requete");
      if (echec_requete) return erreur(*echec_requete);
      return active;
    };
    s->activer = [this]() -> Resultat<void> {
      std::lock_guard g(m);
      appels.push_back("activer");
      if (echec_activer) return erreur(*echec_activer);
      // Reached only when no failure is injected, so a refused activation leaves the entry off.
      active = true;
      return {};
    };
    s->desactiver = [this]() -> Resultat<void> {
      std::lock_guard g(m);
      appels.push_back("desactiver");
      if (echec_desactiver) return erreur(*echec_desactiver);
      active = false;
      return {};
    };
    return s;
  }
};

// Every test begins with a program already started on `sim`, WhatsApp off, one tab open and empty
// records. Tests that need another start, or several, build their own shell; the observer and the
// fakes are shared with those, so their lines and calls also land in this fixture.
class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    utilisateur.emplace("menus");
    unsetenv("KALDO_WHATSAPP");
    // The fakes are installed before the start, so that no step of it can reach the machine's real
    // start entry or its real sleep lock.
    service_demarrage_installer(entree.service());
    // Succeeds at once with a lock made from -1, so nothing is asked of the system.
    veille_prise_installer([] { return Resultat<std::unique_ptr<VerrouVeille>>(std::make_unique<VerrouVeille>(-1)); });
    diagnostic_observer([this](std::string_view l) {
      // Lines also come from the quit question's thread and the sleep thread; the lock guards the
      // list and the notification wakes attendre_ligne.
      std::lock_guard g(m);
      lignes.emplace_back(l);
      cv.notify_all();
    });
    // A failed start ends SetUp here and gtest skips the test body, but TearDown still runs with
    // `app` empty.
    ASSERT_EQ(lancer_sur(sim), 0);
    app = sim.application();
    moteur = app->etat<MoteurWa>();
    ASSERT_TRUE(moteur);
    // Drops what the start itself wrote, called and journaled, so that tests can compare whole
    // lists.
    lignes_vider();
    entree.appels.clear();
    sim.journal_vider();
  }
  void TearDown() override {
    // Sleep is released while the fake lock and the observer are still installed; only then are
    // they removed. `app` is null if the start failed.
    if (app) veille_empecher(*app, false);
    diagnostic_observer(nullptr);
    veille_prise_installer(nullptr);
    service_demarrage_installer(nullptr);
    utilisateur.reset();
  }

  // Returns a copy made under the lock, so the caller can walk through it while other threads go
  // on writing.
  std::vector<std::string> lignes_lire() {
    std::lock_guard g(m);
    return lignes;
  }
  void lignes_vider() {
    std::lock_guard g(m);
    lignes.clear();
  }
  // Waits (bounded) for a line written by another thread.
  bool attendre_ligne(const std::string& ligne) {
    std::unique_lock l(m);
    // The condition is tested before the first wait, so a line written earlier counts as well. The
    // match is on the whole line; after ten seconds the result is false.
    return cv.wait_for(l, std::chrono::seconds(10),
                       [&] { return std::find(lignes.begin(), lignes.end(), ligne) != lignes.end(); });
  }
  // Puts the engine in a state without running it. Each call sets all three values, so
  // whatsapp(true) alone also means not ready and view hidden.
  void whatsapp(bool actif, bool pret = false, bool visible = false) {
    moteur->actif = actif;
    std::lock_guard g(moteur->donnees_verrou);
    moteur->donnees.etat = pret ? EtatWa::pret : EtatWa::deconnecte;
    moteur->donnees.visible = visible;
  }
  // The folder is named after the application's identifier, so this needs a started program.
  fs::path fichier_demarrage() { return utilisateur->racine / "config" / app->description().identifiant / "demarrage.json"; }
  // Uses the program's own serialiser, so the file has the form it expects. An ASSERT here leaves
  // only this helper, though the test is still marked as failed.
  void souhait_ecrire(bool souhait) { ASSERT_TRUE(fichier_ecrire_atomique(fichier_demarrage(), preferences_serialiser(souhait)).ok()); }
  // Also false when the slot is empty. The slot's lock is held because building a new menu
  // replaces the item.
  bool coche(EmplacementMenu& e) {
    std::lock_guard g(e.verrou);
    return e.element && *e.element->coche();
  }

  std::optional<UtilisateurTemporaire> utilisateur;
  EntreeFactice entree;
  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
  std::shared_ptr<MoteurWa> moteur;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lignes;
};

// "id|texte|raccourci|genre" for each entry ("-" for a separator).
std::vector<std::string> resume(const std::vector<ElementObserve>& elements) {
  std::vector<std::string> r;
  for (auto& e : elements) {
    // Separators have nothing to compare but their place.
    if (e.genre == DescriptionElement::Genre::Separateur) {
      r.push_back("-");
      continue;
    }
    // The mark is part of the text for check items only, so the other kinds never depend on
    // `coche`.
    std::string genre = e.genre == DescriptionElement::Genre::Case        ? (e.coche ? "case:oui" : "case:non")
                        : e.genre == DescriptionElement::Genre::Predefini ? "standard"
                        : e.genre == DescriptionElement::Genre::SousMenu  ? "sous-menu"
                                                                          : "normal";
    // A missing shortcut leaves its field empty, as in "change_shop|Changer de magasin||normal";
    // standard entries have no id and so begin with "|".
    r.push_back(e.id + "|" + e.texte + "|" + e.raccourci.value_or("") + "|" + genre);
  }
  return r;
}

TEST_F(Menus, BarreDeMenusSansPuisAvecWhatsApp) {
  const std::vector<std::string> kaldo = {
      "new_tab|Nouvel onglet|CmdOrCtrl+T|normal",
      "close_tab|Fermer l'onglet|CmdOrCtrl+W|normal",
      "-",
      "reset_zoom|Taille réelle|CmdOrCtrl+0|normal",
      "-",
      "change_shop|Changer de magasin||normal",
      "-",
      "demarrage_auto|Démarrer avec l'ordinateur||case:non",
      "aide_demarrage|Démarrage automatique de l'ordinateur…||normal",
      "-",
      "quitter|Quitter KALDO|CmdOrCtrl+Q|normal",
  };
  const std::vector<std::string> edition = {
      "|Annuler||standard", "|Rétablir||standard", "-", "|Couper||standard",
      "|Copier||standard", "|Coller||standard", "|Tout sélectionner||standard",
  };
  auto barre = sim.menu_application();
  ASSERT_TRUE(barre);
  // The size is asserted before the indexing below, which would otherwise read past the end.
  ASSERT_EQ(barre->size(), 2u);
  EXPECT_EQ((*barre)[0].texte, "KALDO");
  EXPECT_EQ((*barre)[1].texte, "Édition");
  EXPECT_EQ(resume((*barre)[0].enfants), kaldo);
  EXPECT_EQ(resume((*barre)[1].enfants), edition);

  // WhatsApp switched on: the submenu comes, and the new check mark shows
  // the wish, which now follows WhatsApp.
  whatsapp(true);
  // Building and installing are two steps: the menu on screen changes only with
  // menu_application_regler. No wish is stored yet, so the check mark takes its default from
  // WhatsApp, now on.
  auto menu = menu_construire(*app, true);
  ASSERT_TRUE(menu.ok());
  ASSERT_TRUE(app->menu_application_regler(*menu).ok());
  barre = sim.menu_application();
  ASSERT_EQ(barre->size(), 3u);
  // Only entry 7, the check item, differs from the first menu; the rest must come out identical.
  auto avec = kaldo;
  avec[7] = "demarrage_auto|Démarrer avec l'ordinateur||case:oui";
  EXPECT_EQ(resume((*barre)[0].enfants), avec);
  EXPECT_EQ(resume((*barre)[1].enfants), edition);
  EXPECT_EQ((*barre)[2].id, "wa_menu");
  EXPECT_EQ((*barre)[2].texte, "WhatsApp");
  EXPECT_EQ(resume((*barre)[2].enfants), (std::vector<std::string>{
                                             "wa_afficher|Afficher WhatsApp||normal",
                                             "wa_masquer|Masquer WhatsApp||normal",
                                             "-",
                                             "wa_reprendre|Reprendre les envois (après arrêt)||normal",
                                             "-",
                                             "wa_console|Console de test (développement)||normal",
                                         }));

  // The slot follows the newest menu: a refresh reaches its item.
  souhait_ecrire(false);
  sim.journal_vider();
  tray_rafraichir(*app);
  // The menu is read again after each change, so the test looks at what the shell shows now. The
  // stored false wins over WhatsApp being on.
  barre = sim.menu_application();
  EXPECT_FALSE((*barre)[0].enfants[7].coche);

  // A failing WhatsApp submenu fails the whole build.
  sim.echouer("element_creer:wa_menu", "panne simulée");
  auto rate = menu_construire(*app, true);
  ASSERT_FALSE(rate.ok());
  // The shell's reason comes through unchanged, with no words added.
  EXPECT_EQ(rate.erreur(), "panne simulée");
}

TEST_F(Menus, TexteDeLEtatWhatsAppDansLIcone) {
  struct Cas {
    // In the first case `pret` is true while `actif` is false: inactive has to win.
    bool actif, pret;
    const char* texte;
  } cas[] = {{false, true, "WhatsApp : inactif"}, {true, false, "WhatsApp : pas prêt"}, {true, true, "WhatsApp : prêt"}};
  for (auto& c : cas) {
    whatsapp(c.actif, c.pret);
    tray_rafraichir(*app);
    EXPECT_EQ(sim.tray("kaldo")->second[2].texte, c.texte);
  }
  // Every tab-bar snapshot refreshes it too.
  whatsapp(false);
  onglets_publier(*app);
  EXPECT_EQ(sim.tray("kaldo")->second[2].texte, "WhatsApp : inactif");
  // From another thread, the change lands through the main loop.
  whatsapp(true, true);
  // join() guarantees that the other thread has finished asking before the posted work is run on
  // this one.
  std::thread([this] { tray_rafraichir(*app); }).join();
  sim.executer_postes();
  EXPECT_EQ(sim.tray("kaldo")->second[2].texte, "WhatsApp : prêt");
}

TEST_F(Menus, ActionDeChaqueElement) {
  struct Cas {
    std::string id;
    // Matched by their beginning, so an entry may stop before details that do not matter here,
    // such as position and size.
    std::vector<std::string> attendues;  // journal lines, in this order
    std::vector<std::string> absentes;   // prefixes that must not appear
  } cas[] = {
      {"new_tab", {"vue_ajouter onglet2 principale kaldo://localhost/index.html"}, {}},
      {"reset_zoom", {"vue_zoom onglet1 1"}, {}},
      {"close_tab", {"vue_fermer onglet1"}, {}},
      {"tray_ouvrir", {"fenetre_restaurer principale", "fenetre_montrer principale", "fenetre_focaliser principale"}, {"vue_ajouter"}},
      {"aide_demarrage", {"fenetre_montrer principale", "vue_ajouter onglet2 principale kaldo://localhost/demarrage-auto.html"}, {}},
      {"change_shop",
       {"vue_naviguer onglet1 kaldo://localhost/index.html", "fenetre_titre principale \"KALDO - Changer de magasin\"",
        "emettre change-shop-requested null"},
       {}},
      {"quitter", {"quitter 0"}, {"dialogue"}},
      {"wa_afficher", {}, {"vue_", "fenetre_"}},  // WhatsApp off: the WhatsApp handler does nothing
      {"Quitter", {}, {"quitter", "vue_", "fenetre_", "emettre"}},  // ids compare byte for byte
      {"", {}, {"quitter", "vue_", "fenetre_", "emettre"}},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.id);
    // A new shell for each case, since two of the actions end the loop and others leave extra
    // tabs.
    CoquilleSimulee s;
    ASSERT_EQ(lancer_sur(s), 0);
    s.journal_vider();
    s.menu_choisir(c.id);
    s.executer_postes();
    // Starting from -1 makes the first expected line need an index of at least 0; each later one
    // must come strictly after the line before it.
    int avant = -1;
    for (auto& l : c.attendues) {
      int p = s.position(l);
      EXPECT_GT(p, avant) << l << "\n" << ::testing::PrintToString(s.journal());
      avant = p;
    }
    for (auto& l : c.absentes) EXPECT_EQ(s.position(l), -1) << l;
    // Closing the last tab closes the window, and the program with it.
    EXPECT_EQ(s.boucle_en_marche(), c.id != "quitter" && c.id != "close_tab");
  }
}

TEST_F(Menus, TailleReelleEtFermerLOngletCasParticuliers) {
  // No tab: "Taille réelle" does nothing.
  sim.menu_choisir("close_tab");
  // Index 0 because the journal was emptied in SetUp: closing the view is the very first thing the
  // action does.
  ASSERT_EQ(sim.position("vue_fermer onglet1"), 0);
  sim.journal_vider();
  sim.menu_choisir("reset_zoom");
  EXPECT_EQ(sim.position("vue_zoom"), -1);

  // The WhatsApp view shown: "Fermer l'onglet" only leaves it.
  CoquilleSimulee s;
  ASSERT_EQ(lancer_sur(s), 0);
  auto m = s.application()->etat<MoteurWa>();
  m->actif = true;
  {
    // The view's visibility belongs to the data guarded by this lock, unlike `actif`, which is set
    // on its own.
    std::lock_guard g(m->donnees_verrou);
    m->donnees.visible = true;
  }
  s.journal_vider();
  s.menu_choisir("close_tab");
  // The prefix has no label, so no view at all may be closed.
  EXPECT_EQ(s.position("vue_fermer"), -1);
}

// With WhatsApp on, a close request never ends the program: the window is hidden if the panel
// shows the icon, otherwise minimised, since a hidden window could not be called back without an
// icon. If hiding fails, the close is still refused and the window stays.
TEST_F(Menus, FermetureDeLaFenetre) {
  struct Cas {
    const char* nom;
    bool wa;
    bool tray_affiche;
    bool cacher_echoue;
    bool empechee;
    // Null for the failed hide, where only the refusal, the running loop and the surviving window
    // are checked.
    const char* ligne;  // expected journal line, or null
  } cas[] = {
      {"WhatsApp actif", true, true, false, true, "fenetre_cacher principale"},
      {"sans panneau pour l'icône", true, false, false, true, "fenetre_minimiser principale"},
      {"cacher échoue", true, true, true, true, nullptr},
      {"WhatsApp inactif", false, true, false, false, "fenetre_fermee principale"},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    CoquilleSimulee s;
    ASSERT_EQ(lancer_sur(s), 0);
    s.application()->etat<MoteurWa>()->actif = c.wa;
    s.tray_affichee("kaldo", c.tray_affiche);
    if (c.cacher_echoue) s.echouer("fenetre_cacher", "refus");
    s.journal_vider();
    // True means that the program refused the close.
    EXPECT_EQ(s.demander_fermeture("principale"), c.empechee);
    if (c.ligne) {
      EXPECT_GE(s.position(c.ligne), 0) << ::testing::PrintToString(s.journal());
    }
    EXPECT_EQ(s.boucle_en_marche(), c.empechee);
    if (!c.empechee) {
      EXPECT_EQ(s.code_sortie(), 0);
    }
    // In these four cases the close is refused exactly when WhatsApp is on, so the window exists
    // exactly then.
    EXPECT_EQ(s.fenetre("principale").has_value(), c.wa);
  }

  // The tray failed to build: minimised too.
  CoquilleSimulee s;
  // No icon exists at all here, which must lead to the same choice as an icon that no panel shows.
  s.echouer("tray_creer", "pas de bus");
  ASSERT_EQ(lancer_sur(s), 0);
  s.application()->etat<MoteurWa>()->actif = true;
  s.journal_vider();
  EXPECT_TRUE(s.demander_fermeture("principale"));
  EXPECT_GE(s.position("fenetre_minimiser principale"), 0);
}

// However the main window comes back, it shows a page: with no tab left,
// the shop choice in one new tab; the bar was told at once that none was left.
TEST_F(Menus, FenetreRevenueSansOngletMontreLeChoixDuMagasin) {
  // Each case closes the only tab with WhatsApp on, which sends the window away but keeps the
  // program alive, then brings the window back by one of three routes.
  struct Cas {
    const char* nom;
    bool tray_affiche;
    const char* partie;  // how the window went
    bool par_le_tray;    // "Ouvrir KALDO", else the task bar or the window manager
  } cas[] = {
      {"sans panneau, la barre des tâches la rend", false, "fenetre_minimiser principale", false},
      {"avec panneau, « Ouvrir KALDO »", true, "fenetre_cacher principale", true},
      {"avec panneau, le gestionnaire de fenêtres la rend", true, "fenetre_cacher principale", false},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    CoquilleSimulee s;
    ASSERT_EQ(lancer_sur(s), 0);
    s.application()->etat<MoteurWa>()->actif = true;
    // Must be set before the tab is closed, as it decides between hiding and minimising.
    s.tray_affichee("kaldo", c.tray_affiche);
    s.journal_vider();
    s.menu_choisir("close_tab");  // Ctrl+W on the only tab
    s.executer_postes();
    ASSERT_GE(s.position(c.partie), 0) << ::testing::PrintToString(s.journal());
    ASSERT_TRUE(s.boucle_en_marche());
    // The tabs of the bar's last snapshot.
    auto barre = [&s] {
      // The emissions are kept in a local so that both iterators belong to the same list; the
      // search runs backwards to find the newest.
      const auto emissions = s.emissions();
      auto e = std::find_if(emissions.rbegin(), emissions.rend(),
                            [](const EmissionObservee& e) { return e.evenement == "onglets-maj"; });
      // A null value equals neither an empty list nor a filled one, so a missing snapshot, or one
      // sent elsewhere, fails the checks below.
      if (e == emissions.rend() || e->cible != "barre") return Json();
      return e->charge["onglets"];
    };
    EXPECT_EQ(barre(), Json::array());

    // Emptied once the loss of the tab has been checked, so that what follows shows only the
    // effects of the return.
    s.journal_vider();
    if (c.par_le_tray) s.menu_choisir("tray_ouvrir");
    else s.ramener("principale");
    s.executer_postes();  // the event that follows the program's own show
    // Comparing the whole list proves that a single view is added, even when the program's own
    // show is followed by a second event. The page lies under the 40-pixel bar: 800 - 40 leaves
    // 760.
    EXPECT_EQ(s.lignes("vue_ajouter"), std::vector<std::string>{"vue_ajouter onglet2 principale kaldo://localhost/index.html "
                                                                 "0,40 1280x760 scripts=2"});
    EXPECT_TRUE(s.vue("onglet2") && s.vue("onglet2")->visible);
    ASSERT_EQ(barre().size(), 1u);
    EXPECT_EQ(barre()[0]["label"], "onglet2");

    // Back again with a tab open: nothing more opens.
    ASSERT_TRUE(s.demander_fermeture("principale"));
    s.journal_vider();
    s.ramener("principale");
    s.executer_postes();
    EXPECT_EQ(s.position("vue_ajouter"), -1);
  }
}

TEST_F(Menus, RedimensionnementEtEchelleDisposentLesVues) {
  sim.redimensionner("principale", {1000, 700});
  sim.executer_postes();
  // The exact size is checked here. After the scale change below the expected text stops before
  // the size, so it only proves that the view is laid out again.
  EXPECT_GE(sim.position("vue_redimensionner onglet1 1000x700"), 0) << ::testing::PrintToString(sim.journal());
  sim.journal_vider();
  sim.changer_echelle("principale", 2.0);
  sim.executer_postes();
  EXPECT_GE(sim.position("vue_redimensionner onglet1 "), 0) << ::testing::PrintToString(sim.journal());
}

// The question is asked on another thread, so the menu handler returns at once and the outcome has
// to be waited for. Refusing leaves the loop running; confirming ends it with code 0.
TEST_F(Menus, QuitterAvecWhatsAppDemandeConfirmation) {
  struct Cas {
    bool reponse;
    const char* ligne;
  } cas[] = {{false, "KALDO : sortie annulée"}, {true, "KALDO : sortie confirmée"}};
  for (auto& c : cas) {
    SCOPED_TRACE(c.ligne);
    CoquilleSimulee s;
    ASSERT_EQ(lancer_sur(s), 0);
    s.application()->etat<MoteurWa>()->actif = true;
    ASSERT_TRUE(s.fenetre("principale"));
    (void)s.application()->fenetre("principale")->cacher();
    // The answer is prepared before the action, because the question may be asked before
    // menu_choisir returns.
    s.dialogue_reponses({c.reponse});
    lignes_vider();
    s.journal_vider();
    s.menu_choisir("quitter");
    // The window is shown before the question, and the handler returned.
    EXPECT_TRUE(s.fenetre("principale")->visible);
    // The fixture's observer also receives lines from this second shell.
    ASSERT_TRUE(attendre_ligne(c.ligne));
    // The line is written before the exit is asked for, on the same thread:
    // a confirmed answer's exit request may still be on its way.
    if (c.reponse) {
      // Bounded, so a lost exit request shows up as a failed check below and not as a test that
      // never ends.
      auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (s.position("quitter 0") < 0 && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.executer_postes();
    auto l = lignes_lire();
    // The request has to be announced before any answer is reported.
    EXPECT_EQ(l.front(), "KALDO : sortie demandée, WhatsApp actif, confirmation");
    EXPECT_EQ(std::count(l.begin(), l.end(), c.ligne), 1);
    // parent=principale ties the question to the main window, which is why that window has to be
    // shown first.
    EXPECT_GE(s.position("dialogue \"Quitter KALDO\" \"Les WhatsApp ne partiront plus tant que KALDO est fermé. "
                         "Quitter ?\" \"Quitter\" \"Annuler\" parent=principale"),
              0)
        << ::testing::PrintToString(s.journal());
    EXPECT_EQ(s.boucle_en_marche(), !c.reponse);
    if (c.reponse) {
      EXPECT_EQ(s.code_sortie(), 0);
    }
  }
}

TEST_F(Menus, QuestionImpossibleLeProgrammeContinue) {
  moteur->actif = true;
  // The dialogue itself fails, so there is neither a yes nor a no.
  sim.echouer("dialogue", "plus de boucle");
  sim.menu_choisir("quitter");
  // The question's thread ends on the failure; wait for its journal line.
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim.position("echec dialogue") < 0 && std::chrono::steady_clock::now() < limite) std::this_thread::yield();
  sim.executer_postes();
  EXPECT_GE(sim.position("echec dialogue"), 0);
  // The exact list shows that neither "annulée" nor "confirmée" is written: a failed question
  // counts as no answer, and the program stays.
  EXPECT_EQ(lignes_lire(), std::vector<std::string>{"KALDO : sortie demandée, WhatsApp actif, confirmation"});
  EXPECT_TRUE(sim.boucle_en_marche());
}

// WhatsApp is off in the engine here, although sleep is being prevented, so quitting asks nothing
// and ends at once.
TEST_F(Menus, LaSortieRendLaVeilleEtNeBloqueJamais) {
  veille_empecher(*app, true);
  // The lock is taken on another thread; quitting before this line would test a lock that was not
  // yet held.
  ASSERT_TRUE(attendre_ligne("Veille : veille du système empêchée (WhatsApp actif)"));
  lignes_vider();
  sim.menu_choisir("quitter");
  EXPECT_EQ(sim.code_sortie(), 0);
  // Released before the exit is complete, and reported once.
  EXPECT_EQ(lignes_lire(), std::vector<std::string>{"Veille : veille du système de nouveau permise"});

  // The loop gone, quitting still ends the process.
  CoquilleSimulee s;
  ASSERT_EQ(lancer_sur(s), 0);
  // Ends the loop directly, so that the next request finds none to stop.
  ASSERT_TRUE(s.application()->quitter(0).ok());
  s.journal_vider();
  application_quitter(*s.application());
  // The simulated shell records the end of the process instead of carrying it out. The exact list
  // shows that no second normal exit is tried.
  EXPECT_EQ(s.journal(), std::vector<std::string>{"terminer_processus 0"});
}

// Applying reads the entry, then changes it only if it differs from the wish. If the state cannot
// be read, the change is made anyway: in "requête en échec" the entry is already on, yet activer
// is still called. Toggling first stores the opposite wish, then applies it in the same way.
TEST_F(Menus, DemarrageAvecLOrdinateur) {
  // Each case: the stored wish (none: absent), WhatsApp, the entry's state
  // and failures; the action; then the calls, lines, entry and marks.
  struct Cas {
    const char* nom;
    // When absent, the wish follows WhatsApp: on gives true, off gives false. That is why "bascule
    // sans fichier" starts from true and stores false.
    std::optional<bool> souhait;
    bool wa;
    bool entree_active;
    bool basculer;  // the menu item, else an application
    std::optional<std::string> echec_requete = std::nullopt, echec_activer = std::nullopt;
    std::vector<std::string> appels;
    std::vector<std::string> lignes;
    bool active_apres;
    std::optional<bool> fichier_apres;  // "auto" stored afterwards
  } cas[] = {
      {"rien à changer", std::nullopt, true, true, false, {}, {}, {"requete"}, {}, true, std::nullopt},
      {"WhatsApp éteint", std::nullopt, false, true, false, {}, {}, {"requete", "desactiver"},
       {"Démarrage avec l'ordinateur : désactivé"}, false, std::nullopt},
      {"souhait stocké", true, false, false, false, {}, {}, {"requete", "activer"},
       {"Démarrage avec l'ordinateur : activé"}, true, true},
      {"requête en échec", true, false, true, false, std::string("illisible"), {}, {"requete", "activer"},
       {"Démarrage avec l'ordinateur : activé"}, true, true},
      {"activation refusée", true, false, false, false, {}, std::string("dossier en lecture seule"),
       {"requete", "activer"}, {"Démarrage avec l'ordinateur : réglage non appliqué (dossier en lecture seule)"},
       false, true},
      {"bascule depuis vrai", true, false, true, true, {}, {}, {"requete", "desactiver"},
       {"Démarrage avec l'ordinateur : désactivé"}, false, false},
      {"bascule sans fichier, WhatsApp actif", std::nullopt, true, true, true, {}, {}, {"requete", "desactiver"},
       {"Démarrage avec l'ordinateur : désactivé"}, false, false},
      {"bascule depuis faux", false, true, false, true, {}, {}, {"requete", "activer"},
       {"Démarrage avec l'ordinateur : activé"}, true, true},
  };
  auto elements = app->etat<ElementsMenu>();
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    std::error_code ec;
    // The error code form is used because the file is often missing, which is not a failure here.
    fs::remove(fichier_demarrage(), ec);
    if (c.souhait) souhait_ecrire(*c.souhait);
    whatsapp(c.wa);
    entree.active = c.entree_active;
    // Assigning an empty value also clears the failure left by the previous case.
    entree.echec_requete = c.echec_requete;
    entree.echec_activer = c.echec_activer;
    entree.appels.clear();
    lignes_vider();
    if (c.basculer) sim.menu_choisir("demarrage_auto");
    else demarrage_auto_appliquer(*app);
    // The full list shows one query and at most one change for each action.
    EXPECT_EQ(entree.appels, c.appels);
    EXPECT_EQ(lignes_lire(), c.lignes);
    EXPECT_EQ(entree.active, c.active_apres);
    auto texte = fichier_lire(fichier_demarrage());
    if (c.fichier_apres) {
      EXPECT_EQ(*texte, preferences_serialiser(*c.fichier_apres));
    } else {
      // Applying a default wish must not store it, or it would stop following WhatsApp.
      EXPECT_FALSE(texte.ok());
    }
    // Both marks show the wish actually stored (or its default).
    bool souhait = c.fichier_apres.value_or(c.wa);
    // The marks show the wish, not the entry: after "activation refusée" the entry is off but both
    // are checked.
    EXPECT_EQ(coche(elements->demarrage_tray), souhait);
    EXPECT_EQ(coche(elements->demarrage_menu), souhait);
  }
}

TEST_F(Menus, BasculeSansPouvoirEnregistrer) {
  auto elements = app->etat<ElementsMenu>();
  // demarrage.json is a folder: the save fails, the unchanged wish applies.
  souhait_ecrire(true);
  entree.active = true;
  fs::remove(fichier_demarrage());
  // The folder has a child, so it can be neither overwritten by a file nor removed as an empty
  // folder.
  fs::create_directories(fichier_demarrage() / "x");
  whatsapp(true);
  lignes_vider();
  sim.menu_choisir("demarrage_auto");
  auto l = lignes_lire();
  // One line only: the entry is already on, as the unchanged wish asks, so applying it changes and
  // reports nothing.
  ASSERT_EQ(l.size(), 1u);
  // The system's own reason follows the parenthesis and is not compared.
  EXPECT_EQ(l[0].rfind("Démarrage avec l'ordinateur : choix non enregistré (", 0), 0u) << l[0];
  EXPECT_TRUE(entree.active);
  EXPECT_TRUE(coche(elements->demarrage_tray));
  EXPECT_TRUE(coche(elements->demarrage_menu));

  // No configuration folder at all: nothing written, nothing said, the wish
  // (WhatsApp on) applied again.
  fs::remove_all(utilisateur->racine / "config");
  // A plain file takes the folder's name, so no folder can be created beneath it.
  std::ofstream(utilisateur->racine / "config") << "un fichier";
  // Set to off so that applying the wish again has a visible effect, the activer call.
  entree.active = false;
  entree.appels.clear();
  lignes_vider();
  sim.menu_choisir("demarrage_auto");
  EXPECT_EQ(entree.appels, (std::vector<std::string>{"requete", "activer"}));
  EXPECT_EQ(lignes_lire(), std::vector<std::string>{"Démarrage avec l'ordinateur : activé"});
  EXPECT_TRUE(coche(elements->demarrage_tray));
}

}  // namespace
}  // namespace kaldo
