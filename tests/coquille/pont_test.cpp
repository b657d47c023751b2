// The command bridge on the simulated shell: the gate, the answers, the
// shell's own operations and the events.
#include <gtest/gtest.h>

#include <thread>

#include "coquille/pont.h"
#include "coquille/simulee/simulee.h"

namespace kaldo {
namespace {

// Copies of the strings in a DemandeAcces, so the tests can read them after the gate's call has
// ended.
struct DemandeVue {
  std::string commande, fenetre, vue, adresse;
  bool locale;
};

// A shell with one window "principale", the webviews "barre" (local page)
// and "onglet1" (a shop page), a gate that records what it is asked and
// allows what `permis` says, and a handler that knows "echo" and "double".
class PontTest : public ::testing::Test {
 protected:
  // The order matters: the shell is constructed from the description, only then hands out the
  // application, and is started before the window and its two webviews are added. An ASSERT that
  // fails here skips the test body.
  void SetUp() override {
    ConstructionApplication c;
    c.description.nom = "KALDO";
    c.description.version = "0.5.0";
    c.description.identifiant = "fr.exemple.app";
    // Records first, then asks permis, which is read at each call, so a test can replace the
    // policy after the shell is built.
    c.description.acces = [this](const DemandeAcces& d) {
      demandes.push_back({std::string(d.commande), std::string(d.fenetre), std::string(d.vue),
                          std::string(d.adresse_document), d.locale});
      return permis(d);
    };
    // Returning true means the command is known, whether or not it has been answered; false makes
    // the bridge answer "not found".
    c.commandes = [this](Application&, std::shared_ptr<Invocation> appel) {
      if (appel->commande() == "echo") {
        appel->resoudre(appel->arguments());
        return true;
      }
      // Three answers to one call; the page must see only the first, value 1.
      if (appel->commande() == "double") {
        appel->resoudre(Json(1));
        appel->rejeter(Json("deuxième"));
        appel->resoudre(Json(2));
        return true;
      }
      if (appel->commande() == "muet") return true;  // drops the call
      if (appel->commande() == "ordonne") {
        // The keys are out of alphabetical order, so a sort anywhere on the way would show.
        appel->resoudre(JsonOrdonne{{"type", "etat"}, {"etat", "pret"}, {"a", JsonOrdonne{{"z", 1}, {"b", 2}}}});
        return true;
      }
      if (appel->commande() == "plus_tard") {
        // The join means the answer is given on another thread yet before the handler returns, so
        // the test needs no waiting. The lambda's own copy of appel keeps the call alive
        // meanwhile.
        std::thread([appel] { appel->resoudre(Json("fini")); }).join();
        return true;
      }
      return false;
    };
    ASSERT_TRUE(sim.construire(std::move(c)).ok());
    app = sim.application();
    ASSERT_EQ(sim.executer(app, nullptr), 0);
    auto f = app->fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
    ASSERT_TRUE(f.ok());
    OptionsVue barre;
    barre.label = "barre";
    barre.adresse = AdresseVue::page("onglets.html");
    ASSERT_TRUE((*f)->vue_ajouter(barre).ok());
    OptionsVue onglet;
    onglet.label = "onglet1";
    onglet.adresse = AdresseVue::distante("https://boutique.kaldo.test/caisse");
    ASSERT_TRUE((*f)->vue_ajouter(onglet).ok());
  }

