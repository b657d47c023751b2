// The processes below this one, read from /proc.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "plateforme/processus.h"

using namespace kaldo;

namespace {

bool attendre_que(const std::function<bool()>& f) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

char etat_de(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto ferme = s.rfind(')');
  return ferme == std::string::npos || ferme + 2 >= s.size() ? '?' : s[ferme + 2];
}

// A child that leads a process group of its own, names itself and starts a
// grandchild, then both wait; the child writes the grandchild's pid once
// both bear their names. The names
// hold what /proc/<pid>/stat makes hard to read: a space and a ')'.
struct Famille {
  pid_t enfant = -1;
  pid_t petit = -1;
  Famille() {
    int tube[2];
    if (::pipe(tube) != 0) return;
    enfant = ::fork();
    if (enfant == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_NAME, "kaldo (fils) 1");
      pid_t p = ::fork();
      if (p == 0) {
        ::prctl(PR_SET_NAME, "kaldo petit");
        ::close(tube[1]);
        for (;;) ::pause();
      }
      // The grandchild is not reaped: once ended it stays a zombie.
      (void)!::write(tube[1], &p, sizeof p);
      for (;;) ::pause();
    }
    ::close(tube[1]);
    if (::read(tube[0], &petit, sizeof petit) != sizeof petit) petit = -1;
    ::close(tube[0]);
  }
  ~Famille() {
    if (enfant > 0) {
      ::kill(enfant, SIGKILL);
      ::waitpid(enfant, nullptr, 0);
    }
    if (petit > 0) ::kill(petit, SIGKILL);
  }
};

bool contient(const std::vector<ProcessusDessous>& l, pid_t pid) {
  return std::ranges::any_of(l, [&](const auto& p) { return p.pid == pid; });
}

TEST(ProcessusDessous, EnfantsEtPetitsEnfantsAvecLeurNomLesFinisOublies) {
  Famille f;
  ASSERT_GT(f.enfant, 0);
  ASSERT_GT(f.petit, 0);
  // The grandchild's name may not be set yet when its pid arrives.
  ASSERT_TRUE(attendre_que([&] {
    auto l = processus_dessous(::getpid());
    return std::ranges::count(l, ProcessusDessous{f.enfant, "kaldo (fils) 1"}) == 1 &&
           std::ranges::count(l, ProcessusDessous{f.petit, "kaldo petit"}) == 1;
  }));
  // Below the child: only the grandchild; below the grandchild: nothing.
  EXPECT_EQ(processus_dessous(f.enfant), (std::vector<ProcessusDessous>{{f.petit, "kaldo petit"}}));
  EXPECT_TRUE(processus_dessous(f.petit).empty());

  // Ended but not reaped: still in /proc, no longer listed.
  ::kill(f.petit, SIGKILL);
  ASSERT_TRUE(attendre_que([&] { return etat_de(f.petit) == 'Z'; }));
  auto l = processus_dessous(::getpid());
  EXPECT_FALSE(contient(l, f.petit));
  EXPECT_TRUE(contient(l, f.enfant));
}

// A process group runs while one of its members has not ended; its ended
// members not yet reaped hold nothing and do not count, although the system
// still finds the group.
TEST(ProcessusDessous, UnGroupeVitTantQuUnDeSesMembresNEstPasFini) {
  Famille f;
  ASSERT_GT(f.enfant, 0);
  ASSERT_GT(f.petit, 0);
  ASSERT_EQ(::getpgid(f.petit), f.enfant);
  EXPECT_TRUE(groupe_en_vie(f.enfant));
  ::kill(f.petit, SIGKILL);
  ASSERT_TRUE(attendre_que([&] { return etat_de(f.petit) == 'Z'; }));
  EXPECT_TRUE(groupe_en_vie(f.enfant)) << "le fils tourne encore";
  ::kill(f.enfant, SIGKILL);
  ASSERT_TRUE(attendre_que([&] { return etat_de(f.enfant) == 'Z'; }));
  EXPECT_EQ(::kill(-f.enfant, 0), 0);
  EXPECT_FALSE(groupe_en_vie(f.enfant));
}

// A table of processes whose entries fail as the system's do while they
// are read: a process that ends between the open and the read fails the
// read (here: its "stat" is a folder, whose read fails too), one that ends
// before the open has no entry left but its number in the listing, one
// caught mid-write gives a short text. Each of them has ended: the reader
// leaves it out and goes on.
TEST(ProcessusDessous, UnProcessusQuiFinitPendantSaLectureEstFini) {
  char modele[] = "/tmp/kaldo-processus-XXXXXX";
  ASSERT_TRUE(::mkdtemp(modele));
  const std::filesystem::path table = modele;
  auto entree = [&](const std::string& pid, const std::string& stat) {
    std::filesystem::create_directories(table / pid);
    std::ofstream(table / pid / "stat") << stat;
  };
  entree("10", "10 (racine) S 1 10 10 0");
  entree("11", "11 (fils (a) b) S 10 20 20 0");
  // Ended while read.
  std::filesystem::create_directories(table / "12" / "stat");
  entree("13", "13 (petit) S 11 20 20 0");
  // Gone before the read: its folder without its entry.
  std::filesystem::create_directories(table / "14");
  entree("15", "15 (coupe) S 1");
  entree("16", "16 (zombie) Z 10 30 30 0");
  entree("17", "17 (sous fini) S 12 20 20 0");
  entree("self", "1 (x) S 0 0");

  std::vector<ProcessusDessous> l;
  ASSERT_NO_THROW(l = processus_dessous(10, table));
  std::ranges::sort(l, {}, &ProcessusDessous::pid);
  EXPECT_EQ(l, (std::vector<ProcessusDessous>{{11, "fils (a) b"}, {13, "petit"}}));
  EXPECT_TRUE(groupe_en_vie(20, table));
  bool vivant = true;
  ASSERT_NO_THROW(vivant = groupe_en_vie(30, table));
  EXPECT_FALSE(vivant) << "un zombie compté";
  std::error_code e;
  std::filesystem::remove_all(table, e);
}

}  // namespace
