// The program started by a restart: what it inherits from this process, and
// its sign.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "plateforme/dossiers.h"
#include "plateforme/mise_a_jour.h"
#include "support/processus_fini.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

// What a program started by `programme_demarrer` holds: its descriptors (the
// shell's own directory handle aside) and its blocked signals, read with the
// shell's builtins only (while it starts a command, the shell blocks every
// signal for a moment).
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
                                          "while read -r l; do case $l in SigBlk*) echo \"$l\";; esac; done "
                                          "< /proc/$$/status; echo \"signe $KALDO_SIGNE_RELANCE\"; "
                                          "printf 1 >&3",
                                          "sh", tube.string()});
  ::pthread_sigmask(SIG_SETMASK, &avant, nullptr);
  ::close(fichier);
  ::close(prises[0]);
  ::close(prises[1]);
  ASSERT_TRUE(r.ok()) << r.erreur().texte;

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
  std::string masque, signe;
  std::istringstream lignes(lu);
  for (std::string l; std::getline(lignes, l);) {
    if (l.rfind("fd ", 0) == 0) descripteurs.insert(l.substr(3));
    if (l.rfind("SigBlk:", 0) == 0) masque = l.substr(l.find_first_not_of(" \t", 7));
    if (l.rfind("signe ", 0) == 0) signe = l.substr(6);
  }
  // The standard three, and the sign's end, named in the environment.
  EXPECT_EQ(descripteurs, (std::set<std::string>{"0", "1", "2", "3"})) << lu;
  EXPECT_EQ(signe, "3") << lu;
  EXPECT_EQ(masque, "0000000000000000") << lu;
}

