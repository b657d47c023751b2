// The desk commands of the shop's pages on the simulated shell: who may call
// them, every action word of bureau_whatsapp and its exact answer, and a call
// through the gate that the tab has navigated away from in the meantime.
#include "lib/bureau_commandes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/lien.h"
#include "bureau/medias.h"
#include "contexte/constantes.h"
#include "coquille/simulee/simulee.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/horloge.h"
#include "plateforme/http.h"
#include "plateforme/pool.h"
#include "support/utilisateur_temporaire.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string WEB(domaine_web);
const std::string ORLA = "orla." + WEB;

class Bureau : public ::testing::Test {
 protected:
  void SetUp() override {
    utilisateur.emplace("bureau");
    unsetenv("KALDO_WHATSAPP");
    diagnostic_observer([](std::string_view) {});
    ASSERT_EQ(lancer_sur(sim), 0);
    app = sim.application();
    config = utilisateur->racine / "config" / "fr.kaldo.desktop";
    donnees = utilisateur->racine / "data" / "fr.kaldo.desktop";
    ASSERT_TRUE(dossier_creer(config).ok());
    ASSERT_TRUE(dossier_creer(donnees).ok());
    magasin(ORLA);
  }
  void TearDown() override {
    pool_partage().attendre_inactif(10s);
    sim.executer_postes();
    diagnostic_observer(nullptr);
    utilisateur.reset();
  }

  void magasin(const std::optional<std::string>& hote) {
    if (hote) std::ofstream(config / "config.json") << Json{{"subdomain", *hote}}.dump();
    else fs::remove(config / "config.json");
  }
  std::string whatsapp(const std::string& action, const std::string& vue = "onglet1",
                       const std::string& adresse = "https://orla.kaldo.test/caisse") {
    return json_ecrire(bureau_whatsapp(*app, Appelant{vue, "principale", adresse}, action));
  }

  std::optional<UtilisateurTemporaire> utilisateur;
  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
  fs::path config, donnees;
};

TEST_F(Bureau, Appelants) {
  const std::string page = "https://" + ORLA + "/caisse";
  const std::string refus_vue = R"({"ok":false,"error":"appelant_non_autorise"})";
  const std::string refus_magasin = R"({"ok":false,"error":"magasin_non_autorise"})";
  struct Cas {
    std::optional<std::string> magasin;
    std::string vue, adresse, attendu;  // attendu empty: the caller passes
  } cas[] = {
      {ORLA, "onglet1", page, ""},
      {ORLA, "onglet12", "https://ORLA.Kaldo.TEST/x?y=1", ""},
      {"Orla." + WEB, "onglet1", page, ""},
      {ORLA, "barre", page, refus_vue},
      {ORLA, "whatsapp", page, refus_vue},
      {ORLA, "principale", page, refus_vue},
      {ORLA, "Onglet1", page, refus_vue},
      {ORLA, "onglet1", "https://autre." + WEB + "/", refus_magasin},
      {ORLA, "onglet1", "https://" + ORLA + ".ailleurs.example/", refus_magasin},
      {ORLA, "onglet1", "kaldo://localhost/index.html", refus_magasin},
      {ORLA, "onglet1", "", refus_magasin},
      {ORLA, "onglet1", "pas une adresse", refus_magasin},
      {std::nullopt, "onglet1", page, refus_magasin},
      // A shop outside the product's domain never passes, even on its own pages.
      {"caisse.tolvane.test", "onglet1", "https://caisse.tolvane.test/", refus_magasin},
      {WEB, "onglet1", "https://" + WEB + "/", refus_magasin},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.magasin.value_or("(aucun)") + " " + c.vue + " " + c.adresse);
    magasin(c.magasin);
    auto refus = appelant_valider(*app, Appelant{c.vue, "principale", c.adresse});
    std::string attendu = c.attendu.empty() ? "" : Json::parse(c.attendu)["error"].get<std::string>();
    EXPECT_EQ(refus.value_or(""), attendu);
    // Both commands answer the refusal as it is, before anything else.
    if (!c.attendu.empty()) {
      EXPECT_EQ(whatsapp("etat", c.vue, c.adresse), c.attendu);
      EXPECT_EQ(json_ecrire(bureau_appairer(*app, Appelant{c.vue, "principale", c.adresse}, "",
                                            options_appairage(*app))),
                c.attendu);
    }
  }
  magasin(ORLA);
  // Once the caller passes, an empty pairing text is refused on its own terms.
  EXPECT_EQ(json_ecrire(bureau_appairer(*app, Appelant{"onglet1", "principale", page}, "", options_appairage(*app))),
            R"({"ok":false,"error":"qr_invalide"})");
}

