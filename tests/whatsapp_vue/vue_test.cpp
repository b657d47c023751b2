// The WhatsApp view: engine start, show and hide, menu actions, filters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "banc.h"
#include "contexte/constantes.h"
#include "plateforme/fichiers.h"

namespace incorpore {
// Drives the WhatsApp view's start, activation, display, menu and navigation code, then compares
// what was recorded with exact expected text. The tests that use a Banc build a fresh one, act on
// b.app() and read the traces back: b.coquille.journal() for view operations, b.appels() for calls
// to the rest of the application, b.lignes() for log lines. Emptying the journal leaves b.appels()
// untouched, so later expectations on it still begin with the "veille oui" of the start. Fields of
// b.moteur->donnees are read and written under donnees_verrou.
std::string_view wa_page();
}  // namespace incorpore

namespace kaldo::essai {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The configuration is assigned before the library so that it exists when the library runs. The
// lone semicolon between library and page script keeps them separate statements: a library ending
// without one, followed by a script opening with a parenthesis, would parse as a single call.
TEST(ScriptInitialWa, GardeLHoteEtEnchaineConfigurationBibliothequeEtAmorcage) {
  EXPECT_EQ(script_initial_wa("web.whatsapp.com", "LIB()", "AMORCE()"),
            "if (location.hostname === 'web.whatsapp.com') {\n"
            "window.WPPConfig = { disableGoogleAnalytics: true, linkPreviewApiServers: [], "
            "syncAllStatus: false, sendStatusToDevice: false, deviceName: false };\n"
            "LIB()\n;\nAMORCE()\n}");
}

TEST(ScriptInitialWa, LeScriptDePageRecoitLHoteDeLaGarde) {
  // The host is the build's (KALDO_HOTE_WHATSAPP): the page script's own
  // check is given the same value, written as a script string.
  struct Cas {
    std::string hote, amorcage, attendu;
  } cas[] = {
      {"wa.exemple.test", R"(var H = "__HOTE_WHATSAPP__"; f("__HOTE_WHATSAPP__");)",
       R"(var H = "wa.exemple.test"; f("wa.exemple.test");)"},
      {"web.whatsapp.com", "sans jeton", "sans jeton"},
      {"a\"b\u2028", R"(x = "__HOTE_WHATSAPP__")", "x = \"a\\\"b\\u2028\""},
  };
  for (auto& c : cas) {
    std::string s = script_initial_wa(c.hote, "LIB()", c.amorcage);
    // The search starts at LIB() because the configuration line above it also ends in ";\n". With
    // LIB() at position p, the separator is found at p+6 and the page script begins at p+8; what
    // remains is that script plus the closing brace of the host guard.
    EXPECT_EQ(s.substr(s.find(";\n", s.find("LIB()")) + 2), c.attendu + "\n}") << c.hote;
  }
  // The real page script carries the token once, where its host is set.
  std::string reel = script_initial_wa("wa.exemple.test", "", incorpore::wa_page());
  EXPECT_THAT(reel, HasSubstr("var HOTE_WHATSAPP = \"wa.exemple.test\";"));
  EXPECT_EQ(reel.find("__HOTE_WHATSAPP__"), std::string::npos);
}

TEST(WaDemarrer, CreeLaVueCacheeAvecSonProfilLanceLeFilEtRemetLesHorloges) {
  Banc b;
  {
    // Both clocks get values first, so finding them empty at the end proves a reset and not just a
    // default. The inner braces release the lock before wa_demarrer, which updates the same data.
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.dernier_evenement = 5;
    b.moteur->donnees.dernier_rechargement = 6;
  }
  // Moving the clock makes debut tell the moment of the start apart from a time taken when the
  // bench was built.
  b.horloge->avancer_ms(2'000);
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));

