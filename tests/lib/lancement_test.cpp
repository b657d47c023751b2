// Start-up and setup on the simulated shell: what is created, in which order,
// with which parameters, and which failures stop the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "coquille/simulee/simulee.h"
#include "lib/elements_menu.h"
#include "lib/lancement.h"
#include "plateforme/diagnostic.h"
#include "support/utilisateur_temporaire.h"
#include "whatsapp/moteur.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;

// HOME and the XDG folders in a fresh folder; the lines written on stderr.
class Lancement : public ::testing::Test {
 protected:
  // Clears KALDO_WHATSAPP so that the caller's environment cannot change a result. The observer
  // lambda holds a pointer to this fixture, so TearDown has to remove it.
  void SetUp() override {
    utilisateur.emplace("lancement");
    dossier = utilisateur->racine;
    unsetenv("KALDO_WHATSAPP");
    diagnostic_observer([this](std::string_view l) { lignes.emplace_back(l); });
  }
  void TearDown() override {
    // The observer goes first: it writes into `lignes`, and nothing may reach this fixture once it
    // starts to be taken down.
    diagnostic_observer(nullptr);
    utilisateur.reset();
  }

  // Returns the program's exit code. On the simulated shell a successful start returns 0 with the
  // loop still marked as running, which is what lets the tests inspect and drive the program
  // afterwards.
  int lancer(CoquilleSimulee& sim) { return lancer_sur(sim); }

  std::optional<UtilisateurTemporaire> utilisateur;
  fs::path dossier;
  // Grows for the whole test; loops that start the program several times clear it before each
  // start, so a line from one case cannot satisfy the next.
  std::vector<std::string> lignes;
};

TEST_F(Lancement, OrdreDeLaPreparationEtParametres) {
  CoquilleSimulee sim;
  ASSERT_EQ(lancer(sim), 0);
  ASSERT_TRUE(sim.boucle_en_marche());

  auto f = sim.fenetre("principale");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->titre, "KALDO");
  EXPECT_TRUE(f->visible);
  EXPECT_TRUE(f->a_gestionnaire);
  // Comparing the whole list, not one line, also proves that a single window is created.
  EXPECT_EQ(sim.lignes("fenetre_creer"),
            std::vector<std::string>{"fenetre_creer principale \"KALDO\" 1280x800 min=800x600 visible"});
  auto barre = sim.vue("barre");
  ASSERT_TRUE(barre);
  EXPECT_EQ(barre->adresse, "kaldo://localhost/onglets.html");
  EXPECT_TRUE(barre->scripts.empty());

  // Each step after the one it builds on.
  int fenetre = sim.position("fenetre_creer principale");
  // position() gives -1 for a line that is not in the journal. Checking the first index against 0
  // and then each index against the one before therefore proves both presence and order: a missing
  // tray line would give -1 and fail against the bar's index.
  int vue_barre = sim.position("vue_ajouter barre principale kaldo://localhost/onglets.html 0,0 1280x40 scripts=0");
  int tray = sim.position("tray_creer kaldo");
  int gestionnaire = sim.position("fenetre_gestionnaire principale");
  int menu = sim.position("menu_application");
  int menus = sim.position("gestionnaire_menu");
  EXPECT_GE(fenetre, 0);
  EXPECT_GT(vue_barre, fenetre);
  EXPECT_GT(tray, vue_barre);
  EXPECT_GT(gestionnaire, tray);
  EXPECT_GT(menu, gestionnaire);
  EXPECT_GT(menus, menu);

  // Shared states: the update service, the four of the start, then those of
  // setup.
  auto noms = sim.application()->registre().noms();
  // Six leading names and a different last one need at least seven entries. The ASSERT also
  // protects the indexing and the back() below.
  ASSERT_GE(noms.size(), 7u);
  const char* premiers[] = {"ServiceMaj", "Onglets", "Telechargements", "MajPrete", "MajEnAttente", "ElementsMenu"};
  for (size_t i = 0; i < 6; ++i) {
    // A substring search, since the registry's name may hold more than the bare type name.
    EXPECT_NE(noms[i].find(premiers[i]), std::string::npos) << noms[i];
  }
  // Only the last place is fixed here; other setup states may be registered between the sixth and
  // this one without failing the test.
  EXPECT_NE(noms.back().find("BureauCourant"), std::string::npos) << noms.back();
}

