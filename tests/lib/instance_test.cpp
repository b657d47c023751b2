// The running program's side of a later start, and what a start does with
// the answer it gets.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/instance.h"
#include "contexte/constantes.h"
#include "lib/lancement.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/mise_a_jour.h"
#include "support/utilisateur_temporaire.h"

using namespace kaldo;

namespace {

TEST(InstanceDemarrage, CeQueFaitUnDemarrageSelonLaReponse) {
  struct Cas {
    DemandeInstance demande;
    ReponseInstance reponse;
    bool finir;
    int code;
    const char* ligne;  // a part of it
  } cas[] = {
      {DemandeInstance::montrer, ReponseInstance::faite, true, 0, "sa fenêtre est montrée"},
      {DemandeInstance::cacher, ReponseInstance::faite, true, 0, "en arrière-plan"},
      // Hung, or someone else's: no second station all the same.
      {DemandeInstance::montrer, ReponseInstance::muette, true, 1, "sans réponse"},
      {DemandeInstance::cacher, ReponseInstance::etrangere, true, 1, "autre utilisateur"},
      // Ending, or between two holders: tried again.
      {DemandeInstance::montrer, ReponseInstance::en_fin, false, 0, ""},
      {DemandeInstance::montrer, ReponseInstance::absente, false, 0, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<int>(c.reponse));
    const auto s = demarrage_suite(c.demande, c.reponse);
    EXPECT_EQ(s.finir, c.finir);
    if (!c.finir) continue;
    EXPECT_EQ(s.code, c.code);
    EXPECT_NE(s.ligne.find(c.ligne), std::string::npos) << s.ligne;
    EXPECT_TRUE(s.ligne.starts_with("KALDO : ")) << s.ligne;
  }
}

// A start in a child of its own mount namespace, where the data folder is
// reached through a bind mount (another path, the same folder): its code,
// -1 when the mount could not be made.
int demarrer_par_un_montage(const std::filesystem::path& racine) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const auto montage = racine / "montage";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdir(montage.c_str(), 0700) != 0 ||
        ::mount((racine / "data").c_str(), montage.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(100);
    ::setenv("XDG_DATA_HOME", montage.c_str(), 1);
    const auto code = instance_occuper({}, nullptr);
    ::_exit(code ? *code : 99);
  }
  int statut = 0;
  if (pid < 0 || ::waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut)) return -2;
  return WEXITSTATUS(statut) == 100 ? -1 : WEXITSTATUS(statut);
}