  // The view is created and then hidden at once: starting the engine must not bring WhatsApp to
  // the front.
  EXPECT_THAT(b.coquille.journal(),
              ElementsAre("vue_ajouter whatsapp principale https://" + std::string(hote_whatsapp) +
                              "/ 0,40 1280x760 scripts=1",
                          "vue_cacher whatsapp"));
  auto vue = b.coquille.vue("whatsapp");
  ASSERT_TRUE(vue);
  EXPECT_FALSE(vue->visible);
  EXPECT_EQ(vue->dossier_donnees, b.profil().string());
  EXPECT_TRUE(std::filesystem::is_directory(b.profil()));
  // Masking with perms::all drops the set-id and sticky bits, so the comparison covers only the
  // access bits: 0700, nothing for group or others.
  EXPECT_EQ((std::filesystem::status(b.profil()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  EXPECT_EQ(vue->id_magasin_donnees, "kaldo-whatsapp-1");
  ASSERT_EQ(vue->scripts.size(), 1u);
  EXPECT_TRUE(vue->scripts[0].cadre_principal_seul);
  EXPECT_THAT(vue->scripts[0].texte,
              StartsWith("if (location.hostname === '" + std::string(hote_whatsapp) + "') {\n"));
  // The real library and page script are inside, the page script last.
  EXPECT_THAT(vue->scripts[0].texte, HasSubstr("self.WPP"));
  EXPECT_THAT(vue->scripts[0].texte, HasSubstr("window.__kaldoWa = {"));
  // Order matters here, since the page script has to find the library already loaded.
  EXPECT_LT(vue->scripts[0].texte.find("self.WPP"), vue->scripts[0].texte.find("window.__kaldoWa = {"));

  EXPECT_THAT(b.noms_fils(), ElementsAre("wa-moteur"));
  EXPECT_TRUE(b.moteur->actif);
  EXPECT_TRUE(b.moteur->moteur_lance);
  EXPECT_THAT(b.appels(), ElementsAre("veille oui"));
  std::lock_guard v(b.moteur->donnees_verrou);
  EXPECT_EQ(b.moteur->donnees.debut, b.horloge->monotone_ms());
  EXPECT_FALSE(b.moteur->donnees.dernier_evenement);
  EXPECT_FALSE(b.moteur->donnees.dernier_rechargement);
}

// Starting is idempotent: a repeated call keeps the view, the thread and the clocks, and only
// raises actif again. An emptied view is the exception, and gets a navigation and new clocks.
TEST(WaDemarrer, UnSecondDemarrageNeCreeRienNeLanceRienEtGardeLesHorloges) {
  Banc b;
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  uint64_t debut = b.horloge->monotone_ms();
  // The 30 seconds make a wrongly reset debut visible: it would be 30,000 ms above the saved
  // value.
  b.horloge->avancer_ms(30'000);
  {
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.dernier_evenement = b.horloge->monotone_ms();
  }
  b.coquille.journal_vider();
  b.moteur->actif = false;

  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  EXPECT_THAT(b.coquille.journal(), IsEmpty());
  EXPECT_THAT(b.noms_fils(), ElementsAre("wa-moteur"));
  EXPECT_TRUE(b.moteur->actif);
  {
    std::lock_guard v(b.moteur->donnees_verrou);
    EXPECT_EQ(b.moteur->donnees.debut, debut);
    EXPECT_TRUE(b.moteur->donnees.dernier_evenement);
  }

  // Once a logout has emptied the view, the start reloads WhatsApp Web in it
  // and gives the fresh page its clocks; still no second thread.
  b.moteur->vue_videe = true;
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  EXPECT_THAT(b.coquille.journal(),
              ElementsAre("vue_naviguer whatsapp https://" + std::string(hote_whatsapp) + "/"));
  // The flag has to drop once the page is reloaded, otherwise each later start would navigate
  // again and lose the running page.
  EXPECT_FALSE(b.moteur->vue_videe);
  EXPECT_THAT(b.noms_fils(), ElementsAre("wa-moteur"));
  std::lock_guard v(b.moteur->donnees_verrou);
  EXPECT_EQ(b.moteur->donnees.debut, b.horloge->monotone_ms());
  EXPECT_FALSE(b.moteur->donnees.dernier_evenement);
}

TEST(WaDemarrer, EchecsDeLaVueEtDuFil) {
  struct Cas {
    const char* operation;
    bool fil_echoue;
    const char* ligne;
    bool actif_apres;
  };
  // A view that cannot be hidden counts as not created, with the same log line. Both view failures
  // leave actif false, while a thread failure leaves it true because the view already exists.
  const Cas cas[] = {
      {"vue_ajouter:whatsapp", false, "WhatsApp : webview non créée (refus)", false},
      {"vue_cacher:whatsapp", false, "WhatsApp : webview non créée (refus)", false},
      {nullptr, true, "WhatsApp : fil du moteur non lancé (plus de fils)", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.ligne);
    Banc b;
    if (c.operation) b.coquille.echouer(c.operation, "refus");
    b.fil_echoue = c.fil_echoue;
    EXPECT_FALSE(wa_demarrer(b.app(), b.principale(), *b.moteur));
    EXPECT_THAT(b.lignes(), ElementsAre(c.ligne));
    EXPECT_EQ(b.moteur->actif.load(), c.actif_apres);
    EXPECT_FALSE(b.moteur->moteur_lance);
    if (c.fil_echoue) {
      // The flag went back: the next start tries the thread again.
      b.fil_echoue = false;
      EXPECT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
      EXPECT_THAT(b.noms_fils(), ElementsAre("wa-moteur"));
    }
  }
}

TEST(WaDemarrer, RechargementRateEtProfilNonCreeNArretentPasLeDemarrage) {
  Banc b;
  // A file where the profile folder should be.
  std::filesystem::create_directories(b.profil().parent_path());
  // A plain file at the profile path makes creating the folder fail. The start goes on, logs one
  // line and still hands that path to the view.
  ASSERT_TRUE(fichier_ecrire_atomique(b.profil(), "x").ok());
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  ASSERT_EQ(b.lignes().size(), 1u);
  EXPECT_THAT(b.lignes()[0], StartsWith("WhatsApp : dossier de profil non créé ("));
  EXPECT_EQ(b.coquille.vue("whatsapp")->dossier_donnees, b.profil().string());

  b.moteur->vue_videe = true;
  b.coquille.echouer("vue_naviguer", "page perdue");
  // A refused navigation is logged, yet the start still reports success.
  EXPECT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  EXPECT_EQ(b.lignes().back(), "WhatsApp : rechargement impossible (page perdue)");
}

TEST(WaActiver, EcritLeReglageDemarrePuisMenuDispositionInstantaneEtDemarrageAuto) {
  Banc b;
  ASSERT_TRUE(wa_activer(b.app()).ok());
  auto texte = fichier_lire(b.reglages());
  ASSERT_TRUE(texte.ok());
  EXPECT_THAT(*texte, HasSubstr("\"actif\": true"));
  // "veille oui" comes from the start itself, so the order shows that the menu, layout, snapshot
  // and automatic start follow only once the engine is running.
  EXPECT_THAT(b.appels(), ElementsAre("veille oui", "menu avec", "vues_disposer", "onglets_publier",
                                      "demarrage_auto"));
  EXPECT_TRUE(b.coquille.vue("whatsapp"));

  // A failed view creation fails the activation after the settings were written.
  Banc c;
  // The setting stays true after the failure, but none of the later steps runs, not even "veille
  // oui".
  c.coquille.echouer("vue_ajouter", "refus");
  auto r = wa_activer(c.app());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "webview WhatsApp non créée");
  EXPECT_THAT(*fichier_lire(c.reglages()), HasSubstr("\"actif\": true"));
  EXPECT_THAT(c.appels(), IsEmpty());
}

TEST(WaActiver, DossierDeConfigurationCreeQuandIlManque) {
  Banc b;
  const auto config = b.reglages().parent_path();
  std::filesystem::remove_all(config.parent_path());  // neither the folder nor its parent
  ASSERT_TRUE(wa_activer(b.app()).ok());
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_THAT(*fichier_lire(b.reglages()), HasSubstr("\"actif\": true"));
}

TEST(WaActiver, ReglagesNonEcritsEchoueAvantLeDemarrage) {
  Banc b;
  // The configuration folder cannot be made: a file holds its place.
  std::filesystem::remove_all(b.reglages().parent_path());
  ASSERT_TRUE(fichier_ecrire_atomique(b.reglages().parent_path(), "pas un dossier").ok());
  auto r = wa_activer(b.app());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.erreur(), StartsWith("réglages non écrits : "));
  // No view exists because the settings are written before the start; a failed write ends the
  // activation there.
  EXPECT_FALSE(b.coquille.vue("whatsapp"));
  EXPECT_FALSE(b.moteur->actif);
}

TEST(VueWa, MontrerCacheLesOngletsPlaceMontreEtPublie) {
  Banc b;
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  b.coquille.journal_vider();
  vue_wa_montrer(b.app());
  // Position and size are set before the view is shown, so it appears in its final place, and
  // focus comes last because it needs a visible view.
  EXPECT_THAT(b.coquille.journal(),
              ElementsAre("vue_cacher onglet1", "vue_cacher onglet2", "vue_deplacer whatsapp 0,40",
                          "vue_redimensionner whatsapp 1280x760", "vue_montrer whatsapp",
                          "vue_focaliser whatsapp"));
  EXPECT_TRUE(b.coquille.vue("whatsapp")->visible);
  EXPECT_EQ(b.appels().back(), "onglets_publier");

  // Back to KALDO: the view hides, the snapshot goes, the active tab returns.
  b.coquille.journal_vider();
  onglet_whatsapp_basculer(b.app());
  EXPECT_THAT(b.coquille.journal(), ElementsAre("vue_cacher whatsapp"));
  // The list covers the whole test so far: the start, one publication for showing, one for hiding,
  // then the return of the active tab.
  EXPECT_THAT(b.appels(), ElementsAre("veille oui", "onglets_publier", "onglets_publier",
                                      "onglet_activer onglet2"));
  // Hidden already: leaving changes nothing and publishes nothing.
  b.coquille.journal_vider();
  vue_wa_quitter(b.app());
  vue_wa_cacher(b.app());
  EXPECT_THAT(b.coquille.journal(), IsEmpty());
  EXPECT_EQ(b.appels().size(), 4u);

  // The toggle shows the view again, but only while WhatsApp is on.
  onglet_whatsapp_basculer(b.app());
  EXPECT_TRUE(b.coquille.vue("whatsapp")->visible);
  vue_wa_cacher(b.app());
  // The view still exists but is hidden, so actif alone is what stops the toggle from showing it.
  b.moteur->actif = false;
  b.coquille.journal_vider();
  onglet_whatsapp_basculer(b.app());
  EXPECT_THAT(b.coquille.journal(), IsEmpty());
}

TEST(VueWa, MontrerSansVueNeFaitRien) {
  Banc b;
  vue_wa_montrer(b.app());
  EXPECT_THAT(b.coquille.journal(), IsEmpty());
  EXPECT_THAT(b.appels(), IsEmpty());
}

// The return value says whether the id was recognised, not whether anything changed:
// "wa_reprendre" is true with nothing to resume. The menu and the desktop actions have separate
// vocabularies, so "wa_afficher" is refused by wa_action_vue.
TEST(WaMenuTraiter, LesQuatreIdsEtLesActionsDuBureau) {
  Banc b;
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  EXPECT_TRUE(wa_menu_traiter(b.app(), "wa_afficher"));
  EXPECT_TRUE(b.coquille.vue("whatsapp")->visible);
  EXPECT_TRUE(wa_menu_traiter(b.app(), "wa_masquer"));
  EXPECT_FALSE(b.coquille.vue("whatsapp")->visible);
  EXPECT_TRUE(wa_menu_traiter(b.app(), "wa_console"));
  EXPECT_EQ(b.appels().back(), "onglet_creer whatsapp-test.html");
  // No restriction: handled, nothing published.
  EXPECT_TRUE(wa_menu_traiter(b.app(), "wa_reprendre"));
  EXPECT_THAT(b.passerelle->lire(), IsEmpty());
  EXPECT_FALSE(wa_menu_traiter(b.app(), "quitter"));

  EXPECT_TRUE(wa_action_vue(b.app(), "afficher"));
  EXPECT_TRUE(b.coquille.vue("whatsapp")->visible);
  EXPECT_TRUE(wa_action_vue(b.app(), "masquer"));
  EXPECT_FALSE(b.coquille.vue("whatsapp")->visible);
  EXPECT_TRUE(wa_action_vue(b.app(), "console"));
  EXPECT_FALSE(wa_action_vue(b.app(), "deconnecter"));
  EXPECT_FALSE(wa_action_vue(b.app(), "wa_afficher"));
}

TEST(NavigationWa, FiltreDesDocumentsDuHaut) {
  struct Cas {
    const char* adresse;
    bool cadre_principal;
    Decision attendue;
    const char* externe;  // what reaches the browser, if anything
  };
  // Kept in a named string because the first row stores its c_str(), which must stay valid through
  // the loop.
  const std::string wa = "https://" + std::string(hote_whatsapp) + "/";
  // A host matches as the domain itself or after a dot with a non-empty label, whatever the case:
  // a.b.WhatsApp.com passes, evilwhatsapp.com and .whatsapp.com do not. Plain http is blocked even
  // for the right host. Blocked http and https addresses go to the browser; other blocked ones go
  // nowhere.
  const Cas cas[] = {
      {wa.c_str(), true, Decision::Autoriser, nullptr},
      {"https://whatsapp.com/", true, Decision::Autoriser, nullptr},
      {"https://static.whatsapp.net/rsrc.php", true, Decision::Autoriser, nullptr},
      {"https://a.b.WhatsApp.com/x", true, Decision::Autoriser, nullptr},
      {"http://web.whatsapp.com/", true, Decision::Bloquer, "http://web.whatsapp.com/"},
      {"https://evilwhatsapp.com/", true, Decision::Bloquer, "https://evilwhatsapp.com/"},
      {"https://whatsapp.com.evil.test/", true, Decision::Bloquer, "https://whatsapp.com.evil.test/"},
      {"https://.whatsapp.com/", true, Decision::Bloquer, "https://.whatsapp.com/"},
      {"mailto:client@example.test", true, Decision::Bloquer, nullptr},
      {"whatsapp://send?phone=33", true, Decision::Bloquer, nullptr},
      {"about:blank", true, Decision::Autoriser, nullptr},
      {"blob:https://web.whatsapp.com/0b6c", true, Decision::Autoriser, nullptr},
      {"data:text/plain,x", true, Decision::Autoriser, nullptr},
      {"pas une adresse", true, Decision::Bloquer, nullptr},
      // Frames of the page load whatever they are: WhatsApp Web needs them.
      {"https://www.youtube-nocookie.com/embed/x", false, Decision::Autoriser, nullptr},
      {"http://example.test/", false, Decision::Autoriser, nullptr},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.adresse);
    Banc b;
    ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
    auto avant = b.appels().size();
    EXPECT_EQ(b.coquille.navigation("whatsapp", c.adresse, c.cadre_principal), c.attendue);
    auto appels = b.appels();
    // Skips what the start recorded: with "veille oui" as the only earlier call, avant is 1 and
    // the slice begins at index 1. Both iterators come from the one local copy, so they belong to
    // the same container.
    std::vector<std::string> nouveaux(appels.begin() + avant, appels.end());
    if (c.externe)
      EXPECT_THAT(nouveaux, ElementsAre(std::string("externe ") + c.externe));
    else
      EXPECT_THAT(nouveaux, IsEmpty());
  }
}

// New windows are stricter than navigation: even a WhatsApp host is blocked here and sent to the
// browser. The mailto and javascript addresses are dropped without reaching it.
TEST(NavigationWa, AucuneFenetreNeSOuvre) {
  Banc b;
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  b.coquille.journal_vider();
  EXPECT_EQ(b.coquille.nouvelle_fenetre("whatsapp", "https://faq.whatsapp.com/aide"), Decision::Bloquer);
  EXPECT_EQ(b.coquille.nouvelle_fenetre("whatsapp", "https://boutique.example.test/"), Decision::Bloquer);
  EXPECT_EQ(b.coquille.nouvelle_fenetre("whatsapp", "mailto:x@example.test"), Decision::Bloquer);
  EXPECT_EQ(b.coquille.nouvelle_fenetre("whatsapp", "javascript:alert(1)"), Decision::Bloquer);
  EXPECT_THAT(b.appels(), ElementsAre("veille oui", "externe https://faq.whatsapp.com/aide",
                                      "externe https://boutique.example.test/"));
  EXPECT_THAT(b.coquille.lignes("vue_ajouter"), IsEmpty());
  EXPECT_THAT(b.coquille.lignes("vue_naviguer"), IsEmpty());
}

}  // namespace
}  // namespace kaldo::essai