TEST_F(Bureau, Actions) {
  struct Cas {
    std::string action, reponse;
  } cas[] = {
      {"etat",
       R"({"ok":true,"actif":false,"appaire":false,"deviceId":null,"passerelleConnectee":false,)"
       R"("etat":"deconnecte","raison":"demarrage","wajs":null,"waweb":null,"dernierEvenementIlYaS":null,)"
       R"("envoisHeure":0,"envoisJour":0,"restreint":false})"},
      {"maj_prete", R"({"ok":true,"prete":false,"version":null})"},
      {"redemarrer_maj", R"({"ok":false,"error":"aucune_maj"})"},
      {"afficher", R"({"ok":false,"error":"inactif"})"},
      {"masquer", R"({"ok":false,"error":"inactif"})"},
      {"console", R"({"ok":false,"error":"inactif"})"},
      {"Etat", R"({"ok":false,"error":"action_inconnue"})"},
      {"etat ", R"({"ok":false,"error":"action_inconnue"})"},
      {"", R"({"ok":false,"error":"action_inconnue"})"},
      {"appairer", R"({"ok":false,"error":"action_inconnue"})"},
  };
  for (const auto& c : cas) EXPECT_EQ(whatsapp(c.action), c.reponse) << c.action;

  // An update ready: its version.
  auto maj = app->etat<MajPrete>();
  ASSERT_TRUE(maj);
  {
    std::lock_guard l(maj->verrou);
    maj->version = "0.6.0";
  }
  EXPECT_EQ(whatsapp("maj_prete"), R"({"ok":true,"prete":true,"version":"0.6.0"})");

  // The engine's state as the page sees it: info texts, sends, last event.
  auto moteur = app->etat<MoteurWa>();
  ASSERT_TRUE(moteur);
  {
    std::lock_guard l(moteur->donnees_verrou);
    moteur->donnees.info = Json{{"wajs", "4.6.0"}, {"waweb", 2}};
    moteur->donnees.historique = {static_cast<int64_t>(moteur->horloge->secondes_unix())};
  }
  auto etat = Json::parse(whatsapp("etat"));
  EXPECT_EQ(etat["wajs"], "4.6.0");
  EXPECT_TRUE(etat["waweb"].is_null()) << "une valeur qui n'est pas un texte";
  EXPECT_EQ(etat["envoisHeure"], 1);
  EXPECT_EQ(etat["envoisJour"], 1);
}

TEST_F(Bureau, EtatSelonLIdentite) {
  Identite identite{"https://passerelle.tolvane.test", "jeton-1", "dev-1", "KALDO Bureau", std::nullopt, ORLA};
  ASSERT_TRUE(identite_ecrire(donnees, identite).ok());
  auto etat = Json::parse(whatsapp("etat"));
  EXPECT_EQ(etat["appaire"], true);
  EXPECT_EQ(etat["deviceId"], "dev-1");

  // Paired for another shop: not paired, and the file stays as it is.
  magasin("autre." + WEB);
  const std::string avant = [&] {
    std::ifstream f(donnees / FICHIER_IDENTITE);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  etat = Json::parse(whatsapp("etat", "onglet1", "https://autre." + WEB + "/"));
  EXPECT_EQ(etat["appaire"], false);
  EXPECT_TRUE(etat["deviceId"].is_null());
  std::ifstream f(donnees / FICHIER_IDENTITE);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), avant);

  // An identity without a shop yet counts as paired, and is not rewritten.
  magasin(ORLA);
  identite.magasin.reset();
  ASSERT_TRUE(identite_ecrire(donnees, identite).ok());
  EXPECT_EQ(Json::parse(whatsapp("etat"))["appaire"], true);
  EXPECT_EQ(identite_lire(donnees)->magasin, std::nullopt);
}

