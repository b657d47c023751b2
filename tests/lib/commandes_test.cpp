// The command surface: the gate on the calling document, dispatch by exact
// name, argument reading, main thread versus task, one answer per call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/commandes.h"
#include "lib/disposition.h"
#include "lib/lancement.h"
#include "plateforme/diagnostic.h"
#include "plateforme/pool.h"
#include "support/utilisateur_temporaire.h"
#include "whatsapp/moteur.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reponse1 {
  std::atomic<int> reponses{0};
  bool resolue = false;
  Json valeur;
};

class Commandes : public ::testing::Test {
 protected:
  void SetUp() override {
    utilisateur.emplace("commandes");
    dossier = utilisateur->racine;
    unsetenv("KALDO_WHATSAPP");
    diagnostic_observer([](std::string_view) {});
    ASSERT_EQ(lancer_sur(sim), 0);
    app = sim.application();
    // A shop page in a tab, as the tabs would make it.
    OptionsVue o;
    o.label = "onglet9";
    o.adresse = AdresseVue::distante("https://boutique.kaldo.test/caisse");
    ASSERT_TRUE(app->fenetre("principale")->vue_ajouter(o).ok());
  }
  void TearDown() override {
    pool_partage().attendre_inactif(10s);
    // A logout asked by a call ends on a thread of its own, rebuilding the
    // menus of this shell: let it finish before the shell goes.
    if (auto moteur = app ? app->etat<MoteurWa>() : nullptr) {
      for (int i = 0; i < 300 && moteur->deconnexion_en_cours; ++i) std::this_thread::sleep_for(100ms);
    }
    sim.executer_postes();
    diagnostic_observer(nullptr);
    utilisateur.reset();
  }

  // A call handed straight to the dispatcher, as the shell does after the gate.
  std::shared_ptr<Reponse1> appeler(const std::string& commande, Invocation::Corps corps,
                                    bool* pris = nullptr, std::string vue = "barre",
                                    std::string adresse = "kaldo://localhost/onglets.html") {
    auto r = std::make_shared<Reponse1>();
    auto appel = std::make_shared<Invocation>(commande, std::move(corps), vue, "principale", adresse,
                                              [r](bool ok, Json v) {
                                                ++r->reponses;
                                                r->resolue = ok;
                                                r->valeur = std::move(v);
                                              });
    bool p = traiter_commande(*app, appel);
    if (pris) *pris = p;
    return r;
  }

  std::optional<UtilisateurTemporaire> utilisateur;
  fs::path dossier;
  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
};

TEST_F(Commandes, VersionEtPorteSurLeDocumentAppelant) {
  struct Cas {
    std::string vue, commande;
    std::optional<std::string> document;
    bool refus_acl;
  } cas[] = {
      {"barre", "version_app", std::nullopt, false},
      // A foreign frame inside the local tab bar borrows nothing.
      {"barre", "version_app", std::string("https://pub.exemple.net/cadre.html"), true},
      {"barre", "version_app", std::string("http://127.0.0.1:8080/"), true},
      // A shop page: the four tab commands only.
      {"onglet9", "version_app", std::nullopt, true},
      {"onglet9", "onglet_titre", std::nullopt, false},
      {"onglet9", "onglet_titre", std::string("https://pub.exemple.net/"), true},
      {"onglet9", "wa_evenement", std::nullopt, true},
      // The local page in a tab, while the tab already shows the shop.
      {"onglet9", "version_app", std::string("kaldo://localhost/index.html"), false},
      {"barre", "commande_inconnue", std::nullopt, true},
      {"barre", "Version_app", std::nullopt, true},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.vue + " " + c.commande + " " + c.document.value_or("(page)"));
    auto r = sim.appeler(c.vue, c.commande, Json{{"titre", "Caisse"}}, c.document);
    ASSERT_EQ(r->reponses, 1);
    if (c.refus_acl) {
      EXPECT_FALSE(r->resolue);
      EXPECT_EQ(r->valeur, "Command " + c.commande + " not allowed by ACL");
    } else {
      EXPECT_NE(r->valeur, "Command " + c.commande + " not allowed by ACL");
    }
  }
  auto v = sim.appeler("barre", "version_app");
  EXPECT_TRUE(v->resolue);
  EXPECT_EQ(v->valeur, "0.5.0");
}

TEST_F(Commandes, NomsExactsSeulement) {
  EXPECT_EQ(noms_commandes().size(), 22u);
  for (std::string nom : {"VERSION_APP", "version_app ", "versionApp", "", "plugin:app|version"}) {
    bool pris = true;
    auto r = appeler(nom, Json::object(), &pris);
    EXPECT_FALSE(pris) << nom;
    // No body answered: the dropped call is refused (the shell answers
    // "not found" before that).
    EXPECT_EQ(r->valeur, "commande sans réponse") << nom;
  }
}

