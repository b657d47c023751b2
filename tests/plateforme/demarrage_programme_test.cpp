// The program started by a restart: what it inherits from this process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "plateforme/mise_a_jour.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

// What a program started by `programme_demarrer` holds: its descriptors (the
// shell's own directory handle aside) and its blocked signals.
TEST(ProgrammeDemarre, NHeriteQueLesDescripteursStandardEtAucunSignalBloque) {
  char modele[] = "/tmp/kaldo-demarrage-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  fs::path dossier = modele;
  fs::path tube = dossier / "tube";
  ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0);

  // What a process of ours may hold: a file and a socket opened without
  // close-on-exec, and a signal blocked on the calling thread.
  int fichier = ::open("/dev/null", O_RDONLY);
  int prises[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, prises), 0);
  sigset_t bloques, avant;
  sigemptyset(&bloques);
  sigaddset(&bloques, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &bloques, &avant), 0);

  int lecture = ::open(tube.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(lecture, 0);
  auto r = programme_demarrer("/bin/sh", {"-c",
                                          "exec > \"$1\"; for f in /proc/$$/fd/*; do "
                                          "[ -e \"$f\" ] && echo \"fd ${f##*/}\"; done; "
                                          "grep '^SigBlk' /proc/$$/status",
                                          "sh", tube.string()});
  ::pthread_sigmask(SIG_SETMASK, &avant, nullptr);
  ::close(fichier);
  ::close(prises[0]);
  ::close(prises[1]);
  ASSERT_TRUE(r.ok()) << r.erreur();

  // Read until the program closes its end (bounded by poll's delay).
  std::string lu;
  for (;;) {
    pollfd p{lecture, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0) << "le programme n'a rien écrit";
    char tampon[512];
    ssize_t n = ::read(lecture, tampon, sizeof tampon);
    if (n > 0) lu.append(tampon, static_cast<size_t>(n));
    else if (n == 0 && (p.revents & POLLHUP)) break;
  }
  ::close(lecture);
  fs::remove_all(dossier);

  std::set<std::string> descripteurs;
  std::string masque;
  std::istringstream lignes(lu);
  for (std::string l; std::getline(lignes, l);) {
    if (l.rfind("fd ", 0) == 0) descripteurs.insert(l.substr(3));
    if (l.rfind("SigBlk:", 0) == 0) masque = l.substr(l.find_first_not_of(" \t", 7));
  }
  EXPECT_EQ(descripteurs, (std::set<std::string>{"0", "1", "2"})) << lu;
  EXPECT_EQ(masque, "0000000000000000") << lu;
}

}  // namespace