// A start beside a running program of the same profile: it ends with code
// 0 once the running one has done its request; told that it is ending, it
// waits for its end and then starts, holding the place. The profile is its
// data folder: a start with another configuration folder, with the data
// folder reached through a link or a bind mount, or with another runtime
// folder or none, is a start of the same profile; so is one after the
// running program's runtime folder was emptied or its data folder deleted.
TEST(InstanceDemarrage, UnDemarrageRendLaMainOuAttendLaFinDuProgrammeEnCours) {
  UtilisateurTemporaire utilisateur("instance-occuper");
  const auto lieu = instance_lieu(*dossier_donnees_localiser(identifiant_application));
  const auto racine = utilisateur.racine;
  std::filesystem::create_directories(lieu.dossier);
  std::filesystem::create_directory_symlink(racine / "data", racine / "lien");
  std::filesystem::create_directory(racine / "run-2");
  std::filesystem::permissions(racine / "run-2", std::filesystem::perms::owner_all);
  struct Cas {
    const char* nom;
    std::vector<std::string> arguments;
    bool en_fin;
    DemandeInstance attendue;
    std::optional<int> code;  // none: this start goes on
    std::function<void()> dossiers = [] {};  // the start's, when not the running program's
    bool montage = false;  // the start reaches the data folder through a bind mount
  } cas[] = {
      {"montrée", {}, false, DemandeInstance::montrer, 0},
      {"avec l'ordinateur", {"--au-demarrage"}, false, DemandeInstance::cacher, 0},
      {"en train de finir", {}, true, DemandeInstance::montrer, std::nullopt},
      {"autre dossier de configuration", {}, false, DemandeInstance::montrer, 0,
       [&] { ::setenv("XDG_CONFIG_HOME", (racine / "config-2").c_str(), 1); }},
      {"données par un lien", {}, false, DemandeInstance::montrer, 0,
       [&] { ::setenv("XDG_DATA_HOME", (racine / "lien").c_str(), 1); }},
      {"sans dossier d'exécution", {}, false, DemandeInstance::montrer, 0, [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"autre dossier d'exécution", {}, false, DemandeInstance::montrer, 0,
       [&] { ::setenv("XDG_RUNTIME_DIR", (racine / "run-2").c_str(), 1); }},
      {"dossier d'exécution vidé", {}, false, DemandeInstance::montrer, 0,
       [&] {
         for (const auto& e : std::filesystem::directory_iterator(racine / "run")) std::filesystem::remove_all(e.path());
       }},
      {"dossier des données supprimé", {}, false, DemandeInstance::montrer, 0,
       [&] { std::filesystem::remove_all(lieu.dossier); }},
      {"données par un montage", {}, false, DemandeInstance::montrer, 0, [] {}, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (c.montage && ::geteuid() != 0) continue;
    ::setenv("XDG_CONFIG_HOME", (racine / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (racine / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (racine / "run").c_str(), 1);
    auto prise = Instance::prendre(lieu);
    ASSERT_TRUE(prise.ok() && *prise);
    std::unique_ptr<Instance> enCours = std::move(*prise);
    std::mutex m;
    std::condition_variable change;
    std::optional<DemandeInstance> recue;
    enCours->traiter([&](DemandeInstance d, RepondreInstance repondre) {
      repondre(!c.en_fin);
      std::lock_guard l(m);
      recue = d;
      change.notify_all();
    });
    c.dossiers();
    auto suite = std::async(std::launch::async, [&]() -> std::optional<int> {
      if (!c.montage) return instance_occuper(c.arguments, nullptr);
      const int code = demarrer_par_un_montage(racine);
      if (code == -1) ADD_FAILURE() << "montage non fait";
      return code;
    });
    {
      std::unique_lock l(m);
      ASSERT_TRUE(change.wait_for(l, std::chrono::seconds(30), [&] { return recue.has_value(); }));
      EXPECT_EQ(*recue, c.attendue);
    }
    // Its end, once it has said it is ending.
    enCours.reset();
    EXPECT_EQ(suite.get(), c.code);
    EXPECT_EQ(instance_processus() != nullptr, !c.code) << "place tenue par ce démarrage";
    // It holds the place when it goes on.
    auto apres = Instance::prendre(lieu);
    ASSERT_TRUE(apres.ok());
    EXPECT_EQ(*apres == nullptr, !c.code);
    instance_processus_regler(nullptr);
  }
}

// The user's profile, where no folder takes the socket: its program holds
// the place without one.
LieuInstance lieu_sans_prise() {
  ::unsetenv("XDG_RUNTIME_DIR");
  const auto lieu = instance_lieu(*dossier_donnees_localiser(identifiant_application));
  std::filesystem::create_directories(lieu.dossier);
  std::ofstream(lieu.dossier / "instance.canal") << "";
  return lieu;
}

// A place held by a program that takes no start (it could not listen): a
// start says so and ends, no second program, within its bound.
TEST(InstanceDemarrage, UnePlaceTenueSansPriseEstDiteEtRienNeDemarre) {
  UtilisateurTemporaire utilisateur("instance-sans-prise");
  const auto lieu = lieu_sans_prise();
  std::vector<std::string> lignes;
  std::mutex m;
  diagnostic_observer([&](std::string_view l) {
    std::lock_guard v(m);
    lignes.emplace_back(l);
  });
  auto tenue = Instance::prendre(lieu);
  ASSERT_TRUE(tenue.ok() && *tenue);
  ASSERT_TRUE((*tenue)->ecoutes().empty());
  EXPECT_EQ(instance_occuper({}, nullptr), std::optional<int>(1));
  diagnostic_observer(nullptr);
  EXPECT_EQ(instance_processus(), nullptr);
  EXPECT_EQ(lignes.back(), "KALDO : déjà ouvert mais sans prise qui réponde (cherchée dans " +
                               (lieu.dossier / "instance.canal").string() + "), aucun autre n'est démarré");
}

// A restart's new program (run in a child of its own: a restart's sign is
// the process's for good), its sign on a socket pair whose other end the
// child reads. Handed the lock alone (the old program had no socket), it
// takes the place over and goes on. Handed nothing while the place is held,
// it ends with the code that tells its old program so, one line, and gives
// no sign; handed nothing with the place free, it takes it.
TEST(InstanceDemarrage, UnProgrammeRedemarrePrendLaPlaceOuLeDitALAncien) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Cas {
    const char* nom;
    bool tenue;
    bool verrou_transmis;
    const char* sortie;  // what the child's last line says
  } cas[] = {
      {"verrou transmis sans prise", true, true, "place reprise"},
      {"rien de transmis, place tenue", true, false,
       "la place du programme ne passe pas au programme redémarré, celui d'avant reste ouvert"},
      {"rien de transmis, place libre", false, false, "place reprise"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EXIT(
        {
          UtilisateurTemporaire utilisateur("instance-relance");
          const auto lieu = lieu_sans_prise();
          std::unique_ptr<Instance> ancienne;
          if (c.tenue) {
            auto prise = Instance::prendre(lieu);
            if (!prise.ok() || !*prise || !(*prise)->ecoutes().empty()) std::exit(19);
            ancienne = std::move(*prise);
          }
          if (c.verrou_transmis)
            ::setenv(VARIABLE_INSTANCE_RELANCE, std::to_string(::dup(ancienne->verrou())).c_str(), 1);
          int prises[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM, 0, prises) != 0) std::exit(20);
          ::setenv("KALDO_SIGNE_RELANCE", std::to_string(prises[1]).c_str(), 1);
          relance_signe_prendre();
          const auto code = instance_occuper({}, nullptr);
          ancienne.reset();
          if (code) {
            char signe = 0;
            std::exit(*code == CODE_RELANCE_SANS_PLACE && ::recv(prises[0], &signe, 1, MSG_DONTWAIT) < 0 ? 0 : 21);
          }
          // It holds the place alone now.
          auto autre = Instance::prendre(lieu);
          if (!instance_processus() || !autre.ok() || *autre) std::exit(22);
          diagnostic("place reprise");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), c.sortie);
  }
}

// Started hidden (with the computer), the program gets a later start's
// request on the thread "instance": its main loop shows the window as the
// tray's "Ouvrir KALDO" does, or shows nothing, and only then is it
// answered; once an exit has begun it answers that it is ending.
TEST(InstanceDemarrage, LaDemandeSeFaitSurLaBoucleAvantSaReponse) {
  UtilisateurTemporaire utilisateur("instance");
  struct Cas {
    const char* nom;
    DemandeInstance demande;
    bool sortie;
    bool montree;
    bool faite;
  } cas[] = {
      {"montrer", DemandeInstance::montrer, false, true, true},
      {"cacher", DemandeInstance::cacher, false, false, true},
      {"montrer pendant la sortie", DemandeInstance::montrer, true, false, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    CoquilleSimulee s({"--au-demarrage"});
    ASSERT_EQ(lancer_sur(s), 0);
    auto app = s.application();
    if (c.sortie) (void)app->quitter(0);
    s.executer_postes();
    s.journal_vider();
    std::optional<bool> reponse;
    std::thread([&] {
      instance_demande_traiter(*app, c.demande, [&](bool faite) { reponse = faite; });
    }).join();
    if (!c.sortie) {
      EXPECT_FALSE(reponse) << "répondu avant que la boucle ne l'ait fait";
    }
    s.executer_postes();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(*reponse, c.faite);
    const bool montree = s.position("fenetre_montrer principale") >= 0;
    EXPECT_EQ(montree, c.montree) << ::testing::PrintToString(s.journal());
    if (c.montree) {
      EXPECT_LT(s.position("fenetre_restaurer principale"), s.position("fenetre_montrer principale"));
      EXPECT_LT(s.position("fenetre_montrer principale"), s.position("fenetre_focaliser principale"));
    }
  }
}

}  // namespace