TEST_F(Commandes, ArgumentsLusParCleExacteEtType) {
  auto prefixe = [](const char* cle, const char* cmd) {
    return std::string("invalid args `") + cle + "` for command `" + cmd + "`: ";
  };
  struct Cas {
    const char* commande;
    Invocation::Corps corps;
    std::string attendu;
  } cas[] = {
      {"barre_calibre", Json{{"hauteurUtile", "40"}},
       prefixe("hauteurUtile", "barre_calibre") + "invalid type: string \"40\", expected f64"},
      {"barre_calibre", Json::object(),
       prefixe("hauteurUtile", "barre_calibre") + "command barre_calibre missing required key hauteurUtile"},
      {"barre_calibre", Json{{"hauteur_utile", 40}},
       prefixe("hauteurUtile", "barre_calibre") + "command barre_calibre missing required key hauteurUtile"},
      {"barre_calibre", Json::array({40}),
       prefixe("hauteurUtile", "barre_calibre") + "command barre_calibre missing required key hauteurUtile"},
      {"barre_calibre", std::vector<uint8_t>{1, 2},
       prefixe("hauteurUtile", "barre_calibre") +
           "command barre_calibre expected a value for key hauteurUtile but the IPC call used a bytes payload"},
      {"onglet_activer", Json{{"Label", "onglet1"}},
       prefixe("label", "onglet_activer") + "command onglet_activer missing required key label"},
      {"onglet_titre", Json{{"titre", nullptr}}, prefixe("titre", "onglet_titre") + "invalid type: null, expected a string"},
      {"onglet_ouvrir_url", Json{{"url", Json::array({"x"})}},
       prefixe("url", "onglet_ouvrir_url") + "invalid type: sequence, expected a string"},
      {"onglet_fermer", Json{{"label", 3}}, prefixe("label", "onglet_fermer") + "invalid type: number `3`, expected a string"},
  };
  for (auto& c : cas) {
    auto r = appeler(c.commande, c.corps);
    ASSERT_EQ(r->reponses.load(), 1) << c.attendu;
    EXPECT_FALSE(r->resolue);
    EXPECT_EQ(r->valeur, c.attendu);
  }
}

TEST_F(Commandes, TachesHorsDuFilPrincipalEtUneReponseParAppel) {
  // A task command answers from the pool: the page hears of it from the main loop.
  auto r = sim.appeler("barre", "save_shop_config", Json{{"subdomain", 7}});
  EXPECT_EQ(r->reponses, 0);
  ASSERT_TRUE(pool_partage().attendre_inactif(10s));
  EXPECT_EQ(r->reponses, 0);
  sim.executer_postes();
  ASSERT_EQ(r->reponses, 1);
  EXPECT_EQ(r->valeur,
            "invalid args `subdomain` for command `save_shop_config`: invalid type: number `7`, expected a string");

  // Every name, with no argument: exactly one answer each.
  for (auto nom : noms_commandes()) {
    bool pris = false;
    auto a = appeler(std::string(nom), Json::object(), &pris);
    EXPECT_TRUE(pris) << nom;
    ASSERT_TRUE(pool_partage().attendre_inactif(10s));
    sim.executer_postes();
    EXPECT_EQ(a->reponses.load(), 1) << nom;
  }
}

TEST_F(Commandes, WaEvenementRefuseAvantLeMoteur) {
  ASSERT_TRUE(app->etat<MoteurWa>()) << "moteur enregistré par la préparation";
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  const Json evenement = Json{{"payload", Json{{"type", "battement"}}}};
  struct Cas {
    std::string vue, adresse;
    Json corps;
    std::string attendu;
  } cas[] = {
      {"onglet1", "https://web.whatsapp.com/", evenement, "appelant non autorisé"},
      {"whatsapp", "https://pub.exemple.net/", evenement, "origine non autorisée"},
      {"whatsapp", "https://web.whatsapp.com/", Json::object(),
       "invalid args `payload` for command `wa_evenement`: command wa_evenement missing required key payload"},
  };
  for (auto& c : cas) {
    auto r = appeler("wa_evenement", c.corps, nullptr, c.vue, c.adresse);
    ASSERT_EQ(r->reponses.load(), 1) << c.attendu;
    EXPECT_FALSE(r->resolue);
    EXPECT_EQ(r->valeur, c.attendu);
  }
  // Refused before the engine: no line of the page-event reader.
  EXPECT_TRUE(lignes.empty()) << lignes.front();
}

