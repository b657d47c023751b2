// The update check against a loopback HTTPS feed with releases made by the
// release tool, on the whole application (simulated shell); then restart
// requests and installs with a stand-in installer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "coquille/simulee/simulee.h"
#include "lib/commandes.h"
#include "lib/configuration.h"
#include "lib/lancement.h"
#include "lib/magasin.h"
#include "lib/maj_prete.h"
#include "maj/signatures_essai.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "support/ecrivain_bloque.h"
#include "support/processus_fini.h"
#include "support/utilisateur_temporaire.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;
using essai::AutoriteTest;
using essai::ProcessusNode;
using essai::Signeur;

fs::path g_racine;
std::string g_port;
ProcessusNode* g_serveur = nullptr;

// A release of `version` made by outils/publier-maj.sh into the server's
// folder `cas`; answers the folder.
fs::path publier(const std::string& cas, const std::string& version, const std::string& contenu) {
  auto dossier = g_racine / cas;
  fs::create_directories(dossier);
  auto programme = dossier / "programme";
  std::ofstream(programme, std::ios::binary) << contenu;
  fs::permissions(programme, fs::perms::owner_all);
  std::string cmd = "bash '" KALDO_SOURCES "/outils/publier-maj.sh' '" + programme.string() + "' " + version + " '" +
                    Signeur::instance().cle_secrete("a").string() + "' '" + dossier.string() +
                    "' https://127.0.0.1:" + g_port + "/" + cas + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "publier-maj.sh a échoué";
  return dossier;
}

// A package that passes its check: a small program answering `version` in
// its check mode.
std::string programme_valide(const std::string& version = "0.6.0") {
  return "#!/bin/sh\n[ \"$1\" = --verifier ] && echo " + version + "\n";
}

// A thread of this process is named `nom`.
bool fil_present(const std::string& nom) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    if (n == nom) return true;
  }
  return false;
}

nlohmann::json flux_lire(const fs::path& dossier) {
  return nlohmann::json::parse(essai::lire_fichier(dossier / "latest.json"));
}
void flux_ecrire(const fs::path& dossier, const std::string& texte) {
  std::ofstream(dossier / "latest.json", std::ios::binary) << texte;
}

class Flux : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& ca = AutoriteTest::instance();
    g_racine = essai::dossier_temporaire("kaldo-flux");
    g_serveur = new ProcessusNode(KALDO_SOURCES "/tests/maj/serveur_fichiers.js",
                                  {g_racine.string(), ca.cle_serveur.string(), ca.cert_serveur.string()});
    g_port = g_serveur->attendre("PORT ", essai::DEMARRAGE_NODE_MS);
    ASSERT_FALSE(g_port.empty()) << "le serveur de test n'a pas démarré";
  }
  static void TearDownTestSuite() {
    delete g_serveur;
    g_serveur = nullptr;
  }

  void TearDown() override {
    diagnostic_observer(nullptr);
    CoquilleSimulee::apres_etats(nullptr);
    sim.reset();
    utilisateur.reset();
  }

  // The whole application, its update service pointed at `flux`; the
  // threads it would start are kept in `fils` instead, each run on a thread
  // of its own when the test calls it (as the real one, never on the main
  // thread).
  // `memes_dossiers`: the user's folders of the run before are kept, as the
  // next start of the program finds them.
  Application& demarrer(const std::string& flux, bool memes_dossiers = false) {
    if (!memes_dossiers || !utilisateur) utilisateur.emplace("maj");
    lignes.clear();
    fils.clear();
    installes.clear();
    a_cote.clear();
    relances.clear();
    ecritures_suspendues_a_la_relance.clear();
    CoquilleSimulee::apres_etats([this, flux](Application& app) {
      auto service = app.etat<ServiceMaj>();
      ASSERT_TRUE(service);
      service->options.flux = flux;
      service->options.cle_publique = Signeur::instance().publique_base64("a");
      service->options.ancre_pem = AutoriteTest::instance().ca_pem;
      service->attente_installation = std::chrono::milliseconds(0);
      service->lancer_fil = [this](const std::string& nom, std::function<void()> travail) {
        std::lock_guard l(fils_verrou);
        fils.emplace_back(nom, [travail = std::move(travail)] { std::thread(travail).join(); });
        return Resultat<void>();
      };
      if (version_courante) service->options.version_courante = *version_courante;
      service->installer = [this](const MajTelechargee& m, bool relance) -> Resultat<void> {
        installes.push_back(m.maj.version);
        a_cote.push_back(relance);
        if (installation) return installation(m);
        return {};
      };
      service->nouveau_retirer = [this] { ++nouveaux_retires; };
      service->relancer = [this](const std::vector<std::string>& arguments, std::chrono::milliseconds attente,
                                 const FinAttente& fin, const std::function<void()>& lance) -> ResultatDemarrage {
        relances.push_back(arguments);
        ecritures_suspendues_a_la_relance.push_back(fichiers_ecritures_suspendues());
        lance_noter = lance;
        if (relance) return relance(attente, fin);
        lance();
        return {};
      };
    });
    auto observer = [this] {
      diagnostic_observer([this](std::string_view l) {
        std::lock_guard v(lignes_verrou);
        lignes.emplace_back(l);
      });
    };
    if (lignes_du_demarrage) observer();
    nouveaux_retires = 0;
    sim.emplace(arguments_programme);
    EXPECT_EQ(lancer_sur(*sim), 0);
    if (!lignes_du_demarrage) observer();
    // The start takes away a file left beside the program.
    retires_au_demarrage = std::exchange(nouveaux_retires, 0);
    return *sim->application();
  }

  std::string adresse(const std::string& cas) { return "https://127.0.0.1:" + g_port + "/" + cas + "/latest.json"; }

  std::vector<std::string> lignes_lues() {
    std::lock_guard v(lignes_verrou);
    return lignes;
  }

  // The "onglets-maj" snapshots sent to the tab bar: their "maj_prete".
  std::vector<nlohmann::json> maj_prete_publiees() {
    std::vector<nlohmann::json> r;
    for (const auto& e : sim->emissions()) {
      if (e.cible == "barre" && e.evenement == "onglets-maj") r.push_back(e.charge.at("maj_prete"));
    }
    return r;
  }

  bool en_attente(Application& app) {
    auto a = app.etat<MajEnAttente>();
    std::lock_guard l(a->verrou);
    return a->contenu.has_value();
  }

  std::optional<UtilisateurTemporaire> utilisateur;
  std::optional<CoquilleSimulee> sim;
  std::mutex lignes_verrou;
  std::vector<std::string> lignes;
  std::mutex fils_verrou;
  std::vector<std::pair<std::string, std::function<void()>>> fils;
  std::vector<std::string> installes;
  // Whether each install wrote the package beside the program (a restart);
  // how often that file was removed.
  std::vector<bool> a_cote;
  int nouveaux_retires = 0;
  int retires_au_demarrage = 0;
  // The running program's version, when not the build's.
  std::optional<std::string> version_courante;
  // The lines of the start-up are kept too.
  bool lignes_du_demarrage = false;
  std::function<Resultat<void>(const MajTelechargee&)> installation;
  // The starts of a new program: their arguments; `relance` answers them,
  // given the wait for the sign and its end as the exit may bring it, and
  // calls `lance_noter` once its new program runs (none: it ran, and came
  // up).
  std::vector<std::vector<std::string>> relances;
  std::function<ResultatDemarrage(std::chrono::milliseconds attente, const FinAttente& fin)> relance;
  std::function<void()> lance_noter;
  // Whether this process's writes were suspended when each start came.
  std::vector<bool> ecritures_suspendues_a_la_relance;
  // The process arguments of the application started by `demarrer`.
  std::vector<std::string> arguments_programme;
};

