// The signals that end a session: the first asks for the exit on the signal
// thread; once it has begun, SIGTERM and SIGHUP change nothing (a log-out
// sends both), a SIGINT ends the process at once, and an exit that hangs is
// forced after its bound, its pending files landed first.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/signaux.h"
#include "support/ecrivain_bloque.h"

using namespace kaldo;

namespace {

// Each death test runs in a child process: the handlers never reach the test
// runner itself. alarm() bounds a child that would wait for nothing.
class SignauxFin : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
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
    courant = &c;
    auto corps = [] {
      ::alarm(5);
      auto r = signaux_fin_surveiller(
          [](int) {
            if (courant->pendant_la_sortie) ::raise(courant->suivant);
            ::_exit(0);
          },
          std::chrono::seconds(5));
      if (!r.ok()) ::_exit(100);
      ::raise(courant->premier);
      if (!courant->pendant_la_sortie) ::raise(courant->suivant);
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
  // The folder is made once, by the parent: the child inherits its name.
  if (!::getenv("KALDO_SIGNAUX_DOSSIER")) {
    char modele[] = "/tmp/kaldo-signaux-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    ::setenv("KALDO_SIGNAUX_DOSSIER", modele, 1);
  }
  const std::filesystem::path dossier = ::getenv("KALDO_SIGNAUX_DOSSIER");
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
  std::filesystem::remove_all(dossier);
  ::unsetenv("KALDO_SIGNAUX_DOSSIER");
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