// The window starts hidden only if one argument equals --au-demarrage byte for byte, at whatever
// place in the list. Other case, a leading space, an added value or a trailing byte that is not
// valid UTF-8 all leave it visible.
TEST_F(Lancement, ArgumentAuDemarrageExact) {
  struct Cas {
    std::vector<std::string> arguments;
    bool visible;
  } cas[] = {
      {{}, true},
      {{"--au-demarrage"}, false},
      {{"--verbeux", "--au-demarrage"}, false},
      {{"--AU-DEMARRAGE"}, true},
      {{"--au-demarrage=1"}, true},
      {{" --au-demarrage"}, true},
      {{"--au-demarrage\xff"}, true},
  };
  for (auto& c : cas) {
    // Each case needs its own shell, as the arguments are given at construction and a start leaves
    // its window and tray behind.
    CoquilleSimulee sim(c.arguments);
    ASSERT_EQ(lancer(sim), 0);
    EXPECT_EQ(sim.fenetre("principale")->visible, c.visible) << ::testing::PrintToString(c.arguments);
    // Hidden or not, the rest is set up the same way.
    EXPECT_TRUE(sim.vue("barre"));
    EXPECT_TRUE(sim.tray("kaldo"));
    EXPECT_TRUE(sim.menu_application());
  }
}

// The bar is 40 logical pixels high and as wide as the window's physical width divided by the
// scale factor: 1500 / 1.5 gives 1000. When the factor cannot be read, 2560 / 1.0 gives 2560.
TEST_F(Lancement, LargeurDeLaBarreEnPixelsLogiques) {
  struct Cas {
    double echelle;
    std::optional<TaillePhysique> taille;
    bool echelle_en_echec;
    std::string attendu;
  } cas[] = {
      {2.0, std::nullopt, false, "0,0 1280x40"},
      {1.5, TaillePhysique{1500, 900}, false, "0,0 1000x40"},
      {2.0, TaillePhysique{2560, 1600}, true, "0,0 2560x40"},  // no factor: 1.0, no diagnostic
      {1.0, TaillePhysique{0, 0}, false, "0,0 0x40"},           // hidden or minimised start
  };
  for (auto& c : cas) {
    CoquilleSimulee sim;
    // Scale, forced size and failure must be set before the start, because the bar is measured and
    // added during it.
    sim.echelle_par_defaut(c.echelle);
    if (c.taille) sim.taille_forcee("principale", *c.taille);
    if (c.echelle_en_echec) sim.echouer("facteur_echelle", "pas d'écran");
    lignes.clear();
    ASSERT_EQ(lancer(sim), 0);
    auto l = sim.lignes("vue_ajouter barre");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "vue_ajouter barre principale kaldo://localhost/onglets.html " + c.attendu + " scripts=0");
    // The injected reason holds the word "écran", so finding it in a line would mean that the
    // failed scale reading was reported.
    for (auto& d : lignes) EXPECT_EQ(d.find("écran"), std::string::npos) << d;
  }
}

TEST_F(Lancement, EchecsFatalsEtNonFatals) {
  struct Cas {
    // The operation to fail, optionally followed by a colon and an id to fail it for that one
    // object only. menu_creer without an id hits both menus: the tray's failure is merely
    // reported, then the application menu's failure stops the program.
    std::string operation;
    bool fatal;
    std::string diagnostic;  // expected line, or empty
  } cas[] = {
      {"fenetre_creer", true, ""},
      {"taille_interieure", true, ""},
      {"vue_ajouter:barre", true, ""},
      {"menu_application", true, ""},
      {"menu_creer", true, "Icône de la barre des menus non créée (panne simulée)"},
      {"tray_creer", false, "Icône de la barre des menus non créée (panne simulée)"},
      {"element_creer:tray_ouvrir", false, "Icône de la barre des menus non créée (panne simulée)"},
      // Both menus hold the check item: no tray, then no application menu.
      {"element_creer:demarrage_auto", true, "Icône de la barre des menus non créée (panne simulée)"},
      {"facteur_echelle", false, ""},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.operation);
    CoquilleSimulee sim;
    // Must come before the start, since the failing calls are made by setup itself.
    sim.echouer(c.operation, "panne simulée");
    lignes.clear();
    int code = lancer(sim);
    if (c.fatal) {
      EXPECT_EQ(code, 1);
      EXPECT_FALSE(sim.boucle_en_marche());
      ASSERT_TRUE(sim.erreur_preparation());
      // The shell's reason is only searched for, so setup may put its own words around it.
      EXPECT_NE(sim.erreur_preparation()->find("panne simulée"), std::string::npos);
      // Installing the menu handler is the last step of the order tested above, so its absence
      // shows that setup stopped early.
      EXPECT_EQ(sim.position("gestionnaire_menu"), -1);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(sim.boucle_en_marche());
      EXPECT_GE(sim.position("gestionnaire_menu"), 0);
    }
    // An empty expectation means that the lines are not checked, not that none may be written.
    if (!c.diagnostic.empty()) {
      EXPECT_NE(std::find(lignes.begin(), lignes.end(), c.diagnostic), lignes.end());
    }
  }

  // Steps after a fatal one are not run.
  CoquilleSimulee sim;
  sim.echouer("fenetre_creer", "panne simulée");
  EXPECT_EQ(lancer(sim), 1);
  EXPECT_EQ(sim.position("vue_ajouter"), -1);
  EXPECT_EQ(sim.position("tray_creer"), -1);
}