TEST_F(Flux, LeFilMajEstLanceAuDemarrage) {
  demarrer(adresse("rien"));
  ASSERT_EQ(fils.size(), 1u);
  EXPECT_EQ(fils[0].first, "maj");
}

TEST_F(Flux, NouvelleVersionTelechargeeEtAnnoncee) {
  // The package answers its check only when run as the check runs it: its
  // one argument, nothing of the session in its environment, a private file
  // in a private folder; it notes where it ran.
  const fs::path trace = g_racine / "nouvelle-trace";
  const std::string contenu = "#!/bin/sh\necho \"$0\" > '" + trace.string() +
                              "'\n"
                              "[ \"$#\" = 1 ] && [ \"$1\" = --verifier ] || exit 2\n"
                              "[ -z \"$HOME$XDG_CONFIG_HOME$XDG_DATA_HOME$KALDO_SIGNE_RELANCE\" ] || exit 3\n"
                              "[ \"$(stat -c %a \"$0\")\" = 700 ] && [ \"$(stat -c %a \"${0%/*}\")\" = 700 ] || exit 4\n"
                              "echo 0.6.0\n";
  publier("nouvelle", "0.6.0", contenu);
  Application& app = demarrer(adresse("nouvelle"));
  size_t avant = maj_prete_publiees().size();

  maj_fil_etape(app);

  EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour 0.6.0 téléchargée, installée à la fermeture"});
  // Tried beside the program, and nothing of the try is left.
  std::string essaye = essai::lire_fichier(trace);
  ASSERT_FALSE(essaye.empty());
  essaye.pop_back();
  auto programme = executable_courant();
  ASSERT_TRUE(programme.ok());
  EXPECT_EQ(fs::path(essaye).parent_path().parent_path(), programme->parent_path()) << essaye;
  EXPECT_FALSE(fs::exists(fs::path(essaye).parent_path())) << essaye;
  EXPECT_EQ(maj_prete_lire(app), "0.6.0");
  {
    auto a = app.etat<MajEnAttente>();
    std::lock_guard l(a->verrou);
    ASSERT_TRUE(a->contenu);
    EXPECT_EQ(a->contenu->paquet, contenu);
    EXPECT_EQ(a->contenu->maj.version, "0.6.0");
  }
  // The tab bar learns it (its update button) and is laid out with it.
  auto publiees = maj_prete_publiees();
  ASSERT_GT(publiees.size(), avant);
  EXPECT_EQ(publiees.back(), "0.6.0");
  auto barre = sim->vue("barre");
  ASSERT_TRUE(barre);
  EXPECT_GT(barre->taille.hauteur, 0);

  // Ready: the next turns of the thread check nothing, even a broken feed.
  flux_ecrire(g_racine / "nouvelle", "{");
  maj_fil_etape(app);
  EXPECT_EQ(lignes_lues().size(), 1u);
}