  std::function<bool(const DemandeAcces&)> permis = [](const DemandeAcces&) { return true; };
  std::vector<DemandeVue> demandes;
  // Declared after permis and demandes, which its callbacks use, so it is destroyed before them.
  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
};

// Whether a call is local depends on the address of the calling document, not on the webview: a
// foreign frame inside "barre" is refused, while a local document in "onglet1" passes. The host
// must be exactly localhost, without port or user, and the scheme is compared without regard to
// case.
TEST_F(PontTest, LaPorteJugeLeDocumentAppelantEtRefuseAvantToutCode) {
  // Only local documents pass.
  permis = [](const DemandeAcces& d) { return d.locale; };
  struct Cas {
    const char* vue;
    std::optional<std::string> document;
    bool attendu_locale;
  } cas[] = {
      {"barre", std::nullopt, true},                                    // the top page itself
      {"barre", std::string("https://pub.exemple.net/cadre"), false},   // a cross-origin frame
      {"onglet1", std::string("kaldo://localhost/index.html"), true},   // previous document of a tab
      {"barre", std::string("kaldo://localhost.exemple.net/"), false},
      {"barre", std::string("kaldo://localhost:8080/"), false},
      {"barre", std::string("kaldo://user@localhost/"), false},
      {"barre", std::string("KALDO://localhost/x"), true},
  };
  for (auto& c : cas) {
    demandes.clear();
    auto r = sim.appeler(c.vue, "echo", Json{{"a", 1}}, c.document);
    ASSERT_EQ(demandes.size(), 1u) << c.vue;
    EXPECT_EQ(demandes[0].adresse, c.document.value_or("kaldo://localhost/onglets.html"));
    EXPECT_EQ(demandes[0].vue, c.vue);
    EXPECT_EQ(demandes[0].fenetre, "principale");
    EXPECT_EQ(demandes[0].locale, c.attendu_locale) << demandes[0].adresse;
    ASSERT_EQ(r->reponses, 1);
    if (c.attendu_locale) {
      EXPECT_TRUE(r->resolue);
      EXPECT_EQ(r->valeur, (Json{{"a", 1}}));
    } else {
      // The echo handler would have resolved the call, so this refusal shows that it did not run.
      EXPECT_FALSE(r->resolue);
      EXPECT_EQ(r->valeur, "Command echo not allowed by ACL");
    }
  }
}

TEST_F(PontTest, NomsRefusesInconnusEtMessagesInvalides) {
  permis = [](const DemandeAcces& d) { return d.commande != "interdit" && d.commande != "plugin:window|close"; };
  // The answers show that the gate comes before the lookup: "interdit" is no known command, yet
  // gets the gate's refusal and not "not found". Names are case-sensitive, missing arguments
  // become an empty object, and "A" is no valid base64 because one character carries only six
  // bits.
  struct Cas {
    std::string message;
    bool resolue;
    Json valeur;
  } cas[] = {
      {R"({"commande":"interdit","arguments":{}})", false, "Command interdit not allowed by ACL"},
      {R"({"commande":"inconnu","arguments":{}})", false, "Command inconnu not found"},
      {R"({"commande":"Echo","arguments":{}})", false, "Command Echo not found"},
      {R"({"commande":"plugin:window|close"})", false, "Command plugin:window|close not allowed by ACL"},
      {R"({"commande":"plugin:window|set_title","arguments":{}})", false,
       "opération de la coquille non disponible : plugin:window|set_title"},
      {R"({"commande":"echo"})", true, Json::object()},
      {R"({"commande":"echo","arguments":[1,2]})", true, Json::array({1, 2})},
      {R"({"commande":"echo","octets":"AAEC"})", true, Json()},  // bytes: no argument object
      {R"({"commande":"echo","octets":"A"})", false, "message de page invalide"},
      {R"({"commande":3})", false, "message de page invalide"},
      {R"(pas du json)", false, "message de page invalide"},
  };
  for (auto& c : cas) {
    // message() takes the raw text, so broken JSON can be sent; it still gets exactly one answer.
    auto r = sim.message("barre", "principale", "kaldo://localhost/onglets.html", c.message);
    ASSERT_EQ(r->reponses, 1) << c.message;
    EXPECT_EQ(r->resolue, c.resolue) << c.message;
    EXPECT_EQ(r->valeur, c.valeur) << c.message;
  }
}

TEST_F(PontTest, MessagesHorsBornesRefusesSansArretEtAppelSuivantRepondu) {
  permis = [](const DemandeAcces& d) { return d.locale; };
  const std::string etranger = "https://etranger.test/cadre";
  // Splices the text in unchanged, so it need not be valid JSON.
  auto avec_arguments = [](const std::string& arguments) {
    return R"({"commande":"echo","arguments":)" + arguments + "}";
  };
  // imbrique(3) gives "[[[]]]".
  auto imbrique = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // demande_a_la_porte tells whether the gate was reached: messages too deep or too long are
  // refused before it, from foreign and local documents alike, whereas bad bytes are looked at
  // only once the gate has said yes.
  struct Cas {
    std::string nom, document, message;
    bool demande_a_la_porte;
    std::string refus;
  } cas[] = {
      // What a page on a foreign host sent to crash the program.
      {"150 000 niveaux", etranger, avec_arguments(imbrique(150'000)), false, "message de page invalide"},
      {"ouvert sans fin", etranger, avec_arguments(std::string(400'000, '{')), false, "message de page invalide"},
      {"un niveau de trop", "kaldo://localhost/onglets.html", avec_arguments(imbrique(kProfondeurJsonMax)), false,
       "message de page invalide"},
      {"trop long", "kaldo://localhost/onglets.html",
       avec_arguments("\"" + std::string(TAILLE_MESSAGE_PAGE_MAX, 'x') + "\""), false, "message de page invalide"},
      // Judged before the bytes are looked at.
      {"octets d'un refusé", etranger, R"({"commande":"echo","octets":"A"})", true, "Command echo not allowed by ACL"},
  };
  for (auto& c : cas) {
    demandes.clear();
    auto r = sim.message("onglet1", "principale", c.document, c.message);
    ASSERT_EQ(r->reponses, 1) << c.nom;
    EXPECT_FALSE(r->resolue) << c.nom;
    EXPECT_EQ(r->valeur, c.refus) << c.nom;
    EXPECT_EQ(demandes.size(), c.demande_a_la_porte ? 1u : 0u) << c.nom;
  }
  // The deepest message allowed goes through, and the bridge still answers.
  const std::string profond = imbrique(kProfondeurJsonMax - 1);
  // The object around the arguments is a level too, so kProfondeurJsonMax - 1 brackets reach the
  // limit exactly, and kProfondeurJsonMax brackets, refused above, pass it by one.
  auto r = sim.message("barre", "principale", "kaldo://localhost/onglets.html", avec_arguments(profond));
  ASSERT_EQ(r->reponses, 1);
  EXPECT_TRUE(r->resolue) << r->valeur.dump();
  EXPECT_EQ(r->texte, profond);
}

TEST_F(PontTest, ValeursEnvoyeesAuxPagesGardentLOrdreDeLeursCles) {
  auto r = sim.appeler("barre", "ordonne");
  ASSERT_TRUE(r->resolue);
  // Sorted keys would give "a", "etat", "type"; comparing the raw text shows the order, which a
  // parsed value could hide.
  EXPECT_EQ(r->texte, R"({"type":"etat","etat":"pret","a":{"z":1,"b":2}})");
  // Events too, in the delivery script.
  EXPECT_NE(Pont::script_livraison("e", JsonOrdonne{{"type", "x"}, {"a", 1}})
                .find(R"({"evenement":"e","charge":{"type":"x","a":1}})"),
            std::string::npos);
}

TEST_F(PontTest, ChaqueAppelRecoitExactementUneReponseSurLeFilPrincipal) {
  auto double_reponse = sim.appeler("barre", "double");
  EXPECT_EQ(double_reponse->reponses, 1);
  EXPECT_TRUE(double_reponse->resolue);
  EXPECT_EQ(double_reponse->valeur, 1);

  // The handler drops the call without answering, so a rejection has to be sent in its place;
  // otherwise the page would wait without end.
  auto muet = sim.appeler("barre", "muet");
  EXPECT_EQ(muet->reponses, 1);
  EXPECT_FALSE(muet->resolue);
  EXPECT_EQ(muet->valeur, "commande sans réponse");

  // Answered on another thread: the page gets it from the main loop.
  auto tard = sim.appeler("barre", "plus_tard");
  // Nothing has reached the page yet: the answer waits as one posted task until executer_postes
  // runs it.
  EXPECT_EQ(tard->reponses, 0);
  EXPECT_EQ(sim.executer_postes(), 1u);
  EXPECT_EQ(tard->reponses, 1);
  EXPECT_EQ(tard->valeur, "fini");
}

TEST_F(PontTest, OperationsDeLaCoquilleRealisees) {
  // A scale of 1 lets the 1280 by 800 given in SetUp be compared as it is.
  sim.echelle_par_defaut(1.0);
  // attendu is compared with valeur for refusals too, so the missing window's case holds an error
  // text. A null means the call must fail, with no check on the message.
  struct Cas {
    std::string op;
    Json args;
    Json attendu;
  } cas[] = {
      {"plugin:app|name", Json::object(), "KALDO"},
      {"plugin:app|version", Json::object(), "0.5.0"},
      {"plugin:app|identifier", Json::object(), "fr.exemple.app"},
      {"plugin:app|toolkit_version", Json::object(), KALDO_VERSION_PROJET},
      {"plugin:path|join", Json{{"parties", {"/a", "b/../c", "d.txt"}}}, "/a/c/d.txt"},
      {"plugin:path|basename", Json{{"chemin", "/x/y/rapport.pdf"}, {"extension", ".pdf"}}, "rapport"},
      {"plugin:path|dirname", Json{{"chemin", "/x/y/rapport.pdf"}}, "/x/y"},
      {"plugin:path|extname", Json{{"chemin", "/x/y/rapport.pdf"}}, "pdf"},
      {"plugin:path|is_absolute", Json{{"chemin", "x/y"}}, false},
      {"plugin:window|title", Json::object(), "KALDO"},
      {"plugin:window|inner_size", Json{{"label", "principale"}}, (Json{{"hauteur", 800}, {"largeur", 1280}})},
      {"plugin:window|get_all_windows", Json::object(), Json::array({"principale"})},
      {"plugin:webview|webview_size", Json::object(), (Json{{"hauteur", 0.0}, {"largeur", 0.0}})},
      {"plugin:window|title", Json{{"label", "absente"}}, "fenêtre introuvable : absente"},
      {"plugin:path|join", Json{{"parties", "pas une liste"}}, nullptr},
  };
  for (auto& c : cas) {
    auto r = sim.appeler("barre", c.op, c.args);
    ASSERT_EQ(r->reponses, 1) << c.op;
    if (c.attendu.is_null()) {
      EXPECT_FALSE(r->resolue) << c.op;
    } else {
      EXPECT_EQ(r->valeur, c.attendu) << c.op;
    }
  }
  EXPECT_EQ(sim.appeler("onglet1", "plugin:webview|print")->resolue, true);
  EXPECT_EQ(sim.lignes("vue_imprimer"), std::vector<std::string>{"vue_imprimer onglet1"});
}

TEST_F(PontTest, EvenementsAuxPagesAbonneesSeulement) {
  // Only "barre" subscribes, so of the four emissions below it must get two: the one to everyone
  // and the one to its window. Value 1 goes to the other webview, and 3 carries another event
  // name.
  ASSERT_TRUE(sim.abonner("barre", "onglets-maj"));
  ASSERT_TRUE(app->emettre("onglets-maj", Json{{"texte", "a\u2028b"}}).ok());
  ASSERT_TRUE(app->emettre_vers("onglet1", "onglets-maj", 1).ok());   // not subscribed
  ASSERT_TRUE(app->emettre_vers("principale", "onglets-maj", 2).ok());  // by window label
  ASSERT_TRUE(app->emettre_vers("barre", "autre", 3).ok());
  auto recus = sim.evenements_recus("barre");
  ASSERT_EQ(recus.size(), 2u);
  EXPECT_EQ(recus[0].second, (Json{{"texte", "a\u2028b"}}));
  EXPECT_EQ(recus[1].second, 2);
  EXPECT_TRUE(sim.evenements_recus("onglet1").empty());
  EXPECT_EQ(sim.emissions().size(), 4u);
  EXPECT_EQ(sim.lignes("emettre ")[0], "emettre onglets-maj {\"texte\":\"a\\u2028b\"}");

  // A page emits: the subscribed pages get it as a script.
  auto r = sim.appeler("onglet1", "plugin:event|emit", Json{{"evenement", "onglets-maj"}, {"charge", "x\u2029"}});
  EXPECT_TRUE(r->resolue);
  auto vue = sim.vue("barre");
  ASSERT_EQ(vue->evalues.size(), 1u);
  EXPECT_EQ(vue->evalues[0], Pont::script_livraison("onglets-maj", "x\u2029"));
  EXPECT_NE(vue->evalues[0].find("\\u2029"), std::string::npos);
  // Older JavaScript engines end the line at a raw U+2028 or U+2029 inside a string literal, which
  // would break the script, so only the escaped form may appear.
  EXPECT_EQ(vue->evalues[0].find("\u2029"), std::string::npos);

  // A new document ends the page's subscriptions.
  sim.navigation("barre", "kaldo://localhost/onglets.html");
  ASSERT_TRUE(app->emettre("onglets-maj", 4).ok());
  EXPECT_TRUE(sim.evenements_recus("barre").empty());
}

TEST(Adresses, LocaleEtEcritureJson) {
  EXPECT_TRUE(adresse_est_locale("kaldo://localhost"));
  EXPECT_TRUE(adresse_est_locale("kaldo://localhost/index.html?x#y"));
  EXPECT_FALSE(adresse_est_locale("kaldo://localhostx/"));
  EXPECT_FALSE(adresse_est_locale("https://localhost/"));
  EXPECT_FALSE(adresse_est_locale(""));
  EXPECT_EQ(url_locale("index.html"), "kaldo://localhost/index.html");
  EXPECT_EQ(url_locale("/index.html"), "kaldo://localhost/index.html");
  // The two line separators are escaped, while é stays as UTF-8.
  EXPECT_EQ(json_pour_page(Json("\u2028\u2029é")), "\"\\u2028\\u2029é\"");
  EXPECT_EQ(json_pour_page(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");  // bad UTF-8 replaced
}

}  // namespace
}  // namespace kaldo
