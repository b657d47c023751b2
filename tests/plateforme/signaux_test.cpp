// The signals that end a session: the first asks for the exit on the signal
// thread; once it has begun, SIGTERM and SIGHUP change nothing (a log-out
// sends both), a SIGINT ends the process at once, and an exit that hangs is
// forced after its bound, its pending files landed first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/signaux.h"
#include "support/ecrivain_bloque.h"
#include "support/fsync_crochet.h"

using namespace kaldo;

namespace {

// Each death test runs in a child process: the handlers never reach the test
// runner itself. alarm() bounds a child that would wait for nothing.
class SignauxFin : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // A folder of the test, made once, by the parent: the child inherits its
  // name.
  static std::filesystem::path dossier_partage() {
    if (!::getenv("KALDO_SIGNAUX_DOSSIER")) {
      char modele[] = "/tmp/kaldo-signaux-XXXXXX";
      if (!::mkdtemp(modele)) ADD_FAILURE() << "dossier du test non créé";
      ::setenv("KALDO_SIGNAUX_DOSSIER", modele, 1);
    }
    return ::getenv("KALDO_SIGNAUX_DOSSIER");
  }
  static void dossier_partage_effacer() {
    std::filesystem::remove_all(dossier_partage());
    ::unsetenv("KALDO_SIGNAUX_DOSSIER");
  }
};

TEST_F(SignauxFin, LePremierSignalDemandeLaSortieSurLeFilDesSignaux) {
  for (int s : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_nom(s));
    EXPECT_EXIT(
        {
          ::alarm(5);
          auto r = signaux_fin_surveiller([](int recu) { ::_exit(recu); }, std::chrono::seconds(5));
          if (!r.ok()) ::_exit(100);
          ::raise(s);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(s), "");
  }
}

// The signals that come once the exit has begun: at once after the first
// (the handler runs inside raise(), before the signal thread reads it), or
// while the exit runs. The exit itself ends with code 0.
struct Suivant {
  const char* nom;
  int premier;
  int suivant;
  bool pendant_la_sortie;
  bool fin_immediate;  // the later signal ends the process at once
};