TEST_F(Flux, RienDeNouveauNiDeTelecharge) {
  // Each case: the feed's folder, made by `preparer`; the line expected
  // (empty: none).
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
    std::string ligne;
  };
  auto changer = [](const char* cas, std::function<void(nlohmann::json&)> f) {
    auto d = g_racine / cas;
    auto j = flux_lire(d);
    f(j);
    flux_ecrire(d, j.dump());
  };
  const std::string ici = "https://127.0.0.1:" + g_port;
  Cas cas[] = {
      {"meme-version", [] { publier("meme-version", "0.5.0", "x"); }, ""},
      {"plus-ancienne", [] { publier("plus-ancienne", "0.4.9", "x"); }, ""},
      {"pre-publication", [] { publier("pre-publication", "0.5.0-rc.1", "x"); }, ""},
      {"sans-linux",
       [&] {
         publier("sans-linux", "0.6.0", "x");
         changer("sans-linux", [](nlohmann::json& j) {
           j["platforms"]["windows-x86_64"] = j["platforms"]["linux-x86_64"];
           j["platforms"].erase("linux-x86_64");
         });
       },
       ""},
      {"paquet-altere",
       [] {
         auto d = publier("paquet-altere", "0.6.0", "#!/bin/sh\necho nouveau\n");
         std::ofstream(d / "kaldo-desktop-0.6.0", std::ios::binary) << "#!/bin/sh\necho NOUVEAU\n";
       },
       "Mise à jour : téléchargement impossible (signature invalide)"},
      {"ancien-paquet",
       // An older signed package offered by the feed as a newer one.
       [&] {
         publier("ancien-paquet", "0.4.0", "ancien");
         changer("ancien-paquet", [](nlohmann::json& j) { j["version"] = "0.6.0"; });
       },
       "Mise à jour : téléchargement impossible (version signée 0.4.0 au lieu de 0.6.0)"},
      {"paquet-absent",
       [] {
         auto d = publier("paquet-absent", "0.6.0", "x");
         fs::remove(d / "kaldo-desktop-0.6.0");
       },
       "Mise à jour : téléchargement impossible (réponse HTTP 404)"},
      {"paquet-http",
       [&] {
         publier("paquet-http", "0.6.0", "x");
         changer("paquet-http", [](nlohmann::json& j) {
           j["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:1/paquet";
         });
       },
       "Mise à jour : vérification impossible (adresse du paquet non https (http://127.0.0.1:1/paquet))"},
      {"cle-double",
       [] {
         fs::create_directories(g_racine / "cle-double");
         flux_ecrire(g_racine / "cle-double", R"({"version":"0.6.0","version":"0.7.0","platforms":{}})");
       },
       "Mise à jour : vérification impossible (flux illisible ("},
      {"flux-absent", [] {}, "Mise à jour : vérification impossible (réponse HTTP 404)"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    c.preparer();
    TearDown();
    Application& app = demarrer(adresse(c.nom));
    size_t publiees = maj_prete_publiees().size();
    maj_verifier(app);
    auto l = lignes_lues();
    if (c.ligne.empty()) {
      EXPECT_TRUE(l.empty()) << l.front();
    } else {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0].substr(0, c.ligne.size()), c.ligne) << l[0];
    }
    EXPECT_FALSE(maj_prete_lire(app));
    EXPECT_FALSE(en_attente(app));
    EXPECT_EQ(maj_prete_publiees().size(), publiees);
  }
}

// A package that does not run here in its check mode is neither announced
// nor kept, with one line; its processes are all gone. The check's bound
// holds for the whole check: a package that has ended, answering its
// version or not, but left a child holding its output (silent, or writing
// without pause) is cut at it.
TEST_F(Flux, PaquetRefuseALEssaiNiAnnonceNiGarde) {
  const fs::path pid_fils = g_racine / "bloque-pid";
  auto fils_note = [](const std::string& nom) { return "echo $! > '" + (g_racine / (nom + "-pid")).string() + "'\n"; };
  struct Cas {
    const char* nom;
    std::string contenu;
    std::string raison;
    std::optional<std::chrono::seconds> limite = std::nullopt;  // the service's own when none
    bool fils = false;  // its child's number is in "<nom>-pid"
  };
  const Cas cas[] = {
      {"sort-aussitot", "#!/bin/sh\nexit 1\n", "arrêté avec le code 1"},
      // As a build missing a library: the loader's line and code.
      {"bibliotheque-absente",
       "#!/bin/sh\necho 'kaldo-desktop: error while loading shared libraries: libwebkit2gtk-4.1.so.0' >&2\nexit 127\n",
       "arrêté avec le code 127 : kaldo-desktop: error while loading shared libraries: libwebkit2gtk-4.1.so.0"},
      {"mauvaise-version", programme_valide("0.5.0"), "version 0.5.0 au lieu de 0.6.0"},
      {"muet", "#!/bin/sh\nexit 0\n", "réponse vide"},
      {"bloque", "#!/bin/sh\nsleep 600 &\necho $! > '" + pid_fils.string() + "'\nwait\n", "sans réponse après 1 s",
       std::chrono::seconds(1)},
      {"pas-un-programme", "pas un programme\n", "lancement impossible (Exec format error)"},
      {"repond-et-laisse-un-fils-muet",
       "#!/bin/sh\necho 0.6.0\nsleep 600 &\n" + fils_note("repond-et-laisse-un-fils-muet"), "sortie coupée après 3 s",
       std::chrono::seconds(3), true},
      {"sort-et-laisse-un-fils-muet",
       "#!/bin/sh\nsleep 600 &\n" + fils_note("sort-et-laisse-un-fils-muet") + "exit 1\n", "sortie coupée après 3 s",
       std::chrono::seconds(3), true},
      {"repond-et-laisse-un-fils-bavard",
       "#!/bin/sh\necho 0.6.0\nyes >&2 &\n" + fils_note("repond-et-laisse-un-fils-bavard"), "sortie coupée après 3 s",
       std::chrono::seconds(3), true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    publier(c.nom, "0.6.0", c.contenu);
    TearDown();
    Application& app = demarrer(adresse(c.nom));
    // Those cut at their bound are given a short one; the others end by
    // themselves.
    if (c.limite) app.etat<ServiceMaj>()->limite_essai = *c.limite;
    size_t publiees = maj_prete_publiees().size();
    maj_fil_etape(app);
    EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour : paquet 0.6.0 refusé à l'essai (" + c.raison + ")"});
    EXPECT_FALSE(maj_prete_lire(app));
    EXPECT_FALSE(en_attente(app));
    EXPECT_EQ(maj_prete_publiees().size(), publiees);
    if (c.fils) {
      const auto pid = std::stoi(essai::lire_fichier(g_racine / (std::string(c.nom) + "-pid")));
      EXPECT_TRUE(essai::processus_fini(pid)) << pid;
    }
  }
  // The stuck package's own child went with it.
  const auto pid = std::stoi(essai::lire_fichier(pid_fils));
  EXPECT_TRUE(essai::processus_fini(pid)) << pid;
}

// What the package needs may go between the download and the install (a
// library removed): tried again first, it is not installed, neither by a
// restart nor at exit, and nothing was stopped for it.
TEST_F(Flux, PaquetRefuseALEssaiAvantLInstallation) {
  const fs::path present = g_racine / "bibliotheque-presente";
  publier("essai-installation", "0.6.0",
          "#!/bin/sh\n[ -e '" + present.string() + "' ] || exit 127\necho 0.6.0\n");
  const std::string ligne = "Mise à jour : installation impossible (paquet refusé à l'essai (arrêté avec le code 127))";
  for (bool relance : {true, false}) {
    SCOPED_TRACE(relance ? "Redémarrer" : "sortie");
    TearDown();
    std::ofstream(present) << "";
    Application& app = demarrer(adresse("essai-installation"));
    maj_verifier(app);
    ASSERT_EQ(maj_prete_lire(app), "0.6.0");
    fs::remove(present);
    lignes.clear();
    if (relance) {
      ASSERT_TRUE(maj_redemarrer(app).ok());
      fils.back().second();
      EXPECT_FALSE(sim->code_sortie());
      EXPECT_TRUE(sim->vue("barre")) << "la relance a fermé les vues";
      // Still ready for a later try.
      EXPECT_TRUE(en_attente(app));
      EXPECT_EQ(maj_prete_lire(app), "0.6.0");
    } else {
      sur_evenement_menu(app, "quitter");
      EXPECT_EQ(sim->code_sortie(), 0);
    }
    EXPECT_EQ(lignes_lues(), std::vector<std::string>{ligne});
    EXPECT_TRUE(installes.empty());
    EXPECT_TRUE(relances.empty());
  }
}

TEST_F(Flux, FluxInjoignableOuVerificateurIndisponible) {
  struct Cas {
    std::string flux;
    std::string cle;  // empty: key "a"
    std::string debut;
  } cas[] = {
      {"https://127.0.0.1:" + std::to_string(essai::port_ferme()) + "/downloads/latest.json", "",
       "Mise à jour : vérification impossible ("},
      {"http://127.0.0.1:1/downloads/latest.json", "",
       "Mise à jour : vérificateur indisponible (adresse du flux non https (http://127.0.0.1:1/downloads/latest.json))"},
      {adresse("rien"), "cGFzIHVuZSBjbMOp", "Mise à jour : vérificateur indisponible (clé publique illisible ("},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.flux);
    TearDown();
    Application& app = demarrer(c.flux);
    if (!c.cle.empty()) app.etat<ServiceMaj>()->options.cle_publique = c.cle;
    maj_fil_etape(app);
    auto l = lignes_lues();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].substr(0, c.debut.size()), c.debut) << l[0];
    EXPECT_FALSE(maj_prete_lire(app));
  }
}