// A new program that gives no sign: it could not be started, ended (with
// the code that says the place did not pass to it, or another), let its
// sign go, or stays silent past
// the wait, or past its end brought forward by an exit. The start fails and says which (only the last one may
// merely have been slow), and nothing of its process group is left (a child
// it started included).
TEST(ProgrammeDemarre, SansSigneIlEstArreteAvecToutSonGroupe) {
  char modele[] = "/tmp/kaldo-sans-signe-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const fs::path pid_fils = fs::path(modele) / "fils";
  // The child's number lands whole or not at all: a group stopped while the
  // shell writes it must not leave half a number. The sign is let go only
  // once the child runs (which holds none of it), so that its case always
  // checks the child.
  const std::string fils = "sleep 600 3>&- & echo $! > '" + pid_fils.string() + ".tmp' && mv '" + pid_fils.string() +
                           ".tmp' '" + pid_fils.string() + "'; ";
  using Cause = EchecDemarrage::Cause;
  struct Cas {
    const char* nom;
    std::string script;
    std::chrono::seconds attente;  // the silent one's is short; the others end by themselves
    std::string erreur;
    Cause cause;
    bool avancee = false;  // its end brought forward (at once)
    fs::path programme = "/bin/sh";
  };
  const Cas cas[] = {
      {"introuvable", "exit 0", std::chrono::seconds(60), "nouveau programme non lancé (No such file or directory)",
       Cause::non_lance, false, fs::path(modele) / "absent"},
      {"fin aussitôt", "exit 1", std::chrono::seconds(60), "nouveau programme arrêté avant d'être prêt (code 1)",
       Cause::arrete},
      // A restart's new program that did not get the place: its own code.
      {"sans la place", fils + "exit 75", std::chrono::seconds(60),
       "nouveau programme arrêté, la place du programme ne lui est pas passée", Cause::sans_place},
      {"signe lâché", fils + "exec 3>&-; wait", std::chrono::seconds(60),
       "nouveau programme arrêté avant d'être prêt (signal 9)", Cause::arrete},
      {"muet", fils + "wait", std::chrono::seconds(1),
       "nouveau programme sans signe de vie après 1 s, arrêté", Cause::muet},
      {"muet, fin avancée par une sortie", fils + "wait",
       std::chrono::seconds(600), "nouveau programme sans signe de vie à la fermeture, arrêté", Cause::coupe, true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove(pid_fils);
    fs::remove(pid_fils.string() + ".tmp");
    FinAttente fin;
    if (c.avancee) fin.avancer(std::chrono::steady_clock::now());
    int lances = 0;
    auto r = programme_demarrer(c.programme, {"-c", c.script}, c.attente, &fin, {}, [&] { ++lances; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erreur().texte, c.erreur);
    EXPECT_EQ(r.erreur().cause, c.cause);
    EXPECT_EQ(lances, c.cause == Cause::non_lance ? 0 : 1) << "lancement annoncé à tort";
    if ((c.cause == Cause::arrete || c.cause == Cause::sans_place) && c.script.starts_with(fils)) {
      EXPECT_TRUE(fs::exists(pid_fils));
    }
    if (fs::exists(pid_fils)) {
      std::ifstream f(pid_fils);
      pid_t pid = 0;
      f >> pid;
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(kaldo::essai::processus_fini(pid)) << "le fils du nouveau programme tourne encore";
    }
  }
  fs::remove_all(modele);
}

// The new program's side: the sign's descriptor is taken out of the
// environment and kept from what it starts; the sign is written once.
TEST(ProgrammeDemarre, LeSigneSePrendAuDebutEtSeDonneUneFois) {
  int prises[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, prises), 0);
  ::setenv("KALDO_SIGNE_RELANCE", std::to_string(prises[1]).c_str(), 1);
  relance_signe_prendre();
  EXPECT_EQ(::getenv("KALDO_SIGNE_RELANCE"), nullptr);
  EXPECT_TRUE(::fcntl(prises[1], F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(relance_signaler().ok());
  EXPECT_TRUE(relance_signaler().ok());
  char lu[4];
  EXPECT_EQ(::read(prises[0], lu, sizeof lu), 1);
  // Its end closed after the sign: nothing more comes.
  EXPECT_EQ(::read(prises[0], lu, sizeof lu), 0);
  ::close(prises[0]);

  // Not a socket of a restart: left alone.
  int fichier = ::open("/dev/null", O_RDONLY);
  ::setenv("KALDO_SIGNE_RELANCE", std::to_string(fichier).c_str(), 1);
  relance_signe_prendre();
  EXPECT_TRUE(relance_signaler().ok());
  EXPECT_FALSE(::fcntl(fichier, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(::close(fichier), 0);
}

// A new program started beside the program's file takes its place itself
// (the file renamed over it) before its sign, and answers that path as its
// own; one whose file cannot take the place gives no sign and lets it go.
TEST(ProgrammeDemarre, LeNouveauProgrammePrendSaPlaceAvantSonSigne) {
  char nom_processus[16] = {};
  ::prctl(PR_GET_NAME, nom_processus, 0, 0, 0);
  const std::string nom = nom_processus;
  char modele[] = "/tmp/kaldo-place-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const fs::path place = fs::path(modele) / "kaldo-desktop";
  std::ofstream(place) << "ancien";
  std::ofstream(nouveau_chemin(place)) << "nouveau";
  auto lire = [](const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  struct Cas {
    const char* nom;
    bool fichier_a_cote;
  };
  const Cas cas[] = {{"fichier à côté présent", true}, {"fichier à côté disparu", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (!c.fichier_a_cote) fs::remove(nouveau_chemin(place));
    int prises[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, prises), 0);
    ::setenv("KALDO_SIGNE_RELANCE", std::to_string(prises[1]).c_str(), 1);
    ::setenv("KALDO_PLACE_RELANCE", place.c_str(), 1);
    relance_signe_prendre();
    EXPECT_EQ(::getenv("KALDO_PLACE_RELANCE"), nullptr);
    EXPECT_TRUE(programme_relance());
    auto courant = executable_courant();
    ASSERT_TRUE(courant.ok());
    EXPECT_EQ(*courant, place);
    // Named as the program, not as the file it runs from.
    EXPECT_EQ(lire("/proc/self/comm"), "kaldo-desktop\n");
    auto r = relance_signaler();
    char lu[4];
    if (c.fichier_a_cote) {
      ASSERT_TRUE(r.ok()) << r.erreur();
      EXPECT_EQ(lire(place), "nouveau");
      EXPECT_FALSE(fs::exists(nouveau_chemin(place)));
      EXPECT_EQ(::read(prises[0], lu, sizeof lu), 1);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erreur(), "programme non mis en place (No such file or directory)");
      EXPECT_EQ(lire(place), "nouveau");
    }
    // Its end closed: nothing (more) comes.
    EXPECT_EQ(::read(prises[0], lu, sizeof lu), 0);
    ::close(prises[0]);
  }
  // The other tests of this process see its own file and name again.
  executable_place_regler(fs::read_symlink("/proc/self/exe"));
  ::prctl(PR_SET_NAME, nom.c_str(), 0, 0, 0);
  fs::remove_all(modele);
}

// Started from the file beside the program, the new program is named after
// the program (its argv[0]), as a start from the launcher names it.
TEST(ProgrammeDemarre, LeNouveauProgrammePorteLeNomDuProgramme) {
  char modele[] = "/tmp/kaldo-nom-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const fs::path rapport = fs::path(modele) / "nom";
  const fs::path place = fs::path(modele) / "kaldo-desktop";
  auto r = programme_demarrer("/bin/sh",
                              {"-c", "tr '\\0' '\\n' < /proc/$$/cmdline | head -n 1 > '" + rapport.string() +
                                         "'; printf 1 >&3"},
                              DELAI_SIGNE_RELANCE, nullptr, place);
  ASSERT_TRUE(r.ok()) << r.erreur().texte;
  std::ifstream f(rapport);
  std::string nom;
  std::getline(f, nom);
  EXPECT_EQ(nom, place.string());
  fs::remove_all(modele);
}

}  // namespace
