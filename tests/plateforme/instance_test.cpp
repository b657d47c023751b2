// The place of the one program of a profile: its lock, its requests, and
// its hand-over to a restart's new program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "plateforme/instance.h"
#include "plateforme/mise_a_jour.h"

using namespace kaldo;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// A profile of its own: its two folders in a fresh temporary folder.
struct Profil {
  fs::path racine;
  LieuInstance lieu;
  Profil() {
    char modele[] = "/tmp/kaldo-instance-XXXXXX";
    if (!::mkdtemp(modele)) ADD_FAILURE() << "dossier temporaire non créé";
    racine = modele;
    lieu = instance_lieu(racine / "config", racine / "donnees");
  }
  ~Profil() {
    std::error_code e;
    fs::remove_all(racine, e);
  }
  std::unique_ptr<Instance> prendre() const {
    auto r = Instance::prendre(lieu);
    EXPECT_TRUE(r.ok()) << r.erreur();
    return r.ok() ? std::move(*r) : nullptr;
  }
};

constexpr milliseconds REPONSE{10000};

TEST(Instance, UnSeulDetenteurALaFoisEtLePlaceRevientQuandIlLaLache) {
  Profil p;
  auto premier = p.prendre();
  ASSERT_TRUE(premier);
  EXPECT_EQ(fs::status(p.lieu.dossier).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(p.lieu.verrou).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(p.prendre()) << "deux détenteurs à la fois";
  // Another profile is another place.
  Profil autre;
  EXPECT_NE(autre.lieu.prise, p.lieu.prise);
  EXPECT_TRUE(autre.prendre());
  premier.reset();
  EXPECT_TRUE(p.prendre()) << "la place n'est pas revenue";
  // Nobody holds it: nobody answers.
  EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, REPONSE), ReponseInstance::absente);
}

// What a later start learns, from what the running program's handler does
// with the request.
TEST(Instance, LaReponseDitCeQueLeProgrammeEnCoursAFait) {
  struct Cas {
    const char* nom;
    DemandeInstance demande;
    std::function<void(RepondreInstance&)> traitement;
    milliseconds limite;
    ReponseInstance attendue;
  } cas[] = {
      {"montrée", DemandeInstance::montrer, [](RepondreInstance& r) { r(true); }, REPONSE, ReponseInstance::faite},
      {"rien à montrer", DemandeInstance::cacher, [](RepondreInstance& r) { r(true); }, REPONSE, ReponseInstance::faite},
      {"en train de finir", DemandeInstance::montrer, [](RepondreInstance& r) { r(false); }, REPONSE,
       ReponseInstance::en_fin},
      {"lâchée sans réponse", DemandeInstance::montrer, [](RepondreInstance& r) { r = nullptr; }, REPONSE,
       ReponseInstance::absente},
      // Kept, never answered: a hung main loop.
      {"sans réponse", DemandeInstance::montrer, [](RepondreInstance&) {}, milliseconds(200),
       ReponseInstance::muette},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Profil p;
    auto instance = p.prendre();
    ASSERT_TRUE(instance);
    std::mutex m;
    std::vector<DemandeInstance> recues;
    std::vector<RepondreInstance> gardees;
    instance->traiter([&](DemandeInstance d, RepondreInstance repondre) {
      std::lock_guard l(m);
      recues.push_back(d);
      c.traitement(repondre);
      if (repondre) gardees.push_back(std::move(repondre));
    });
    EXPECT_EQ(instance_demander(p.lieu, c.demande, c.limite), c.attendue);
    std::lock_guard l(m);
    EXPECT_EQ(recues, std::vector<DemandeInstance>{c.demande});
  }
}

// Requests taken before anyone handles them wait for the handler.
TEST(Instance, UneDemandeAvantLeTraitementLAttend) {
  Profil p;
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  auto reponse = std::async(std::launch::async, [&] { return instance_demander(p.lieu, DemandeInstance::montrer, REPONSE); });
  // Whether the request came before or after this, it is handled once.
  std::atomic<int> traitees{0};
  instance->traiter([&](DemandeInstance, RepondreInstance r) {
    ++traitees;
    r(true);
  });
  EXPECT_EQ(reponse.get(), ReponseInstance::faite);
  EXPECT_EQ(traitees.load(), 1);
}