TEST_F(Flux, RedemarrerSansMiseAJourPrete) {
  Application& app = demarrer(adresse("rien"));
  fils.clear();
  auto r = maj_redemarrer(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "aucune_maj");
  EXPECT_TRUE(fils.empty());
  // The command as the tab bar calls it.
  auto reponse = sim->appeler("barre", "maj_redemarrer");
  ASSERT_TRUE(reponse->repondue());
  EXPECT_FALSE(reponse->resolue);
  EXPECT_EQ(reponse->valeur, "aucune_maj");
  EXPECT_TRUE(fils.empty());
}

TEST_F(Flux, DeuxDemandesRapprocheesUneSeuleInstallation) {
  publier("deux-demandes", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("deux-demandes"));
  maj_verifier(app);
  ASSERT_EQ(maj_prete_lire(app), "0.6.0");
  fils.clear();

  auto premiere = sim->appeler("barre", "maj_redemarrer");
  auto seconde = sim->appeler("barre", "maj_redemarrer");
  ASSERT_TRUE(premiere->repondue() && seconde->repondue());
  EXPECT_TRUE(premiere->resolue && seconde->resolue);
  EXPECT_TRUE(premiere->valeur.is_null());
  ASSERT_EQ(fils.size(), 2u);
  EXPECT_EQ(fils[0].first, "");
  EXPECT_TRUE(installes.empty()) << "l'installation attend la fin de la réponse";

  // The first install is under way when the second thread runs.
  std::promise<void> entree, sortie;
  auto fin = sortie.get_future().share();
  installation = [&](const MajTelechargee&) -> Resultat<void> {
    entree.set_value();
    fin.wait();
    return {};
  };
  std::thread premier(fils[0].second);
  entree.get_future().wait();
  fils[1].second();
  sortie.set_value();
  premier.join();

  EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"});
  EXPECT_EQ(relances.size(), 1u);
  EXPECT_EQ(sim->code_sortie(), 0);
  EXPECT_FALSE(en_attente(app));
}

TEST_F(Flux, InstallationEchoueeGardeLaMiseAJourPourLaSortie) {
  publier("echec", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("echec"));
  maj_verifier(app);
  lignes.clear();
  installation = [](const MajTelechargee&) -> Resultat<void> { return erreur(std::string("Read-only file system")); };

  ASSERT_TRUE(maj_redemarrer(app).ok());
  fils.back().second();
  EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour : installation impossible (Read-only file system)"});
  EXPECT_TRUE(en_attente(app));
  EXPECT_EQ(maj_prete_lire(app), "0.6.0");
  EXPECT_NE(sim->code_sortie(), std::optional<int>(0));

  // At exit the install is tried once more, now successfully.
  installation = nullptr;
  maj_installer(app);
  EXPECT_EQ(installes, (std::vector<std::string>{"0.6.0", "0.6.0"}));
  EXPECT_EQ(sim->code_sortie(), 0);
  EXPECT_FALSE(en_attente(app));
  // Nothing waiting: nothing to do.
  maj_installer(app);
  EXPECT_EQ(installes.size(), 2u);
}

