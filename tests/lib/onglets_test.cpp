/*
 * Checks the tab bar, the layout, the settings readers, shop-name normalisation, the navigation
 * filter and download naming against a simulated shell. The fixture builds an application with one
 * window and its bar, then each test calls the library functions and reads the result from the tab
 * state, from the views held by the shell, from its journal and emitted events, or from the
 * captured diagnostic lines. Tests that count journal lines or events empty the journal first when
 * earlier steps could add to the count. Pure functions are tested with plain tables, without the
 * fixture. Tab labels carry a running number, so the order of the calls in a test decides the
 * labels it expects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "coquille/simulee/simulee.h"
#include "contexte/constantes.h"
#include "lib/configuration.h"
#include "lib/disposition.h"
#include "lib/lancement.h"
#include "lib/magasin.h"
#include "lib/navigation.h"
#include "lib/onglets.h"
#include "plateforme/diagnostic.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

// Held as std::string so that the tests can join them to literals with + when they build addresses
// and file contents.
const std::string WEB(domaine_web);
const std::string EDITEUR(domaine_editeur);

// A main window and the tab bar on the simulated shell, with the user's
// folders in a fresh temporary folder.
class Onglet : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array and not a pointer to a
    // literal.
    char modele[] = "/tmp/kaldo-onglets-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    // Both XDG variables are set before the application is built, and the final 1 replaces the
    // values left by the previous test.
    racine = modele;
    ::setenv("XDG_CONFIG_HOME", (racine / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (racine / "donnees").c_str(), 1);
    ConstructionApplication k;
    k.description.nom = "KALDO";
    k.description.version = "0.5.0";
    k.description.identifiant = "fr.kaldo.essai";
    etats_onglets_enregistrer(k);
    // The window must exist before the bar, since the bar is added to it. A failure of either step
    // is returned as the error of the preparation.
    k.preparation = [](Application& a) -> Resultat<void> {
      auto f = a.fenetre_creer({"principale", "KALDO", {1280, 800}, TailleLogique{800, 600}, true});
      if (!f.ok()) return erreur(f.erreur());
      OptionsVue barre;
      barre.label = "barre";
      barre.adresse = AdresseVue::page("onglets.html");
      barre.taille = {1280, 40};
      auto b = (*f)->vue_ajouter(std::move(barre));
      if (!b.ok()) return erreur(b.erreur());
      return {};
    };
    auto a = coquille.construire(std::move(k));
    ASSERT_TRUE(a.ok());
    app = *a;
    coquille.executer(app, {});
    // Installed only after the build and the run, so start-up lines do not reach lignes and tests
    // can compare the whole list.
    diagnostic_observer([this](std::string_view l) { lignes.emplace_back(l); });
  }
  void TearDown() override {
    // The observer captures this fixture, so it is taken out before the members it writes to are
    // destroyed.
    diagnostic_observer({});
    fs::remove_all(racine);
  }

  Onglets& etat() { return *app->etat<Onglets>(); }
  // Returns a copy made under the lock, so a test compares it without holding verrou while it
  // calls the tab functions.
  std::vector<std::string> labels() {
    std::lock_guard l(etat().verrou);
    return etat().labels;
  }
  std::optional<std::string> actif() {
    std::lock_guard l(etat().verrou);
    return etat().actif;
  }
  // The temporary stream truncates the file and closes it at the end of the statement, so the text
  // is on disk before the next read.
  void magasin_ecrire(const std::string& texte) {
    auto c = config_chemin(*app);
    ASSERT_TRUE(c.ok());
    std::ofstream(*c) << texte;
  }
  // Keeps the order of emission: back() is the latest event of that name, as a pair of target view
  // and payload.
  std::vector<std::pair<std::string, Json>> emis(const std::string& evenement) {
    std::vector<std::pair<std::string, Json>> r;
    for (auto& e : coquille.emissions())
      if (e.evenement == evenement) r.emplace_back(e.cible, e.charge);
    return r;
  }

  fs::path racine;
  // Declared before app, so it is destroyed after it: the application never outlives its shell
  // here.
  CoquilleSimulee coquille;
  std::shared_ptr<Application> app;
  std::vector<std::string> lignes;
};

}  // namespace

// Follows the number counter through every outcome: 1 and 2 open, 3 is lost to a failed view, 4
// opens, a refusal at the limit takes none, the print tab gets 5, and after its closing the next
// one gets 6.
TEST_F(Onglet, SuiteDOngletsPlafondImpressionEtNumerosPerdus) {
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  onglet_ouvrir(*app, std::nullopt);  // no shop stored: the shop-choice page
  ASSERT_EQ(labels(), (std::vector<std::string>{"onglet1", "onglet2"}));
  EXPECT_EQ(coquille.vue("onglet2")->adresse, "kaldo://localhost/index.html");
  ASSERT_EQ(coquille.vue("onglet2")->scripts.size(), 2u);
  // The desk bridge comes second, its domain and version filled in.
  const ScriptInitial pont = coquille.vue("onglet2")->scripts[1];
  EXPECT_TRUE(pont.cadre_principal_seul);
  EXPECT_NE(pont.texte.find("__KALDO_BUREAU__"), std::string::npos);
  EXPECT_NE(pont.texte.find("var DOMAINE = \"" + WEB + "\";"), std::string::npos);
  EXPECT_NE(pont.texte.find("var VERSION_APP = \"0.5.0\";"), std::string::npos);
  // No placeholder may remain: finding the filled-in values above would not show that every
  // occurrence was replaced.
  EXPECT_EQ(pont.texte.find("__DOMAINE_WEB__"), std::string::npos);
  EXPECT_EQ(pont.texte.find("__VERSION_APP__"), std::string::npos);

  // Makes adding a view fail with this text until reussir is called; the same text must come back
  // at the end of the diagnostic line.
  coquille.echouer("vue_ajouter", "plus de mémoire");
  onglet_ouvrir(*app, std::nullopt);
  coquille.reussir("vue_ajouter");
  EXPECT_EQ(lignes, (std::vector<std::string>{"Ouverture d'onglet impossible: plus de mémoire"}));
  EXPECT_EQ(labels().size(), 2u);

  // The raw string is cut in two to insert the domain; the file holds one object whose subdomain
  // is "orla." followed by WEB.
  magasin_ecrire(R"({"subdomain":"orla.)" + WEB + R"("})");
  onglet_ouvrir(*app, std::nullopt);
  ASSERT_EQ(labels().back(), "onglet4");  // number 3 was consumed by the failure
  EXPECT_EQ(coquille.vue("onglet4")->adresse, "https://orla." + WEB + "/");

  // A fourth ordinary tab is refused, the counter does not move.
  coquille.journal_vider();
  onglet_ouvrir(*app, std::nullopt);
  EXPECT_EQ(labels().size(), 3u);
  auto plafond = emis("plafond-onglets");
  ASSERT_EQ(plafond.size(), 1u);
  // The refusal is sent to the bar, with the number 3 as its whole payload.
  EXPECT_EQ(plafond[0].first, "barre");
  EXPECT_EQ(plafond[0].second, Json(3));

  // Print addresses still open, in one print tab that is reused.
  onglet_ouvrir_url(*app, "https://orla." + WEB + "/caisse/ticket/123");
  ASSERT_EQ(labels().size(), 4u);
  EXPECT_EQ(etat().impression, std::optional<std::string>("onglet5"));
  // Four tabs are open, three ordinary ones and the print tab, and the state still reports that no
  // ordinary tab can be added.
  EXPECT_FALSE(onglets_etat_construire(*app).peut_ajouter);
  // Leaves the print tab first, so that the check on actif below shows that reusing it also brings
  // it to the front.
  onglet_activer(*app, "onglet1");
  onglet_ouvrir_url(*app, "https://orla." + WEB + "/commande/12/print?x=1");
  EXPECT_EQ(labels().size(), 4u);
  EXPECT_EQ(actif(), std::optional<std::string>("onglet5"));
  // One navigation of the existing view, together with the unchanged count of four, shows that the
  // tab was reused and not replaced.
  EXPECT_EQ(coquille.lignes("vue_naviguer onglet5").size(), 1u);

  // Closing the print tab clears it; the next print address gets a new number.
  onglet_fermer(*app, "onglet5");
  EXPECT_FALSE(etat().impression.has_value());
  onglet_ouvrir_url(*app, "https://orla." + WEB + "/etiquettes/4");
  EXPECT_EQ(etat().impression, std::optional<std::string>("onglet6"));
}

// Starts from onglet1, onglet2, onglet3. Closing 2 then 1 leaves only 3; the new tab is 4, because
// numbers of closed tabs are not given out again, and it is active as soon as it is created.
TEST_F(Onglet, VoisinALaFermetureEtDernierOnglet) {
  for (int i = 0; i < 3; ++i) onglet_creer(*app, AdresseVue::page("index.html"), false);
  onglet_activer(*app, "onglet2");
  onglet_fermer(*app, "onglet2");  // active middle tab: its right neighbour
  EXPECT_EQ(actif(), std::optional<std::string>("onglet3"));
  EXPECT_TRUE(coquille.vue("onglet3")->visible);
  EXPECT_FALSE(coquille.vue("onglet1")->visible);
  onglet_fermer(*app, "onglet1");  // not active: the active tab stays
  EXPECT_EQ(actif(), std::optional<std::string>("onglet3"));
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  onglet_fermer(*app, "onglet4");  // active last tab: its left neighbour
  EXPECT_EQ(actif(), std::optional<std::string>("onglet3"));
  // An unknown label must change nothing. The journal is emptied next, so the single
  // fenetre_fermer line can only come from closing the last tab.
  onglet_fermer(*app, "inconnu");
  coquille.journal_vider();
  onglet_fermer(*app, "onglet3");
  EXPECT_TRUE(labels().empty());
  EXPECT_EQ(coquille.lignes("fenetre_fermer principale").size(), 1u);
}

TEST_F(Onglet, TitresEtInstantane) {
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  onglet_titre_regler(*app, "onglet1", "<img src=x onerror=alert(1)>");
  // "barre" is a view but not a tab, so its title must not appear in the snapshot below.
  onglet_titre_regler(*app, "barre", "ignoré");
  auto j = onglets_etat_json(onglets_etat_construire(*app));
  // Compared as text, so the order of the keys and the explicit null for maj_prete are part of
  // what is checked. The markup in the title travels unchanged.
  EXPECT_EQ(json_ecrire(j),
            R"({"onglets":[{"label":"onglet1","titre":"<img src=x onerror=alert(1)>","actif":false},)"
            R"({"label":"onglet2","titre":"","actif":true}],"peut_ajouter":true,)"
            R"("whatsapp":{"actif":false,"visible":false,"pret":false},"maj_prete":null})");
  auto maj = emis("onglets-maj");
  ASSERT_FALSE(maj.empty());
  EXPECT_EQ(maj.back().second["onglets"][0]["titre"], "<img src=x onerror=alert(1)>");
}

TEST(Geometrie, HauteurDeBarreEtZone) {
  struct Cas {
    size_t onglets;
    bool wa, maj;
    // Has three states: without a value the height is the same as for false, 40 and not 28.
    std::optional<bool> plein;
    double attendu;
  };
  // The bar shows from two tabs on, or with a single tab when wa or maj is set; otherwise its
  // height is 0, even when plein is true. When shown it is 28 high if plein is true, else 40.
  const Cas cas[] = {
      {1, false, false, false, 0},  {0, false, false, true, 0},   {2, false, false, false, 40},
      {2, false, false, true, 28},  {2, false, false, std::nullopt, 40}, {1, true, false, false, 40},
      {1, false, true, true, 28},
  };
  for (const auto& c : cas)
    EXPECT_EQ(barre_hauteur_pour(c.onglets, c.wa, c.maj, c.plein), c.attendu) << c.onglets;
  // The bar and the correction push the zone down and are taken off its height: 800 - 40 = 760,
  // and 800 - 6 = 794.
  EXPECT_EQ(zone_pour(1280, 800, 40, 0), (ZoneRect{0, 40, 1280, 760}));
  EXPECT_EQ(zone_pour(1280, 800, 0, 6), (ZoneRect{0, 6, 1280, 794}));
  EXPECT_EQ(zone_pour(1280, 30, 40, 0), (ZoneRect{0, 40, 1280, 0}));  // never negative
  // The correction is the bar's height less the measured one: 40 - 34 = 6. A measure above 40
  // gives 0 rather than -10, and so does NaN, which fails every ordered comparison.
  EXPECT_EQ(correction_candidate(40, 34), 6);
  EXPECT_EQ(correction_candidate(40, 50), 0);
  EXPECT_EQ(correction_candidate(40, std::nan("")), 0);
}

// With one tab the bar is hidden and the tab starts at the top of the window; the second tab
// brings the bar in and moves both.
TEST_F(Onglet, DispositionEtCalibrage) {
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  EXPECT_FALSE(coquille.vue("barre")->visible);
  EXPECT_EQ(coquille.vue("onglet1")->position, (PositionLogique{0, 0}));
  EXPECT_EQ(emis("barre-compacte").back().second, Json(false));

  onglet_creer(*app, AdresseVue::page("index.html"), false);
  EXPECT_TRUE(coquille.vue("barre")->visible);
  EXPECT_EQ(coquille.vue("onglet2")->position, (PositionLogique{0, 40}));
  // The first tab is no longer the active one, yet it is resized too: 800 - 40 = 760.
  EXPECT_EQ(coquille.vue("onglet1")->taille, (TailleLogique{1280, 760}));

  barre_calibre(*app, 39.6);  // 0.4 from the stored 0: nothing
  EXPECT_EQ(barre_correction_lire(*app), 0);
  barre_calibre(*app, 34);    // the platform kept 6 px: stored, laid out again
  EXPECT_EQ(barre_correction_lire(*app), 6);
  // The correction of 6 is added to the bar itself, 40 + 6 = 46, and the tabs start below it at
  // 46.
  EXPECT_EQ(coquille.vue("barre")->taille, (TailleLogique{1280, 46}));
  EXPECT_EQ(coquille.vue("onglet1")->position, (PositionLogique{0, 46}));
  barre_calibre(*app, 0);     // a page of no height: at most the bar's height
  EXPECT_EQ(barre_correction_lire(*app), 40);

  // The bar and its correction now take 40 + 40 = 80, more than the 20 of the window, so the tab's
  // height stops at 0.
  coquille.redimensionner("principale", {1000, 20});
  vues_disposer(*app);
  EXPECT_EQ(coquille.vue("onglet1")->taille.hauteur, 0);
}

TEST_F(Onglet, LecteursDesFichiersDeReglages) {
  struct Cas {
    const char* texte;
    // An empty string and no value are different results: a stored "" is read back as "", while a
    // missing key gives nullopt.
    std::optional<std::string> magasin;
  };
  // Unknown keys are ignored and an array gives the field by position. An empty file, a number, a
  // repeated key, even with the same value, or text after the object gives no shop.
  const Cas cas[] = {
      {R"({"subdomain":"Orla.Test"})", "Orla.Test"},
      {R"({"subdomain":""})", ""},
      {R"({"subdomain":"a.b","x":1})", "a.b"},
      {R"(["a.b"])", "a.b"},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {R"({"subdomain":4})", std::nullopt},
      {R"({"subdomain":"a","subdomain":"a"})", std::nullopt},
      {R"({"subdomain":"a"}})", std::nullopt},
  };
  for (const auto& c : cas) {
    magasin_ecrire(c.texte);
    EXPECT_EQ(shop_config_lire(*app), c.magasin) << c.texte;
  }
  // None of the unreadable files above may have written a diagnostic line; a missing file, tried
  // next, also gives simply no value.
  EXPECT_TRUE(lignes.empty());
  fs::remove(*config_chemin(*app));
  EXPECT_EQ(shop_config_lire(*app), std::nullopt);

  auto demarrage = *demarrage_chemin(*app);
  struct CasP {
    const char* texte;
    bool attendu;  // WhatsApp is off in this fixture
  };
  // Only a JSON true switches the preference on, in the object or as the element of an array.
  // Null, a string or a missing key falls back to false.
  const CasP cas_p[] = {{"{}", false}, {R"({"auto":null})", false}, {R"({"auto":"oui"})", false},
                        {R"({"auto":true})", true}, {"[true]", true}, {R"({"auto":false})", false}};
  for (const auto& c : cas_p) {
    std::ofstream(demarrage) << c.texte;
    EXPECT_EQ(preferences_lire(*app), c.attendu) << c.texte;
  }
  // The exact text is checked: two spaces of indentation and no newline at the end.
  EXPECT_EQ(preferences_serialiser(true), "{\n  \"auto\": true\n}");
  EXPECT_EQ(shop_config_serialiser("orla.x"), "{\n  \"subdomain\": \"orla.x\"\n}");
}

TEST(Magasin, Normalisation) {
  struct Cas {
    std::string saisie;
    std::string attendu;  // the host, or the error
    bool ok;
  };
  const std::string vide = "Le sous-domaine ne peut pas être vide.";
  const Cas cas[] = {
      {"  orla  ", "orla." + WEB, true},
      {"https://https://shop.example/caisse", "shop.example", true},
      {"shop.example.", "shop.example", true},
      {"http://https://orla", "https://orla." + WEB, false},  // only the order https then http
      {"HTTPS://shop.example", "« HTTPS://shop.example » n'est pas un sous-domaine valide.", false},
      {"/", vide, false},
      {".", vide, false},
      {"https://", vide, false},
      {"   ", vide, false},
      {"-orla", "« -orla » n'est pas un sous-domaine valide.", false},
      {".orla.x", "« .orla.x » n'est pas un sous-domaine valide.", false},
      {"or_la", "« or_la » n'est pas un sous-domaine valide.", false},
      {" Orla.Example ", "Orla.Example", true},
      {"orla:8443", "« orla:8443 » n'est pas un sous-domaine valide.", false},
  };
  for (const auto& c : cas) {
    auto r = magasin_normaliser(c.saisie);
    if (c.saisie == "http://https://orla") {
      // "http://" removed, then "https://" stays: the colon is refused.
      ASSERT_FALSE(r.ok());
      continue;
    }
    ASSERT_EQ(r.ok(), c.ok) << c.saisie;
    // On success the host is compared, on refusal the message, which quotes the rejected name.
    EXPECT_EQ(r.ok() ? *r : r.erreur(), c.attendu) << c.saisie;
  }
}

TEST(Navigation, ListeAutorisee) {
  struct Cas {
    std::string adresse;
    bool reste;
  };
  // Stored in mixed case on purpose, to be matched by both the lower-case and the upper-case
  // address below.
  const std::optional<std::string> magasin = "Boutique.Example";
  // The scheme, then the host, decide; the port does not count. WEB is accepted itself and with
  // subdomains, EDITEUR only with a subdomain, and the stored shop only as the exact host, so a
  // longer name that begins with it is refused.
  const Cas cas[] = {
      {"kaldo://localhost/index.html", true},
      {"http://localhost:5173/x", true},
      {"https://" + WEB + "/", true},
      {"http://orla." + WEB + ":8080/a?b#c", true},
      {"https://a.b." + EDITEUR + "/", true},
      {"data:text/plain,hello", true},
      {"blob:https://orla." + WEB + "/123", true},
      {"https://" + EDITEUR + "/", false},      // the maker's domain itself
      {"https://evil" + WEB + "/", false},      // no dot before the domain
      {"https://boutique.example/", true},      // stored shop, case-insensitive
      {"https://BOUTIQUE.example:444/x", true},
      {"https://boutique.example.evil/", false},
      {"about:blank", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},
      {"ws://orla." + WEB + "/", false},
  };
  for (const auto& c : cas) {
    auto u = url_analyser(c.adresse);
    // Even the addresses to be refused must parse, so that a refusal comes from the list and not
    // from a malformed address.
    ASSERT_TRUE(u.ok()) << c.adresse;
    EXPECT_EQ(url_autorisee_pour(*u, magasin), c.reste) << c.adresse;
  }
  // The same address passed above with the shop stored, so the shop setting alone had let it
  // through.
  EXPECT_FALSE(url_autorisee_pour(*url_analyser("https://boutique.example/"), std::nullopt));
}

TEST_F(Onglet, FiltreDeNavigationEtNouvellesFenetres) {
  magasin_ecrire(R"({"subdomain":"orla.)" + WEB + R"("})");
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  EXPECT_EQ(coquille.navigation("onglet1", "https://orla." + WEB + "/caisse"), Decision::Autoriser);
  // Refused addresses: the tab stays; unknown schemes are dropped, not opened.
  // (Without a desktop, opening the browser fails and says so.)
  EXPECT_EQ(coquille.navigation("onglet1", "file:///etc/passwd"), Decision::Bloquer);
  EXPECT_EQ(coquille.navigation("onglet1", "about:blank"), Decision::Bloquer);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(lignes.empty()) << lignes.front();
  // With false as last argument, an address outside the list is let through.
  EXPECT_EQ(coquille.navigation("onglet1", "https://ailleurs.example/", false), Decision::Autoriser);
  // A new window the bridge missed opens as a tab, never as a window.
  EXPECT_EQ(coquille.nouvelle_fenetre("onglet1", "https://orla." + WEB + "/b"), Decision::Bloquer);
  // Blocked as a window, the address has nevertheless been opened as the second tab.
  EXPECT_EQ(labels().size(), 2u);
  // Not an address: nothing.
  onglet_ouvrir_url(*app, "pas une adresse");
  EXPECT_EQ(labels().size(), 2u);
}

TEST_F(Onglet, TelechargementsSansEcrasement) {
  onglet_creer(*app, AdresseVue::page("index.html"), false);
  auto dossier = racine / "dl";
  fs::create_directory(dossier);
  // The files already present decide the suffixes: one plain "export", and a "rapport" taken
  // twice.
  std::ofstream(dossier / "export") << "x";
  std::ofstream(dossier / "rapport.pdf") << "x";
  std::ofstream(dossier / "rapport (2).pdf") << "x";
  struct Cas {
    std::string proposition;
    fs::path attendu;
  };
  // A proposal that is the folder itself has no file name and becomes "export", which is taken,
  // hence "export (2)". For "rapport.pdf" both the name and its (2) exist, so the number goes up
  // to 3, placed before the extension.
  const Cas cas[] = {
      {dossier.string(), dossier / "export (2)"},
      {(dossier / "rapport.pdf").string(), dossier / "rapport (3).pdf"},
      {(dossier / "neuf.csv").string(), dossier / "neuf.csv"},
  };
  for (const auto& c : cas) {
    // The three proposals use one address on purpose: the count of destinations further down
    // relies on it.
    auto d = coquille.telechargement("onglet1", "https://orla/x", c.proposition);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(fs::path(*d), c.attendu) << c.proposition;
  }
  // Two downloads running at once under the same name: the second one does
  // not take the first one's file, which does not exist yet.
  auto d1 = coquille.telechargement("onglet1", "blob:a", (dossier / "lot.csv").string());
  auto d2 = coquille.telechargement("onglet1", "blob:b", (dossier / "lot.csv").string());
  EXPECT_EQ(fs::path(*d1), dossier / "lot.csv");
  EXPECT_EQ(fs::path(*d2), dossier / "lot (2).csv");
  // Ending a download drops its entry, even on failure. A failed end also writes a line, so lignes
  // is cleared before the last one is checked.
  coquille.telechargement_fini("onglet1", {"blob:a", std::nullopt, false});
  coquille.telechargement_fini("onglet1", {"blob:b", std::nullopt, false});
  lignes.clear();
  // Only the last part of the proposed name is kept, so the result stays in the folder; ".."
  // leaves no usable name and falls back to "export".
  EXPECT_EQ(destination_libre(dossier, "../../etc/passwd"), dossier / "passwd");
  EXPECT_EQ(destination_libre(dossier, ".."), dossier / "export (2)");
  {
    // The inner block gives the lock back before telechargement_fini is called, which removes the
    // remaining entry from this same map.
    auto t = app->etat<Telechargements>();
    std::lock_guard l(t->verrou);
    EXPECT_EQ(t->destinations.size(), 1u);  // one entry per address
  }
  coquille.telechargement_fini("onglet1", {"https://orla/x", std::nullopt, false});
  EXPECT_EQ(lignes, (std::vector<std::string>{"Téléchargement échoué : https://orla/x"}));
  auto t = app->etat<Telechargements>();
  std::lock_guard l(t->verrou);
  EXPECT_TRUE(t->destinations.empty());
}

TEST_F(Onglet, EcranDeConfiguration) {
  ecran_configuration_ouvrir(*app);  // no tab: nothing at all
  EXPECT_EQ(coquille.fenetre("principale")->titre, "KALDO");
  onglet_creer(*app, AdresseVue::distante("https://orla." + WEB + "/"), false);
  ecran_configuration_ouvrir(*app);
  // The open tab is itself sent to the local page, with a single navigation, and the window's
  // title then follows.
  EXPECT_EQ(coquille.lignes("vue_naviguer onglet1 kaldo://localhost/index.html").size(), 1u);
  EXPECT_EQ(coquille.fenetre("principale")->titre, "KALDO - Changer de magasin");
}