TEST_F(SignauxFin, LesSignauxQuiSuiventLePremier) {
  const Suivant cas[] = {
      {"TERM et HUP aussitôt (fermeture de session)", SIGTERM, SIGHUP, false, false},
      {"HUP pendant la sortie demandée par TERM", SIGTERM, SIGHUP, true, false},
      {"TERM deux fois", SIGTERM, SIGTERM, false, false},
      {"TERM pendant la sortie demandée par HUP", SIGHUP, SIGTERM, true, false},
      {"INT deux fois (Ctrl+C encore)", SIGINT, SIGINT, false, true},
      {"INT pendant la sortie demandée par TERM", SIGTERM, SIGINT, true, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    static const Suivant* courant;
    // The exit of a case whose later signal comes at once ends only once
    // that signal is raised: otherwise the signal thread may finish the
    // exit between the two, and the later signal is never met.
    static std::atomic<bool> suivant_leve;
    courant = &c;
    suivant_leve = false;
    auto corps = [] {
      ::alarm(5);
      auto r = signaux_fin_surveiller(
          [](int) {
            if (courant->pendant_la_sortie) ::raise(courant->suivant);
            suivant_leve.wait(false);
            ::_exit(0);
          },
          std::chrono::seconds(5));
      if (!r.ok()) ::_exit(100);
      ::raise(courant->premier);
      if (!courant->pendant_la_sortie) ::raise(courant->suivant);
      suivant_leve = true;
      suivant_leve.notify_all();
      for (;;) ::pause();
    };
    if (c.fin_immediate) {
      EXPECT_EXIT(corps(), ::testing::KilledBySignal(SIGINT), "");
    } else {
      EXPECT_EXIT(corps(), ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST_F(SignauxFin, UneSortieBloqueeEstForceeApresAvoirEcritLesFichiersEnAttente) {
  const std::filesystem::path dossier = dossier_partage();
  EXPECT_EXIT(
      {
        ::alarm(5);
        // The writer thread is held until the forced end's line is written.
        static essai::EcrivainBloque bloque(dossier);
        diagnostic_observer([](std::string_view l) {
          if (l.rfind("KALDO : sortie forcée", 0) == 0) bloque.liberer();
        });
        fichier_ecrire_differe(dossier / "attente.json", "confié avant le signal", {});
        (void)signaux_fin_surveiller([](int) {}, std::chrono::milliseconds(20));
        ::raise(SIGHUP);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), "^KALDO : sortie forcée, la fermeture n'a pas abouti\n$");
  std::ifstream f(dossier / "attente.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "confié avant le signal");
  dossier_partage_effacer();
}

// What the forced end gives up is named in one line, whether it was handed
// to the writer thread or written directly with the atomic writer (the send
// history, the settings, bureau.json), and a write held on the disk by both
// at once is named once. A direct write's target keeps its content and
// nothing of it is left beside it.
TEST_F(SignauxFin, UneSortieForceeNommeChaqueEcritureAbandonnee) {
  const std::filesystem::path dossier = dossier_partage();
  const std::string directe = (dossier / "directe.json").string(), differee = (dossier / "differee.json").string(),
                    bloquee = (dossier / "absent" / "bloque.json").string();
  struct Cas {
    const char* nom;
    bool directe;           // written by a thread of its own, held in its fsync
    bool differee_disque;   // handed to the writer thread, held in its fsync
    bool differee_attente;  // handed to the writer thread while it is held elsewhere
    std::string ligne;
  };
  const Cas cas[] = {
      {"une écriture directe", true, false, false, "KALDO : écriture abandonnée à la fin (" + directe + ")\n"},
      {"une directe et une différée en attente", true, false, true,
       "KALDO : écritures abandonnées à la fin (" + bloquee + ", " + differee + ", " + directe + ")\n"},
      {"une directe et une différée sur le disque", true, true, false,
       "KALDO : écritures abandonnées à la fin (" + differee + ", " + directe + ")\n"},
      {"une différée sur le disque", false, true, false, "KALDO : écriture abandonnée à la fin (" + differee + ")\n"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    static const Cas* courant;
    static std::filesystem::path ici;
    courant = &c;
    ici = dossier;
    std::ofstream(directe) << "ancien";
    EXPECT_EXIT(
        {
          ::alarm(10);
          // Every fsync of a file of the folder stays under way for good.
          static std::mutex m;
          static std::condition_variable change;
          static int tenus = 0;
          essai::fsync_crochet_poser([prefixe = ici.string() + "/"](int fd) {
            if (!essai::chemin_du_descripteur(fd).starts_with(prefixe)) return 0;
            {
              std::lock_guard g(m);
              ++tenus;
              change.notify_all();
            }
            for (;;) ::pause();
          });
          std::optional<essai::EcrivainBloque> ecrivain;
          if (courant->differee_attente) ecrivain.emplace(ici);
          if (courant->differee_attente || courant->differee_disque)
            fichier_ecrire_differe(ici / "differee.json", "neuf", {});
          if (courant->directe)
            std::thread([] { (void)fichier_ecrire_atomique(ici / "directe.json", "neuf"); }).detach();
          {
            std::unique_lock l(m);
            change.wait(l, [] { return tenus == int(courant->directe) + int(courant->differee_disque); });
          }
          sortie_commencer(std::chrono::milliseconds(20));
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(1),
        ::testing::Eq("KALDO : sortie forcée, la fermeture n'a pas abouti\n" + c.ligne));
    std::ifstream f(directe);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "ancien");
    EXPECT_FALSE(std::filesystem::exists(differee));
    for (const auto& e : std::filesystem::directory_iterator(dossier))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  dossier_partage_effacer();
}

// The display is gone: the exit has begun without a signal; the signals that
// follow are those of an exit under way, and the bound holds.
TEST_F(SignauxFin, UneSortieCommenceeSansSignal) {
  EXPECT_EXIT(
      {
        ::alarm(5);
        (void)signaux_fin_surveiller([](int) { ::_exit(7); }, std::chrono::seconds(5));
        sortie_commencer(std::chrono::milliseconds(20));
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), "^KALDO : sortie forcée, la fermeture n'a pas abouti\n$");
  EXPECT_EXIT(
      {
        ::alarm(5);
        (void)signaux_fin_surveiller([](int) { ::_exit(7); }, std::chrono::seconds(5));
        sortie_commencer(std::chrono::seconds(5));
        ::raise(SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace

namespace {

// The steps of an exit bound themselves to be over before the forced end:
// whole before any exit began, cut to what is left once one has, nothing
// once that moment has passed.
TEST_F(SignauxFin, LesEtapesDUneSortieFinissentAvantLaFinForcee) {
  using std::chrono::milliseconds;
  EXPECT_EQ(sortie_borne(milliseconds(8000), milliseconds(1500)), milliseconds(8000));
  EXPECT_EXIT(
      {
        ::alarm(5);
        sortie_commencer(std::chrono::seconds(10));
        const auto entiere = sortie_borne(milliseconds(8000), milliseconds(1500));
        const auto coupee = sortie_borne(milliseconds(9000), milliseconds(1500));
        const auto passee = sortie_borne(milliseconds(5000), milliseconds(11000));
        ::_exit(entiere == milliseconds(8000) && coupee > milliseconds(8000) && coupee <= milliseconds(8500) &&
                        passee == milliseconds(0)
                    ? 0
                    : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
