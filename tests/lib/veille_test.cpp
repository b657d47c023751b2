// Sleep prevention: the thread "anti-veille" and its inhibitor, against a
// stand-in logind on a private system bus, and with injected inhibitors, one
// of whose system does not answer until the test lets it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/veille.h"
#include "plateforme/diagnostic.h"
#include "support/logind_factice.h"
#include "support/logind_muet.h"

namespace kaldo {
namespace {

constexpr const char* EMPECHEE = "Veille : veille du système empêchée (WhatsApp actif)";
constexpr const char* PERMISE = "Veille : veille du système de nouveau permise";
constexpr const char* IMPOSSIBLE = "Veille : impossible d'empêcher la veille du système";

// Threads of this process named "anti-veille".
int fils_anti_veille() {
  int n = 0;
  for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string nom;
    std::getline(std::ifstream(t.path() / "comm"), nom);
    n += nom == "anti-veille";
  }
  return n;
}

// A thread that has answered may take a moment to be gone: bounded spin.
bool plus_de_fil() {
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (fils_anti_veille() > 0) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::yield();
  }
  return true;
}

class Veille : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier test's thread, let go in its tear-down, may still be ending.
    ASSERT_TRUE(plus_de_fil());
    auto a = sim.construire(ConstructionApplication{});
    ASSERT_TRUE(a.ok());
    app = *a;
    diagnostic_observer([this](std::string_view l) {
      std::lock_guard g(m);
      lignes.emplace_back(l);
      cv.notify_all();
    });
  }
  void TearDown() override {
    veille_empecher(*app, false);
    diagnostic_observer(nullptr);
    veille_prise_installer(nullptr);
  }
  std::vector<std::string> lignes_lire() {
    std::lock_guard g(m);
    return lignes;
  }
  // The answer comes on the thread "anti-veille": waits (bounded) until
  // `n` lines are there, and gives them.
  std::vector<std::string> lignes_attendre(size_t n) {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return lignes.size() >= n; });
    return lignes;
  }

  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lignes;
};

TEST_F(Veille, VerrouLogindTenuPuisRelache) {
  LogindFactice logind;
  ASSERT_TRUE(logind.pret());
  veille_empecher(*app, true);
  veille_empecher(*app, true);  // already on: nothing
  EXPECT_EQ(lignes_attendre(1), std::vector<std::string>{EMPECHEE});
  ASSERT_EQ(logind.appels().size(), 1u);
  EXPECT_EQ(logind.appels()[0], (std::vector<std::string>{"sleep", "KALDO", "WhatsApp actif", "block"}));
  EXPECT_TRUE(logind.tenu(0));
  EXPECT_EQ(fils_anti_veille(), 1);
  EXPECT_EQ(lignes_lire(), std::vector<std::string>{EMPECHEE});

  veille_empecher(*app, false);
  EXPECT_TRUE(logind.relache(0, 5000));
  EXPECT_TRUE(plus_de_fil());
  veille_empecher(*app, false);  // already off: nothing
  EXPECT_EQ(lignes_lire(), (std::vector<std::string>{EMPECHEE, PERMISE}));

  // A later "on" takes a new lock on a new thread.
  veille_empecher(*app, true);
  EXPECT_EQ(lignes_attendre(3).size(), 3u);
  ASSERT_EQ(logind.appels().size(), 2u);
  EXPECT_TRUE(logind.tenu(1));
  EXPECT_EQ(fils_anti_veille(), 1);
}

TEST_F(Veille, RefusOuPasDeBus) {
  {
    LogindFactice logind(/*refuser=*/true);
    ASSERT_TRUE(logind.pret());
    veille_empecher(*app, true);
    EXPECT_EQ(lignes_attendre(1).size(), 1u);
    EXPECT_EQ(logind.appels().size(), 1u);
    EXPECT_TRUE(plus_de_fil());
    // Still off: the next call tries again.
    veille_empecher(*app, true);
    EXPECT_EQ(lignes_attendre(2).size(), 2u);
    EXPECT_EQ(logind.appels().size(), 2u);
  }
  EXPECT_EQ(lignes_lire(), (std::vector<std::string>{IMPOSSIBLE, IMPOSSIBLE}));

  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kaldo-bus", 1);
  veille_empecher(*app, true);
  EXPECT_EQ(lignes_attendre(3).size(), 3u);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_TRUE(plus_de_fil());
  EXPECT_EQ(lignes_lire().back(), IMPOSSIBLE);
  veille_empecher(*app, false);  // was never on: no line
  EXPECT_EQ(lignes_lire().size(), 3u);
}

TEST_F(Veille, AppelsConcurrentsUnSeulFil) {
  std::atomic<int> prises{0};
  veille_prise_installer([&prises]() -> Resultat<std::unique_ptr<VerrouVeille>> {
    ++prises;
    return std::make_unique<VerrouVeille>(-1);
  });
  std::vector<std::thread> appelants;
  for (int i = 0; i < 4; ++i) appelants.emplace_back([this] { veille_empecher(*app, true); });
  for (auto& t : appelants) t.join();
  EXPECT_EQ(lignes_attendre(1), std::vector<std::string>{EMPECHEE});
  EXPECT_EQ(prises.load(), 1);
  EXPECT_EQ(fils_anti_veille(), 1);
}

// The system does not answer: no caller waits for it, and whatever was asked
// last while it was silent is what its answer serves.
TEST_F(Veille, SansReponseDuSystemeLaDerniereDemandeLEmporte) {
  struct Cas {
    const char* nom;
    std::vector<bool> demandes;  // while the take waits for its answer
    bool tenu;                   // the inhibitor kept once it comes
  } cas[] = {
      {"marche", {true}, true},
      {"marche puis arrêt", {true, false}, false},
      {"marche, arrêt, marche", {true, false, true}, true},
      {"marche, arrêt, marche, arrêt", {true, false, true, false}, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_TRUE(plus_de_fil()) << "the thread of an earlier take is still there";
    {
      std::lock_guard g(m);
      lignes.clear();
    }
    essai::LogindMuet logind;
    for (bool d : c.demandes) veille_empecher(*app, d);  // each returns at once
    logind.attendre_prise();
    EXPECT_EQ(logind.prises(), 1) << "one take at a time";
    EXPECT_EQ(fils_anti_veille(), 1);
    EXPECT_TRUE(lignes_lire().empty()) << "nothing is said before the answer";

    logind.repondre();
    if (c.tenu) {
      EXPECT_EQ(lignes_attendre(1), std::vector<std::string>{EMPECHEE});
      EXPECT_TRUE(logind.tenu(0));
      veille_empecher(*app, false);
      EXPECT_EQ(lignes_lire(), (std::vector<std::string>{EMPECHEE, PERMISE}));
    }
    // Let go at once, without a line when nothing was prevented.
    EXPECT_TRUE(plus_de_fil());
    EXPECT_FALSE(logind.tenu(0));
    EXPECT_EQ(lignes_lire().size(), c.tenu ? 2u : 0u);
    EXPECT_EQ(logind.prises(), 1);
  }
}

}  // namespace
}  // namespace kaldo