// The keys of every object in `texte`, in the order the text gives them,
// one line per object ("" for the top level, "onglets[0]", "evenement"…).
std::vector<std::string> ordre_des_cles(const JsonOrdonne& v, const std::string& ou = "") {
  std::vector<std::string> lignes;
  if (v.is_object()) {
    std::string l = ou + ":";
    for (auto it = v.begin(); it != v.end(); ++it) l += " " + it.key();
    lignes.push_back(l);
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto sous = ordre_des_cles(it.value(), it.key());
      lignes.insert(lignes.end(), sous.begin(), sous.end());
    }
  } else if (v.is_array() && !v.empty()) {
    auto sous = ordre_des_cles(v.front(), ou + "[0]");
    lignes.insert(lignes.end(), sous.begin(), sous.end());
  }
  return lignes;
}

TEST_F(Commandes, EnregistrementsDansLOrdreDeclare) {
  auto moteur = app->etat<MoteurWa>();
  ASSERT_TRUE(moteur);
  // One journal entry: the engine's state event.
  wa_evenement_traiter(*moteur, EvenementWeb{web::Etat{EtatWa::pret, std::nullopt}});

  struct Cas {
    const char* commande;
    std::vector<std::string> attendu;  // the object lines that must be there, in this order
  } cas[] = {
      {"onglets_etat", {": onglets peut_ajouter whatsapp maj_prete", "onglets[0]: label titre actif"}},
      {"wa_etat", {": actif etat raison visible en_file en_cours envois_heure envois_jour reglages "
                   "silence_s dernier_evenement_s info passerelle passerelle_connectee"}},
      {"wa_journal", {"[0]: t evenement"}},
  };
  for (auto& c : cas) {
    auto r = sim.appeler("barre", c.commande);
    sim.executer_postes();
    ASSERT_TRUE(r->resolue) << c.commande << " " << r->valeur.dump();
    auto lu = json_analyser_ordonne(r->texte);
    ASSERT_TRUE(lu.ok()) << r->texte;
    auto lignes = ordre_des_cles(*lu);
    for (auto& a : c.attendu)
      EXPECT_NE(std::find(lignes.begin(), lignes.end(), a), lignes.end()) << c.commande << " : " << r->texte;
  }
  // A journal entry's event names its type first.
  auto j = sim.appeler("barre", "wa_journal");
  auto journal = json_analyser_ordonne(j->texte);
  ASSERT_TRUE(journal.ok() && !journal->empty()) << j->texte;
  EXPECT_EQ(journal->front()["evenement"].begin().key(), "type") << j->texte;

  // The tab bar's snapshot event, as the bar receives it.
  onglets_publier(*app);
  sim.executer_postes();
  std::optional<std::string> instantane;
  for (auto& e : sim.emissions())
    if (e.evenement == "onglets-maj") instantane = e.texte;
  ASSERT_TRUE(instantane);
  auto lignes = ordre_des_cles(*json_analyser_ordonne(*instantane));
  ASSERT_FALSE(lignes.empty());
  EXPECT_EQ(lignes.front(), ": onglets peut_ajouter whatsapp maj_prete") << *instantane;
}

TEST(WaEvenement, AppelantEtHoteVerifies) {
  struct Cas {
    const char* vue;
    const char* adresse;
    const char* erreur;  // nullptr: accepted
  } cas[] = {
      {"whatsapp", "https://web.whatsapp.com/", nullptr},
      {"whatsapp", "http://web.whatsapp.com:8443/x?y", nullptr},  // only the host is compared
      {"onglet1", "https://web.whatsapp.com/", "appelant non autorisé"},
      {"WhatsApp", "https://web.whatsapp.com/", "appelant non autorisé"},
      {"whatsapp", "https://web.whatsapp.com.exemple.net/", "origine non autorisée"},
      {"whatsapp", "https://exemple.net/web.whatsapp.com", "origine non autorisée"},
      {"whatsapp", "about:blank", "origine non autorisée"},
      {"whatsapp", "", "origine non autorisée"},
  };
  for (auto& c : cas) {
    auto r = wa_evenement_verifier(Appelant{c.vue, "principale", c.adresse});
    if (c.erreur) {
      ASSERT_FALSE(r.ok()) << c.vue << " " << c.adresse;
      EXPECT_EQ(r.erreur(), c.erreur);
    } else {
      EXPECT_TRUE(r.ok()) << c.vue << " " << c.adresse;
    }
  }
}

}  // namespace
}  // namespace kaldo