TEST_F(Bureau, DeconnecterSansBureauEtVuesQuandActif) {
  // "deconnecter" with nothing paired: the files go, WhatsApp is logged out.
  auto crochets = std::make_shared<CrochetsVueWa>(*crochets_vue_wa(*app));
  std::vector<std::string> fils;
  std::vector<std::string> onglets_crees;
  crochets->fil_lancer = [&](const std::string& nom, std::function<void()>) -> Resultat<void> {
    fils.push_back(nom);
    return {};
  };
  crochets->onglet_local_creer = [&](Application&, const std::string& page) { onglets_crees.push_back(page); };
  ASSERT_TRUE(app->gerer(crochets));
  for (auto nom : FICHIERS_FILES_BUREAU) std::ofstream(donnees / nom) << "{}";
  EXPECT_EQ(whatsapp("deconnecter"), R"({"ok":true})");
  EXPECT_EQ(fils, std::vector<std::string>{"wa-deconnexion"});
  for (auto nom : FICHIERS_FILES_BUREAU) EXPECT_FALSE(fs::exists(donnees / nom)) << nom;
  auto moteur = app->etat<MoteurWa>();
  EXPECT_TRUE(moteur->deconnexion_en_cours.load());
  moteur->deconnexion_en_cours = false;

  // WhatsApp on: the view actions run and answer ok.
  moteur->actif = true;
  EXPECT_EQ(whatsapp("console"), R"({"ok":true})");
  EXPECT_EQ(onglets_crees, std::vector<std::string>{"whatsapp-test.html"});
  EXPECT_EQ(whatsapp("afficher"), R"({"ok":true})");
  EXPECT_EQ(whatsapp("masquer"), R"({"ok":true})");
}

// A gateway that takes connections and never says a word: a listening socket
// of 127.0.0.1 that accepts nothing. Closing it resets what waits on it.
class PasserelleSilencieuse {
 public:
  PasserelleSilencieuse() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      throw std::runtime_error("passerelle silencieuse");
    port_ = ntohs(a.sin_port);
  }
  ~PasserelleSilencieuse() { fermer(); }
  void fermer() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Bureau, LesCommandesRepondentPendantQueLaPasserelleSeTait) {
  OptionsVue o;
  o.label = "onglet7";
  o.adresse = AdresseVue::distante("https://" + ORLA + "/caisse");
  ASSERT_TRUE(app->fenetre("principale")->vue_ajouter(o).ok());
  PasserelleSilencieuse passerelle;
  auto lien = std::make_shared<LienBureau>(std::nullopt, app->etat<MoteurWa>(), horloge_systeme());
  // Second attempts at once, so that the end of the test waits for no timer.
  lien->medias->services.differer = [](uint64_t, std::function<void()> tache) { tache(); };
  {
    std::lock_guard g(lien->acces_verrou);
    lien->acces = AccesPasserelle{passerelle.base(), "jeton-1"};
  }
  // An upload and more failure reports than the shared runtime has workers,
  // none of which will ever be answered.
  media_televerser(horloge_systeme(), lien->acces, MediaComplet{"m-1", "image/png", std::nullopt, "png", nullptr},
                   lien->medias);
  for (size_t i = 0; i < pool_partage().taille() + 2; ++i)
    echec_media_signaler(*lien, "refus-" + std::to_string(i), "telechargement");
  EXPECT_EQ(boucle_http_partagee().requetes_en_cours(), pool_partage().taille() + 3);

  auto etat = sim.appeler("onglet7", "bureau_whatsapp", Json{{"action", "etat"}});
  auto appairage = sim.appeler("onglet7", "bureau_appairer", Json{{"qr", "pas un code"}});
  auto magasin_ = sim.appeler("barre", "save_shop_config", Json{{"subdomain", 7}});
  ASSERT_TRUE(pool_partage().attendre_inactif(5s));
  sim.executer_postes();
  ASSERT_EQ(etat->reponses, 1);
  EXPECT_EQ(etat->valeur["ok"], true);
  EXPECT_EQ(etat->valeur["etat"], "deconnecte");
  EXPECT_EQ(appairage->valeur, Json::parse(R"({"ok":false,"error":"qr_invalide"})"));
  ASSERT_EQ(magasin_->reponses, 1);
  EXPECT_FALSE(magasin_->resolue);

  // Nothing of it outlives the test: the reset connections end every request.
  passerelle.fermer();
  EXPECT_TRUE(boucle_http_partagee().attendre_au_plus(0, 10s));
}