// Suspended (a restart's new program takes the requests), it takes none;
// taken again, the waiting one is answered.
TEST(Instance, SuspendueElleNePrendAucuneDemande) {
  Profil p;
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  instance->traiter([](DemandeInstance, RepondreInstance r) { r(true); });
  instance->suspendre(true);
  EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, milliseconds(300)), ReponseInstance::muette);
  auto reponse = std::async(std::launch::async, [&] { return instance_demander(p.lieu, DemandeInstance::cacher, REPONSE); });
  instance->suspendre(false);
  EXPECT_EQ(reponse.get(), ReponseInstance::faite);
}

// A process of another user: its request gets no answer, and a start finds
// out when the one listening is such a process. Needs root to be another
// user.
TEST(Instance, UnPairDUnAutreUtilisateurEstRefuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour devenir un autre utilisateur";
  Profil p;
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  std::atomic<int> traitees{0};
  instance->traiter([&](DemandeInstance, RepondreInstance r) {
    ++traitees;
    r(true);
  });
  // The child, as "nobody", sends a request and reads what comes back: its
  // exit code 0 when the connection closes without an answer.
  auto en_autre = [](auto corps) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
      ::_exit(corps());
    }
    return pid;
  };
  auto adresse = [](const LieuInstance& lieu) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, lieu.prise.data(), lieu.prise.size());
    return std::pair{a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + lieu.prise.size())};
  };
  pid_t fils = en_autre([&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto [a, n] = adresse(p.lieu);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), n) != 0) return 101;
    // Closed unanswered: maybe before the request is sent, or reset with
    // the request left unread.
    if (::send(s, "montrer\n", 8, MSG_NOSIGNAL) != 8) return 0;
    char lu[8];
    return ::read(s, lu, sizeof lu) <= 0 ? 0 : 103;
  });
  ASSERT_GT(fils, 0);
  int statut = 0;
  ASSERT_EQ(::waitpid(fils, &statut, 0), fils);
  ASSERT_TRUE(WIFEXITED(statut));
  EXPECT_EQ(WEXITSTATUS(statut), 0);
  EXPECT_EQ(traitees.load(), 0);

  // Another user listening on another profile's name, until the parent
  // has asked (its ready pipe closes if it dies first).
  Profil q;
  int pret[2], fini[2];
  ASSERT_EQ(::pipe(pret), 0);
  ASSERT_EQ(::pipe(fini), 0);
  fils = en_autre([&] {
    ::close(pret[0]);
    ::close(fini[1]);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto [a, n] = adresse(q.lieu);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(s, 4) != 0) return 101;
    (void)::write(pret[1], "1", 1);
    char c;
    (void)::read(fini[0], &c, 1);
    return 0;
  });
  ASSERT_GT(fils, 0);
  ::close(pret[1]);
  ::close(fini[0]);
  char c;
  const bool ecoute = ::read(pret[0], &c, 1) == 1;
  if (ecoute) {
    EXPECT_EQ(instance_demander(q.lieu, DemandeInstance::montrer, REPONSE), ReponseInstance::etrangere);
  }
  ::close(fini[1]);
  ::close(pret[0]);
  ASSERT_EQ(::waitpid(fils, &statut, 0), fils);
  EXPECT_TRUE(ecoute) << "l'autre utilisateur n'écoute pas (statut " << statut << ")";
}

