// The signals that end a session: the first asks for the exit on the signal
// thread; a second one, or an exit that hangs, ends the process anyway.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "plateforme/signaux.h"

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

TEST_F(SignauxFin, UnSecondSignalOuUneSortieBloqueeFinissentLeProcessus) {
  // The exit hangs and the session sends the signal again.
  EXPECT_EXIT(
      {
        ::alarm(5);
        (void)signaux_fin_surveiller(
            [](int) {
              ::raise(SIGTERM);
              for (;;) ::pause();
            },
            std::chrono::seconds(5));
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // The exit hangs and nobody insists: the bound ends it.
  EXPECT_EXIT(
      {
        ::alarm(5);
        (void)signaux_fin_surveiller([](int) {}, std::chrono::milliseconds(20));
        ::raise(SIGHUP);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), "^KALDO : sortie forcée, la fermeture n'a pas abouti\n$");
}

}  // namespace