TEST(BureauSansMoteur, MisesAJourSeulement) {
  UtilisateurTemporaire u("bureau-sans-moteur");
  auto config = u.racine / "config" / "fr.kaldo.desktop";
  ASSERT_TRUE(dossier_creer(config).ok());
  std::ofstream(config / "config.json") << Json{{"subdomain", ORLA}}.dump();
  CoquilleSimulee sim;
  ConstructionApplication c;
  c.description.nom = "KALDO";
  c.description.version = "0.5.0";
  c.description.identifiant = "fr.kaldo.desktop";
  auto app = sim.construire(std::move(c));
  ASSERT_TRUE(app.ok());
  Appelant page{"onglet1", "principale", "https://" + ORLA + "/"};
  EXPECT_EQ(json_ecrire(bureau_whatsapp(**app, page, "etat")), R"({"ok":false,"error":"indisponible"})");
  EXPECT_EQ(json_ecrire(bureau_whatsapp(**app, page, "deconnecter")), R"({"ok":false,"error":"indisponible"})");
  EXPECT_EQ(json_ecrire(bureau_whatsapp(**app, page, "maj_prete")), R"({"ok":true,"prete":false,"version":null})");
  EXPECT_EQ(json_ecrire(bureau_whatsapp(**app, page, "redemarrer_maj")), R"({"ok":false,"error":"aucune_maj"})");
  // No slot for the desk link: pairing is unavailable.
  EXPECT_EQ(json_ecrire(bureau_appairer(**app, page, R"({"v":1,"u":"https://passerelle.tolvane.test","c":"ABCD2345"})",
                                        options_appairage(**app))),
            R"({"ok":false,"error":"indisponible"})");
}

TEST_F(Bureau, AppelParLaPorteJugeSurLeDocumentAppelant) {
  OptionsVue o;
  o.label = "onglet7";
  o.adresse = AdresseVue::distante("https://" + ORLA + "/caisse");
  ASSERT_TRUE(app->fenetre("principale")->vue_ajouter(o).ok());
  // The call leaves the shop's page; by the time the task runs (every worker
  // is held busy until then) the tab shows another shop of the product's
  // domain. The answer is the first page's.
  std::promise<void> liberer;
  std::shared_future<void> libre = liberer.get_future().share();
  for (size_t i = 0; i < pool_partage().taille(); ++i)
    ASSERT_TRUE(pool_partage().soumettre([libre] { libre.wait(); }));
  auto r = sim.appeler("onglet7", "bureau_whatsapp", Json{{"action", "maj_prete"}});
  sim.charger("onglet7", "https://autre." + WEB + "/");
  liberer.set_value();
  ASSERT_TRUE(pool_partage().attendre_inactif(10s));
  sim.executer_postes();
  ASSERT_EQ(r->reponses, 1);
  EXPECT_TRUE(r->resolue);
  EXPECT_EQ(r->valeur, Json::parse(R"({"ok":true,"prete":false,"version":null})"));
  // A call made from the other shop's page is refused.
  auto r2 = sim.appeler("onglet7", "bureau_whatsapp", Json{{"action", "maj_prete"}});
  ASSERT_TRUE(pool_partage().attendre_inactif(10s));
  sim.executer_postes();
  EXPECT_EQ(r2->valeur, Json::parse(R"({"ok":false,"error":"magasin_non_autorise"})"));
  // A missing argument is the command layer's rejection.
  auto r3 = sim.appeler("onglet7", "bureau_whatsapp", Json::object(), "https://" + ORLA + "/");
  ASSERT_TRUE(pool_partage().attendre_inactif(10s));
  sim.executer_postes();
  EXPECT_FALSE(r3->resolue);
}

}  // namespace
}  // namespace kaldo