// Every way out of the program installs a waiting update; only the restart
// request starts the new program, and never hidden.
TEST_F(Flux, SeulUnRedemarrageDemandeRelanceLeProgramme) {
  publier("sorties", "0.6.0", programme_valide());
  struct Cas {
    const char* nom;
    std::function<void(Application&)> sortir;
    bool relance;
  };
  Cas cas[] = {
      {"Quitter KALDO (WhatsApp inactif)", [](Application& a) { sur_evenement_menu(a, "quitter"); }, false},
      {"fenêtre fermée (WhatsApp inactif)",
       [this](Application&) {
         auto f = sim->application()->fenetre("principale");
         ASSERT_TRUE(f);
         ASSERT_TRUE(f->fermer().ok());
         sim->executer_postes();
       },
       false},
      {"Redémarrer", [this](Application&) {
         auto r = sim->appeler("barre", "maj_redemarrer");
         ASSERT_TRUE(r->resolue);
         ASSERT_FALSE(fils.empty());
         fils.back().second();
       },
       true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    arguments_programme = {"--au-demarrage", "--profil", "Au-Demarrage", "--au-demarrage=1"};
    Application& app = demarrer(adresse("sorties"));
    maj_verifier(app);
    ASSERT_EQ(maj_prete_lire(app), "0.6.0");

    c.sortir(app);

    EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"});
    EXPECT_EQ(sim->code_sortie(), 0);
    if (c.relance) {
      EXPECT_EQ(relances, (std::vector<std::vector<std::string>>{{"--profil", "Au-Demarrage", "--au-demarrage=1"}}));
      // The old program writes nothing more once the new one may run.
      EXPECT_EQ(ecritures_suspendues_a_la_relance, std::vector<bool>{true});
    } else {
      EXPECT_TRUE(relances.empty()) << "le programme est revenu après la sortie";
    }
    TearDown();
  }
}

// How a restart whose new program gave no sign ends, by what became of
// that program (a real one, stopped with its whole group): the file written
// beside the program goes, the trial mark is cleared, the program goes on
// with one line. Only a new program that ran and failed here (ended before
// its sign, or silent for the whole of its wait) has its release taken away
// for good: the tab bar loses its button, the exit installs nothing, a later
// check passes that version over with one line. One that could not be
// started, or that ended because the program's place did not pass to it,
// leaves the update ready: a later restart tries it again, and so does the
// exit. A wait cut short by the exit (a log-out) refuses nothing and
// installs nothing over the program. A start that comes with its sign: the
// new program has taken the program's place, nothing is removed.
TEST_F(Flux, LIssueDuRedemarrageSuitCeQueDevientLeNouveauProgramme) {
  publier("relance-echec", "0.6.0", programme_valide());
  const fs::path dossier = essai::dossier_temporaire("kaldo-relance-issue");
  const fs::path pid_fils = dossier / "fils";
  const std::string muet = "sleep 600 & echo $! > '" + pid_fils.string() + "'; wait";
  enum class Issue { prete, refusee, reportee };
  struct Cas {
    const char* nom;
    fs::path programme;
    std::string script;
    std::string ligne;
    Issue issue;
    bool sortie_pendant_l_attente = false;
  };
  const Cas cas[] = {
      {"ne démarre pas", dossier / "absent", "exit 0",
       "Mise à jour : installation impossible (nouveau programme non lancé (No such file or directory))", Issue::prete},
      {"s'arrête avant son signe", "/bin/sh", "sleep 600 3>&- & echo $! > '" + pid_fils.string() + "'; exit 1",
       "Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))", Issue::refusee},
      {"s'arrête sans la place du programme", "/bin/sh",
       "sleep 600 3>&- & echo $! > '" + pid_fils.string() + "'; exit 75",
       "Mise à jour : installation impossible (nouveau programme arrêté, la place du programme ne lui est pas "
       "passée)",
       Issue::prete},
      {"muet toute son attente", "/bin/sh", muet,
       "Mise à jour : installation impossible (nouveau programme sans signe de vie après 1 s, arrêté)", Issue::refusee},
      {"sortie pendant l'attente", "/bin/sh", muet,
       "Mise à jour : installation reportée (fermeture pendant le démarrage du nouveau programme)", Issue::reportee,
       true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    TearDown();
    fs::remove(pid_fils);
    Application& app = demarrer(adresse("relance-echec"));
    auto service = app.etat<ServiceMaj>();
    // The silent one's own wait is short; the exit's bound too, so that it
    // cuts the wait short well before that bound of 30 s.
    service->attente_signe = c.sortie_pendant_l_attente ? DELAI_SIGNE_RELANCE : std::chrono::milliseconds(1000);
    service->limite_installation = std::chrono::milliseconds(2000);
    auto donnees = dossier_donnees_locales(app);
    ASSERT_TRUE(donnees);
    const auto suivi_chemin = *donnees / "mises-a-jour.json";
    maj_verifier(app);
    ASSERT_EQ(maj_prete_lire(app), "0.6.0");
    lignes.clear();
    std::promise<void> lance;
    std::string marque_au_lancement;
    std::optional<std::string> marque_une_fois_lance;
    relance = [&](std::chrono::milliseconds attente, const FinAttente& fin) {
      marque_au_lancement = essai::lire_fichier(suivi_chemin);
      lance.set_value();
      return programme_demarrer(c.programme, {"-c", c.script}, attente, &fin, {}, [&] {
        lance_noter();
        marque_une_fois_lance = essai::lire_fichier(suivi_chemin);
      });
    };

    ASSERT_TRUE(maj_redemarrer(app).ok());
    if (c.sortie_pendant_l_attente) {
      // The install thread waits for the sign while the exit comes on the
      // main thread.
      std::thread installation(fils.back().second);
      ASSERT_EQ(lance.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
      ASSERT_TRUE(app.quitter(0).ok());
      installation.join();
      EXPECT_EQ(sim->code_sortie(), 0);
    } else {
      fils.back().second();
      EXPECT_FALSE(sim->code_sortie());
    }
    EXPECT_THAT(marque_au_lancement, ::testing::HasSubstr(R"("essai": "0.6.0")"));
    EXPECT_THAT(marque_au_lancement, ::testing::HasSubstr(R"("essai_avant_lancement": true)"));
    // What a kill while it runs would leave: a release that started.
    if (c.programme != "/bin/sh") {
      EXPECT_FALSE(marque_une_fois_lance);
    } else {
      ASSERT_TRUE(marque_une_fois_lance);
      EXPECT_THAT(*marque_une_fois_lance, ::testing::HasSubstr(R"("essai": "0.6.0")"));
      EXPECT_THAT(*marque_une_fois_lance, ::testing::Not(::testing::HasSubstr("avant_lancement")));
    }
    EXPECT_EQ(lignes_lues(), std::vector<std::string>{c.ligne});
    EXPECT_EQ(a_cote, std::vector<bool>{true});
    EXPECT_EQ(nouveaux_retires, 1);
    EXPECT_FALSE(fichiers_ecritures_suspendues()) << "le programme resté ouvert n'écrit plus";
    if (fs::exists(pid_fils)) {
      const auto pid = std::stoi(essai::lire_fichier(pid_fils));
      EXPECT_TRUE(essai::processus_fini(pid)) << "le groupe du nouveau programme tourne encore";
    } else {
      EXPECT_EQ(c.issue, Issue::prete) << "le nouveau programme n'a pas démarré";
    }
    const auto suivi = essai::lire_fichier(suivi_chemin);
    EXPECT_THAT(suivi, ::testing::Not(::testing::HasSubstr("essai")));
    EXPECT_EQ(suivi.find(R"("0.6.0")") != std::string::npos, c.issue == Issue::refusee) << suivi;
    sim->executer_postes();
    const auto publiees = maj_prete_publiees();
    ASSERT_FALSE(publiees.empty());

    switch (c.issue) {
      case Issue::refusee: {
        EXPECT_FALSE(en_attente(app));
        EXPECT_FALSE(maj_prete_lire(app));
        EXPECT_TRUE(publiees.back().is_null()) << "le bouton de mise à jour reste";
        // The feed still offers it: not again.
        lignes.clear();
        maj_fil_etape(app);
        EXPECT_EQ(lignes_lues(),
                  std::vector<std::string>{"Mise à jour : version 0.6.0 ignorée, refusée sur cet ordinateur"});
        EXPECT_FALSE(maj_prete_lire(app));
        relance = nullptr;
        ASSERT_TRUE(app.quitter(0).ok());
        EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"}) << "la sortie l'a installée";
        break;
      }
      case Issue::prete: {
        EXPECT_TRUE(en_attente(app));
        EXPECT_EQ(maj_prete_lire(app), "0.6.0");
        EXPECT_EQ(publiees.back(), "0.6.0");
        // Tried again by the next request, which now starts it.
        relance = nullptr;
        ASSERT_TRUE(maj_redemarrer(app).ok());
        fils.back().second();
        EXPECT_EQ(relances.size(), 2u);
        EXPECT_EQ(a_cote, (std::vector<bool>{true, true}));
        break;
      }
      case Issue::reportee:
        EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"}) << "la sortie a installé le paquet sur le programme";
        break;
    }
    EXPECT_EQ(sim->code_sortie(), 0);
    relance = nullptr;
  }
  fs::remove_all(dossier);

  TearDown();
  Application& app = demarrer(adresse("relance-echec"));
  maj_verifier(app);
  ASSERT_TRUE(maj_redemarrer(app).ok());
  fils.back().second();
  EXPECT_EQ(sim->code_sortie(), 0);
  EXPECT_EQ(nouveaux_retires, 0);
}

// The trial mark is the restart's last step before the new program starts:
// the files still waiting land first (a kill while one of them lands leaves
// no mark, so the next start refuses nothing that never ran), then the
// writes are suspended, then the mark is written, and it is on disk when
// the new program starts.
TEST_F(Flux, LaMarqueDEssaiSEcritApresLesFichiersEnAttente) {
  publier("marque-ordre", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("marque-ordre"));
  maj_verifier(app);
  ASSERT_EQ(maj_prete_lire(app), "0.6.0");
  auto donnees = dossier_donnees_locales(app);
  ASSERT_TRUE(donnees);
  const auto suivi_chemin = *donnees / "mises-a-jour.json";
  const fs::path dossier = essai::dossier_temporaire("kaldo-marque-ordre");
  // The writer thread is held: the file handed over just before the
  // restart lands only when the restart lands the waiting files.
  auto bloque = std::make_shared<essai::EcrivainBloque>(dossier);
  std::optional<std::string> marque_pendant_l_ecriture;
  std::optional<bool> suspendues_pendant_l_ecriture;
  auto service = app.etat<ServiceMaj>();
  service->avant_relance = [&, avant = service->avant_relance](Application& a) -> Resultat<void> {
    auto r = avant ? avant(a) : Resultat<void>();
    (void)fichier_produire_differe(dossier / "registre.json", [&]() -> std::optional<std::string> {
      // The kill point: what the next start would find.
      marque_pendant_l_ecriture = fs::exists(suivi_chemin) ? essai::lire_fichier(suivi_chemin) : "";
      suspendues_pendant_l_ecriture = fichiers_ecritures_suspendues();
      bloque->liberer();
      return std::string("{\"ordres\":[]}");
    }, {});
    return r;
  };
  std::optional<std::string> marque_au_lancement;
  relance = [&](std::chrono::milliseconds, const FinAttente&) -> ResultatDemarrage {
    marque_au_lancement = essai::lire_fichier(suivi_chemin);
    return {};
  };

  ASSERT_TRUE(maj_redemarrer(app).ok());
  fils.back().second();
  EXPECT_EQ(sim->code_sortie(), 0);
  ASSERT_TRUE(marque_pendant_l_ecriture) << "le fichier en attente n'a pas été écrit avant le lancement";
  EXPECT_THAT(*marque_pendant_l_ecriture, ::testing::Not(::testing::HasSubstr("essai")));
  EXPECT_EQ(suspendues_pendant_l_ecriture, std::optional<bool>(false));
  EXPECT_EQ(essai::lire_fichier(dossier / "registre.json"), "{\"ordres\":[]}");
  ASSERT_TRUE(marque_au_lancement);
  EXPECT_THAT(*marque_au_lancement, ::testing::HasSubstr(R"("essai": "0.6.0")"));
  EXPECT_EQ(ecritures_suspendues_a_la_relance, std::vector<bool>{true});
  bloque.reset();
  fs::remove_all(dossier);
}

// A release refused at a restart stays refused at the next starts of the
// program on the same folders: not downloaded (one line), not offered, not
// installed at exit; a newer release on the feed is taken as usual.
TEST_F(Flux, UnRefusSurvitAuProgrammeSuivant) {
  publier("refus-garde", "0.6.0", programme_valide());
  publier("refus-plus-recent", "0.7.0", programme_valide("0.7.0"));
  {
    Application& app = demarrer(adresse("refus-garde"));
    maj_verifier(app);
    relance = [](std::chrono::milliseconds, const FinAttente&) {
      return ResultatDemarrage(
          echec_demarrage(EchecDemarrage::Cause::arrete, "nouveau programme arrêté avant d'être prêt (code 1)"));
    };
    ASSERT_TRUE(maj_redemarrer(app).ok());
    fils.back().second();
    ASSERT_FALSE(maj_prete_lire(app));
    relance = nullptr;
    ASSERT_TRUE(app.quitter(0).ok());
  }
  // Two more days on the same folders.
  for (int jour = 2; jour <= 3; ++jour) {
    SCOPED_TRACE("jour " + std::to_string(jour));
    sim.reset();
    Application& app = demarrer(adresse("refus-garde"), /*memes_dossiers=*/true);
    maj_fil_etape(app);
    EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour : version 0.6.0 ignorée, refusée sur cet ordinateur"});
    EXPECT_FALSE(maj_prete_lire(app));
    EXPECT_FALSE(en_attente(app));
    ASSERT_TRUE(app.quitter(0).ok());
    EXPECT_TRUE(installes.empty()) << "la sortie a installé la version refusée";
    EXPECT_EQ(sim->code_sortie(), 0);
  }
  sim.reset();
  Application& app = demarrer(adresse("refus-plus-recent"), /*memes_dossiers=*/true);
  maj_fil_etape(app);
  EXPECT_EQ(maj_prete_lire(app), "0.7.0");
}

// An old program killed while its restart waited leaves the release marked
// under trial: the next start that is not that release refuses it for good
// (its new program did not come up), one line; a start of that release (it
// came up, and was ended before it cleared the mark) forgets the mark. Killed
// before its new program started, it refuses nothing: one line, and the
// release is offered again. Either way a file left beside the program goes.
TEST_F(Flux, UnEssaiLaisseParUnAncienProgrammeTueEstJugeAuDemarrage) {
  publier("essai-laisse", "0.6.0", programme_valide());
  struct Cas {
    const char* nom;
    std::string laisse;   // what the killed program left
    std::string version;  // of the program that starts next
    bool refusee;
    std::string ligne;  // none when refused or come up
  };
  const std::string lance = R"({"refusees": [], "essai": "0.6.0"})";
  const std::string avant = R"({"refusees": [], "essai": "0.6.0", "essai_avant_lancement": true})";
  const Cas cas[] = {
      {"l'ancien programme redémarre", lance, "0.5.0", true, ""},
      {"le nouveau programme était venu", lance, "0.6.0", false, ""},
      {"tué avant le lancement", avant, "0.5.0", false,
       "Mise à jour : version 0.6.0 non installée, le programme s'est arrêté avant de la lancer"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    TearDown();
    version_courante = "0.5.0";
    {
      Application& app = demarrer(adresse("essai-laisse"));
      auto donnees = dossier_donnees_locales(app);
      ASSERT_TRUE(donnees);
      // What the killed program left.
      std::ofstream(*donnees / "mises-a-jour.json") << c.laisse;
    }
    sim.reset();
    version_courante = c.version;
    lignes_du_demarrage = true;
    Application& app = demarrer(adresse("essai-laisse"), /*memes_dossiers=*/true);
    lignes_du_demarrage = false;
    EXPECT_EQ(retires_au_demarrage, 1);
    auto donnees = dossier_donnees_locales(app);
    ASSERT_TRUE(donnees);
    const auto suivi = essai::lire_fichier(*donnees / "mises-a-jour.json");
    EXPECT_THAT(suivi, ::testing::Not(::testing::HasSubstr("essai")));
    const auto refus = std::string("Mise à jour : version 0.6.0 refusée, son redémarrage n'a pas abouti");
    if (c.refusee) {
      EXPECT_THAT(lignes_lues(), ::testing::Contains(refus));
      EXPECT_THAT(suivi, ::testing::HasSubstr(R"("0.6.0")"));
      lignes.clear();
      maj_fil_etape(app);
      EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour : version 0.6.0 ignorée, refusée sur cet ordinateur"});
      EXPECT_FALSE(maj_prete_lire(app));
    } else {
      EXPECT_THAT(lignes_lues(), ::testing::Not(::testing::Contains(refus)));
      EXPECT_THAT(suivi, ::testing::Not(::testing::HasSubstr(R"("0.6.0")")));
      if (!c.ligne.empty()) {
        EXPECT_THAT(lignes_lues(), ::testing::Contains(c.ligne));
        maj_fil_etape(app);
        EXPECT_EQ(maj_prete_lire(app), "0.6.0");
      }
    }
  }
  version_courante.reset();
}

// The exit installs while the files still waiting for the writer thread
// land, side by side: on a slow disk, one after the other would not fit
// before a forced end. Here the writer thread stays held on a file of its
// own until the install is over: the install does not wait behind it, and
// the waiting files reach the disk all the same, before the end.
TEST_F(Flux, LaSortieInstallePendantQueLesFichiersEnAttenteSEcrivent) {
  publier("sortie-fichiers", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("sortie-fichiers"));
  maj_verifier(app);
  const fs::path dossier = essai::dossier_temporaire("kaldo-sortie-fichiers");
  const std::string contenu(200'000, 'x');
  std::vector<fs::path> fichiers;
  for (int i = 0; i < 20; ++i) fichiers.push_back(dossier / ("f" + std::to_string(i) + ".json"));
  essai::EcrivainBloque bloque(dossier);
  std::vector<JetonEcriture> jetons;
  for (const auto& f : fichiers) jetons.push_back(fichier_ecrire_differe(f, contenu, {}));
  std::optional<bool> poses_pendant_l_installation;
  installation = [&](const MajTelechargee&) -> Resultat<void> {
    bool poses = true;
    // A bound for a hang only.
    for (const auto& j : jetons)
      poses = poses && fichier_differe_attendre(j, std::chrono::seconds(10)) == EtatJeton::pose;
    poses_pendant_l_installation = poses;
    bloque.liberer();
    return {};
  };
  sur_evenement_menu(app, "quitter");
  EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"});
  EXPECT_EQ(poses_pendant_l_installation, std::optional<bool>(true));
  for (const auto& f : fichiers) EXPECT_EQ(essai::lire_fichier(f), contenu);
  EXPECT_EQ(sim->code_sortie(), 0);
  fs::remove_all(dossier);
}

// An install that does not end within its bound is given up: the exit goes
// on and ends, what the install left half done is taken away, and the update
// waits for the next try.
TEST_F(Flux, UneInstallationSansFinEstAbandonneeALaSortie) {
  publier("inachevee", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("inachevee"));
  maj_verifier(app);
  lignes.clear();
  auto service = app.etat<ServiceMaj>();
  service->limite_installation = std::chrono::milliseconds(0);
  // (Its check is not what takes the time here.)
  service->essayer = [](const MajTelechargee&, std::chrono::milliseconds) { return Resultat<void>(); };
  std::atomic<int> abandons{0};
  service->abandonner = [&] { ++abandons; };
  std::promise<void> entree, liberation, sortie;
  auto liberee = liberation.get_future().share();
  installation = [&entree, &sortie, liberee](const MajTelechargee&) -> Resultat<void> {
    entree.set_value();
    liberee.wait();
    sortie.set_value();
    return {};
  };

  sur_evenement_menu(app, "quitter");
  EXPECT_EQ(sim->code_sortie(), 0);
  EXPECT_EQ(lignes_lues(), std::vector<std::string>{"Mise à jour : installation impossible (inachevée après 0 s)"});
  EXPECT_EQ(abandons.load(), 1);
  EXPECT_TRUE(en_attente(app));
  // The abandoned install was under way; it ends once let go.
  auto entree_vue = entree.get_future();
  EXPECT_EQ(entree_vue.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  liberation.set_value();
  EXPECT_EQ(sortie.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(installes, std::vector<std::string>{"0.6.0"});
  // Its thread gone, its stand-in installer may go.
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fil_present("installation") && std::chrono::steady_clock::now() < fin)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fil_present("installation"));
  installation = nullptr;
}

// While the writes are suspended for a restart (the new program starting), a
// setting changed in the window is refused at once with its usual message,
// and nothing of it lands: nothing waits silently, the window never freezes.
TEST_F(Flux, UnReglageChangePendantLeRedemarrageEstRefuseSansAttendre) {
  publier("reglage-relance", "0.6.0", programme_valide());
  Application& app = demarrer(adresse("reglage-relance"));
  maj_verifier(app);
  auto config = config_chemin(app);
  ASSERT_TRUE(config.ok());
  auto demarrage = demarrage_chemin(app);
  ASSERT_TRUE(demarrage);
  ASSERT_TRUE(shop_config_ecrire(app, "orla.kaldo.test").ok());
  lignes.clear();
  // Kept out here: a call that hangs must not hold the restart up with it.
  std::future<void> bascule;
  std::future<Resultat<void>> magasin;
  bool rendus = false;
  relance = [&](std::chrono::milliseconds, const FinAttente&) -> ResultatDemarrage {
    bascule = std::async(std::launch::async, [&] { sur_evenement_menu(app, "demarrage_auto"); });
    magasin = std::async(std::launch::async, [&] { return shop_config_ecrire(app, "autre.kaldo.test"); });
    // Bounds for a hang only: the answers come at once.
    rendus = bascule.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
             magasin.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return {};
  };

  ASSERT_TRUE(maj_redemarrer(app).ok());
  fils.back().second();
  EXPECT_TRUE(rendus);
  EXPECT_EQ(sim->code_sortie(), 0);
  auto r = magasin.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "Impossible d'écrire la configuration: " + std::string(ECRITURE_SUSPENDUE));
  EXPECT_THAT(lignes_lues(), ::testing::Contains("Démarrage avec l'ordinateur : choix non enregistré (" +
                                                  std::string(ECRITURE_SUSPENDUE) + ")"));
  EXPECT_EQ(essai::lire_fichier(*config), shop_config_serialiser("orla.kaldo.test"));
  EXPECT_FALSE(fs::exists(*demarrage));
}

}  // namespace
}  // namespace kaldo