// When the shell cannot even be built there is no application to inspect: the exit code and one
// line carrying the shell's reason are the whole result.
TEST_F(Lancement, ConstructionImpossible) {
  CoquilleSimulee sim;
  sim.echouer("construire", "pas d'affichage");
  EXPECT_EQ(lancer(sim), 1);
  EXPECT_EQ(lignes, std::vector<std::string>{
                        "Erreur lors du lancement de l'application KALDO Desktop : pas d'affichage"});
  EXPECT_FALSE(sim.application());
}

TEST_F(Lancement, IconeEtMenuDeLaBarreDesTaches) {
  CoquilleSimulee sim;
  ASSERT_EQ(lancer(sim), 0);
  auto tray = sim.tray("kaldo");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->first, "KALDO");
  std::vector<std::string> ids, textes;
  for (auto& e : tray->second) {
    // Separators become "-" so that one comparison covers both the ids and the grouping.
    ids.push_back(e.genre == DescriptionElement::Genre::Separateur ? "-" : e.id);
    textes.push_back(e.texte);
    EXPECT_FALSE(e.raccourci) << e.id;
    // Every entry can be chosen except the WhatsApp state, which only informs.
    EXPECT_EQ(e.actif, e.id != "tray_etat_whatsapp") << e.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"tray_ouvrir", "-", "tray_etat_whatsapp", "-", "demarrage_auto",
                                           "aide_demarrage", "-", "quitter"}));
  EXPECT_EQ(textes[0], "Ouvrir KALDO");
  EXPECT_EQ(textes[2], "WhatsApp : inactif");
  // Indexes count separators too: 0 open, 1 separator, 2 state, 3 separator, 4 check item, 5 help,
  // 6 separator, 7 quit.
  EXPECT_EQ(tray->second[4].genre, DescriptionElement::Genre::Case);
  EXPECT_EQ(textes[5], "Démarrage automatique de l'ordinateur…");
  EXPECT_EQ(textes[7], "Quitter KALDO");
  EXPECT_GE(sim.position("tray_creer kaldo \"KALDO\" image "), 0);

  // The program keeps handles to the two entries it must change later; these must be the tray's
  // own items.
  auto elements = sim.application()->etat<ElementsMenu>();
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements->etat_whatsapp_tray.element->id(), "tray_etat_whatsapp");
  EXPECT_EQ(elements->demarrage_tray.element->id(), "demarrage_auto");

  // The first value decides alone: while it is false the text is "inactif", even with the last one
  // true.
  EXPECT_EQ(texte_etat_whatsapp({false, false, true}), "WhatsApp : inactif");
  EXPECT_EQ(texte_etat_whatsapp({true, false, false}), "WhatsApp : pas prêt");
  EXPECT_EQ(texte_etat_whatsapp({true, true, true}), "WhatsApp : prêt");
}

TEST_F(Lancement, SansIconeLesEmplacementsRestentVides) {
  CoquilleSimulee sim;
  sim.echouer("tray_creer", "pas de bus");
  ASSERT_EQ(lancer(sim), 0);
  auto elements = sim.application()->etat<ElementsMenu>();
  ASSERT_TRUE(elements);
  EXPECT_FALSE(elements->etat_whatsapp_tray.element);
  EXPECT_FALSE(elements->demarrage_tray.element);
  // Counted, so that the failure is reported once and not repeated by later steps.
  EXPECT_EQ(std::count(lignes.begin(), lignes.end(), "Icône de la barre des menus non créée (pas de bus)"), 1);
}

// The engine reaches the tab bar only through its hook: setup must fill it.
TEST_F(Lancement, LeMoteurPublieVersLaBarre) {
  CoquilleSimulee sim;
  ASSERT_EQ(lancer(sim), 0);
  auto moteur = sim.application()->etat<MoteurWa>();
  ASSERT_TRUE(moteur);
  ASSERT_TRUE(moteur->crochets.onglets_publier);
  // The start may already have published to the bar; emptying the journal leaves only what the
  // hook causes.
  sim.journal_vider();
  moteur->crochets.onglets_publier(*sim.application());
  // Runs the work posted to the main loop, so an emission that was queued and not made at once is
  // seen too.
  sim.executer_postes();
  EXPECT_FALSE(sim.lignes("emettre_vers barre onglets-maj").empty());
}

}  // namespace
}  // namespace kaldo