// What a restart hands over is taken only once checked: the profile's own
// lock file, locked through that open file, and its socket, listening.
TEST(Instance, LaRepriseNePrendQueLesDescripteursDeLaPlace) {
  Profil p;
  auto tenue = p.prendre();
  ASSERT_TRUE(tenue);
  Profil autre;
  auto etrangere = autre.prendre();
  ASSERT_TRUE(etrangere);
  auto non_ecoutante = [] {
    int s[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, s);
    ::close(s[1]);
    return s[0];
  };
  struct Cas {
    const char* nom;
    std::function<int()> verrou, ecoute;
    const char* erreur;  // none: taken
  } cas[] = {
      {"ceux de la place", [&] { return ::dup(tenue->verrou()); }, [&] { return ::dup(tenue->ecoute()); }, nullptr},
      {"verrou d'un autre profil", [&] { return ::dup(etrangere->verrou()); }, [&] { return ::dup(tenue->ecoute()); },
       "verrou transmis étranger"},
      {"fichier du verrou, sans le verrou", [&] { return ::open(p.lieu.verrou.c_str(), O_RDWR); },
       [&] { return ::dup(tenue->ecoute()); }, "verrou transmis non tenu"},
      {"prise d'un autre profil", [&] { return ::dup(tenue->verrou()); }, [&] { return ::dup(etrangere->ecoute()); },
       "prise transmise étrangère"},
      {"prise qui n'écoute pas", [&] { return ::dup(tenue->verrou()); }, non_ecoutante,
       "prise transmise sans écoute"},
      {"pas un fichier", [&] { return ::open("/dev/null", O_RDONLY); }, [&] { return ::dup(tenue->ecoute()); },
       "verrou transmis illisible"},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const int v = c.verrou(), e = c.ecoute();
    auto r = Instance::adopter(p.lieu, v, e);
    if (!c.erreur) {
      ASSERT_TRUE(r.ok()) << r.erreur();
      EXPECT_TRUE(::fcntl((*r)->verrou(), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(::fcntl((*r)->ecoute(), F_GETFD) & FD_CLOEXEC);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.erreur().starts_with(c.erreur)) << r.erreur();
    // Refused: both closed.
    EXPECT_LT(::fcntl(v, F_GETFD), 0);
    EXPECT_LT(::fcntl(e, F_GETFD), 0);
  }
}

// A restart's new program gets the place's two descriptors (named in its
// environment) beside its sign: while the old one waits for the sign, both
// hold the place; once the old one is gone, the new one alone does, and
// answers the requests; once it is gone too, the place is free.
TEST(Instance, LaPlacePasseAuNouveauProgrammeSansJamaisEtreLibre) {
  Profil p;
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  std::shared_ptr<Instance> ancienne(std::move(instance));
  instance_processus_regler(ancienne);
  const fs::path rapport = p.racine / "rapport";
  // The child: what it got, its pid, its sign; then it takes one request on
  // the socket it got and answers it, and stays until it is stopped.
  const std::string script =
      "echo \"$KALDO_INSTANCE_RELANCE $$\" > '" + rapport.string() + ".tmp'; "
      "for f in 4 5; do [ -e /proc/$$/fd/$f ] && echo \"fd $f\" >> '" + rapport.string() + ".tmp'; done; "
      "mv '" + rapport.string() + ".tmp' '" + rapport.string() + "'; printf 1 >&3; exec 3>&-; exec sleep 600";
  auto r = programme_demarrer("/bin/sh", {"-c", script});
  instance_processus_regler(nullptr);
  ASSERT_TRUE(r.ok()) << r.erreur().texte;
  std::ifstream f(rapport);
  std::string variable, numero, ligne;
  pid_t pid = 0;
  f >> variable >> numero >> pid;
  EXPECT_EQ(variable + " " + numero, "4 5");
  std::string reste((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(reste.find("fd 4"), std::string::npos) << reste;
  EXPECT_NE(reste.find("fd 5"), std::string::npos) << reste;
  ASSERT_GT(pid, 0);

  // Both hold it; then the new one alone.
  EXPECT_FALSE(p.prendre());
  ancienne.reset();
  EXPECT_FALSE(p.prendre()) << "place libre après la fin de l'ancien";
  // The listening socket is still there: a request waits in its queue.
  EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, milliseconds(200)), ReponseInstance::muette);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  EXPECT_TRUE(p.prendre()) << "place tenue après la fin des deux";
}

}  // namespace
