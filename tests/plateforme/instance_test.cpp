// The place of the one program of a profile: its lock, its requests, and
// its hand-over to a restart's new program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "plateforme/instance.h"
#include "plateforme/mise_a_jour.h"

using namespace kaldo;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// A profile of its own: its data folder and the user's runtime folder
// (0700) in a fresh temporary folder.
struct Profil {
  fs::path racine;
  LieuInstance lieu;
  Profil() {
    char modele[] = "/tmp/kaldo-instance-XXXXXX";
    if (!::mkdtemp(modele)) ADD_FAILURE() << "dossier temporaire non créé";
    racine = modele;
    fs::create_directory(racine / "run");
    fs::permissions(racine / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (racine / "run").c_str(), 1);
    lieu = instance_lieu(racine / "donnees");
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

// The data folder's own socket of `lieu`.
fs::path prise_donnees(const LieuInstance& lieu) { return lieu.dossier / "instance.canal" / "prise"; }

// Waits for `f` to hold, a bounded time (what a loaded machine may take).
bool attendre_que(const std::function<bool()>& f) {
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (std::chrono::steady_clock::now() > fin) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(Instance, UnSeulDetenteurALaFoisEtLePlaceRevientQuandIlLaLache) {
  Profil p;
  auto premier = p.prendre();
  ASSERT_TRUE(premier);
  EXPECT_EQ(fs::status(p.lieu.dossier).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(p.lieu.verrou).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(p.prendre()) << "deux détenteurs à la fois";
  // Another profile is another place.
  Profil autre;
  EXPECT_NE(autre.lieu.nom, p.lieu.nom);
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

// Runs `corps` in a child as "nobody": its pid (its exit code is what
// `corps` answers, 100 when it could not become nobody).
template <typename Corps>
pid_t en_autre_utilisateur(Corps corps) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    ::_exit(corps());
  }
  return pid;
}

int code_de(pid_t pid) {
  int statut = 0;
  if (::waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut)) return -1;
  return WEXITSTATUS(statut);
}

std::pair<sockaddr_un, socklen_t> adresse_de(const fs::path& chemin) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, chemin.c_str(), std::min(chemin.string().size(), sizeof a.sun_path - 1));
  return {a, static_cast<socklen_t>(sizeof a)};
}

// A socket of this process at `chemin`: listening, or bound and closed (what
// an ended program leaves).
int prise_poser(const fs::path& chemin, bool ecoute) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [a, n] = adresse_de(chemin);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), n), 0) << chemin << " : " << std::strerror(errno);
  if (ecoute) {
    EXPECT_EQ(::listen(s, 4), 0);
    return s;
  }
  ::close(s);
  return -1;
}

// The instance answers the requests, and counts them.
std::shared_ptr<std::atomic<int>> repondre_toujours(Instance& instance) {
  auto traitees = std::make_shared<std::atomic<int>>(0);
  instance.traiter([traitees](DemandeInstance, RepondreInstance r) {
    ++*traitees;
    r(true);
  });
  return traitees;
}

// The sockets are files of folders that only this user opens: the runtime
// folder when it is the user's own and closed, and always one inside the
// data folder; a data folder whose path is too long for a socket address
// all the same. A start reaches the program wherever it listens.
TEST(Instance, LesPrisesSontDansDesDossiersQueSeulCetUtilisateurOuvre) {
  struct Cas {
    const char* nom;
    std::function<void(Profil&)> preparer;
    bool session;  // in the runtime folder too
    bool root = false;
  } cas[] = {
      {"dossier d'exécution de l'utilisateur", [](Profil&) {}, true},
      {"dossier d'exécution ouvert aux autres",
       [](Profil& p) { fs::permissions(p.racine / "run", fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec); },
       false},
      // Its owner listens there at the profile's name.
      {"dossier d'exécution d'un autre utilisateur",
       [](Profil& p) {
         const auto nom = p.racine / "run" / p.lieu.nom;
         (void)prise_poser(nom, true);
         EXPECT_EQ(::chown(nom.c_str(), 65534, 65534), 0);
         EXPECT_EQ(::chown((p.racine / "run").c_str(), 65534, 65534), 0);
       },
       false, true},
      {"sans dossier d'exécution",
       [](Profil& p) {
         ::unsetenv("XDG_RUNTIME_DIR");
         p.lieu = instance_lieu(p.racine / "donnees");
       },
       false},
      {"dossier des données au chemin trop long",
       [](Profil& p) {
         ::unsetenv("XDG_RUNTIME_DIR");
         p.lieu = instance_lieu(p.racine / std::string(60, 'd') / std::string(60, 'e') / "donnees");
       },
       false},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (c.root && ::geteuid() != 0) continue;
    Profil p;
    c.preparer(p);
    auto instance = p.prendre();
    ASSERT_TRUE(instance);
    EXPECT_EQ(instance->ecoutes().size(), c.session ? 2u : 1u);
    auto traitees = repondre_toujours(*instance);
    std::vector<fs::path> prises{prise_donnees(p.lieu)};
    if (c.session) prises.push_back(p.racine / "run" / p.lieu.nom);
    for (const auto& prise : prises) {
      EXPECT_TRUE(fs::is_socket(prise)) << prise;
      struct stat st {};
      ASSERT_EQ(::stat(prise.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
    if (!c.session && !c.root) {
      EXPECT_FALSE(fs::exists(p.racine / "run" / p.lieu.nom)) << "prise dans un dossier d'exécution refusé";
    }
    EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, REPONSE), ReponseInstance::faite);
    EXPECT_EQ(traitees->load(), 1);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// What this user left at the runtime socket's name that nobody listens on
// (a program's socket that ended) is replaced by the holder of the lock,
// and the requests come to it; what is not a socket (a link, a file) is
// left as it is, not followed, and only the data folder's socket is made.
TEST(Instance, CeQuiEstAuNomDeLaPriseNeRetientPasLesDemarrages) {
  struct Cas {
    const char* nom;
    std::function<int(const fs::path& nom, const fs::path& cible)> poser;  // a listening descriptor to close, or -1
    bool session;
  } cas[] = {
      {"prise d'un programme fini", [](const fs::path& n, const fs::path&) { return prise_poser(n, false); }, true},
      {"lien symbolique",
       [](const fs::path& n, const fs::path& cible) {
         fs::create_symlink(cible, n);
         return -1;
       },
       false},
      {"fichier", [](const fs::path& n, const fs::path&) {
         std::ofstream(n) << "x";
         return -1;
       },
       false},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Profil p;
    const fs::path cible = p.racine / "cible";
    std::ofstream(cible) << "intact";
    const int autre = c.poser(p.racine / "run" / p.lieu.nom, cible);
    auto instance = p.prendre();
    ASSERT_TRUE(instance);
    auto traitees = repondre_toujours(*instance);
    EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, REPONSE), ReponseInstance::faite);
    EXPECT_EQ(traitees->load(), 1);
    EXPECT_EQ(fs::is_socket(fs::symlink_status(p.racine / "run" / p.lieu.nom)), c.session);
    EXPECT_EQ(instance->ecoutes().size(), c.session ? 2u : 1u);
    EXPECT_TRUE(fs::is_socket(prise_donnees(p.lieu)));
    std::ifstream f(cible);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "intact");
    if (autre >= 0) ::close(autre);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Another user can neither take the socket's name before the program nor
// reach the socket while it runs; given a way to it all the same (the
// folders opened to everyone), its request gets no answer. A start finds
// out when the one listening is such a process. Needs root to be another
// user.
TEST(Instance, UnAutreUtilisateurNePrendNiNeJointLaPrise) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut être root pour devenir un autre utilisateur";
  Profil p;
  const fs::path noms[] = {p.racine / "run" / p.lieu.nom, prise_donnees(p.lieu)};
  fs::create_directories(p.lieu.dossier / "instance.canal");
  fs::permissions(p.lieu.dossier / "instance.canal", fs::perms::owner_all);
  // Before the program: it binds both names (1 when it could).
  auto lier = [&] {
    for (const auto& n : noms) {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      auto [a, l] = adresse_de(n);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), l) == 0 && ::listen(s, 4) == 0) return 1;
    }
    return 0;
  };
  EXPECT_EQ(code_de(en_autre_utilisateur(lier)), 0) << "un autre utilisateur a pris le nom de la prise";
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  auto traitees = repondre_toujours(*instance);
  // While it runs: it connects to the socket (1 when it could).
  auto joindre = [&] {
    for (const auto& n : noms) {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      auto [a, l] = adresse_de(n);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), l) == 0) return 1;
    }
    return 0;
  };
  EXPECT_EQ(code_de(en_autre_utilisateur(joindre)), 0) << "un autre utilisateur a joint la prise";

  // The way opened: it sends a request and reads what comes back, 0 when
  // the connection closes without an answer (maybe before the request is
  // sent, or reset with the request left unread).
  fs::permissions(p.racine, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(p.racine / "run", fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(noms[0], fs::perms::all);
  pid_t fils = en_autre_utilisateur([&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto [a, n] = adresse_de(noms[0]);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), n) != 0) return 101;
    if (::send(s, "montrer\n", 8, MSG_NOSIGNAL) != 8) return 0;
    char lu[8];
    return ::read(s, lu, sizeof lu) <= 0 ? 0 : 103;
  });
  EXPECT_EQ(code_de(fils), 0);
  EXPECT_EQ(traitees->load(), 0);

  // Another user listening at another profile's name (bound for it, then
  // listening as itself), until the parent has asked (its ready pipe closes
  // if it dies first).
  Profil q;
  const fs::path nom_q = q.racine / "run" / q.lieu.nom;
  int pret[2], fini[2];
  ASSERT_EQ(::pipe(pret), 0);
  ASSERT_EQ(::pipe(fini), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto [a, n] = adresse_de(nom_q);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), n), 0);
  fils = en_autre_utilisateur([&] {
    ::close(pret[0]);
    ::close(fini[1]);
    if (::listen(s, 4) != 0) return 101;
    (void)::write(pret[1], "1", 1);
    char c;
    (void)::read(fini[0], &c, 1);
    return 0;
  });
  ASSERT_GT(fils, 0);
  ::close(s);
  ::close(pret[1]);
  ::close(fini[0]);
  char c;
  const bool ecoute = ::read(pret[0], &c, 1) == 1;
  if (ecoute) {
    EXPECT_EQ(instance_demander(q.lieu, DemandeInstance::montrer, REPONSE), ReponseInstance::etrangere);
  }
  ::close(fini[1]);
  ::close(pret[0]);
  EXPECT_EQ(code_de(fils), 0);
  EXPECT_TRUE(ecoute) << "l'autre utilisateur n'écoute pas";
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The data folder reached through a symbolic link is the same profile: the
// same lock, the same socket, and a start through the link hands over to
// the program started through the folder itself.
TEST(Instance, LeDossierDesDonneesParUnLienEstLeMemeProfil) {
  Profil p;
  fs::create_directories(p.lieu.dossier);
  fs::create_directory_symlink(p.lieu.dossier, p.racine / "lien");
  const auto par_lien = instance_lieu(p.racine / "lien");
  EXPECT_EQ(par_lien.dossier, p.lieu.dossier);
  EXPECT_EQ(par_lien.nom, p.lieu.nom);
  auto instance = p.prendre();
  ASSERT_TRUE(instance);
  auto traitees = repondre_toujours(*instance);
  auto autre = Instance::prendre(par_lien);
  ASSERT_TRUE(autre.ok());
  EXPECT_FALSE(*autre) << "deux détenteurs par deux chemins";
  EXPECT_EQ(instance_demander(par_lien, DemandeInstance::montrer, REPONSE), ReponseInstance::faite);
  EXPECT_EQ(traitees->load(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
}

// What a restart hands over is taken only once checked: the profile's own
// lock file, locked through that open file, and its socket, listening. With
// the lock, a socket that is not the place's (none: the old program had
// none; another's, or one that does not listen, as an older program's kind
// would be) is let go, and this program listens itself.
TEST(Instance, LaRepriseNePrendQueLesDescripteursDeLaPlace) {
  Profil p;
  auto tenue = p.prendre();
  ASSERT_TRUE(tenue);
  // As a restart's old program while its new one starts: the requests are
  // the new one's.
  tenue->suspendre(true);
  Profil autre;
  auto etrangere = autre.prendre();
  ASSERT_TRUE(etrangere);
  // Listening at an abstract name, as an older program's did.
  auto abstraite = [&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string nom = "kaldo-desktop/" + p.lieu.nom;
    std::memcpy(a.sun_path + 1, nom.data(), nom.size());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 1 + nom.size()), 0);
    EXPECT_EQ(::listen(s, 4), 0);
    return s;
  };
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
    std::function<int()> ecoute2 = [] { return -1; };
  } cas[] = {
      {"ceux de la place", [&] { return ::dup(tenue->verrou()); }, [&] { return ::dup(tenue->ecoutes()[0]); }, nullptr,
       [&] { return ::dup(tenue->ecoutes()[1]); }},
      {"le verrou et une prise", [&] { return ::dup(tenue->verrou()); }, [&] { return ::dup(tenue->ecoutes()[1]); },
       nullptr},
      {"le verrou seul", [&] { return ::dup(tenue->verrou()); }, [] { return -1; }, nullptr},
      {"verrou d'un autre profil", [&] { return ::dup(etrangere->verrou()); }, [&] { return ::dup(tenue->ecoutes()[0]); },
       "verrou transmis étranger"},
      {"fichier du verrou, sans le verrou", [&] { return ::open(p.lieu.verrou.c_str(), O_RDWR); },
       [&] { return ::dup(tenue->ecoutes()[0]); }, "verrou transmis non tenu"},
      {"prise d'un autre profil", [&] { return ::dup(tenue->verrou()); }, [&] { return ::dup(etrangere->ecoutes()[0]); },
       nullptr},
      {"prise qui n'écoute pas", [&] { return ::dup(tenue->verrou()); }, non_ecoutante, nullptr},
      {"prise d'un programme plus ancien, sans fichier", [&] { return ::dup(tenue->verrou()); }, abstraite, nullptr},
      {"pas un fichier", [&] { return ::open("/dev/null", O_RDONLY); }, [&] { return ::dup(tenue->ecoutes()[0]); },
       "verrou transmis illisible"},
  };
  for (auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const int v = c.verrou(), e = c.ecoute(), e2 = c.ecoute2();
    auto r = Instance::adopter(p.lieu, v, {e, e2});
    if (!c.erreur) {
      ASSERT_TRUE(r.ok()) << r.erreur();
      EXPECT_TRUE(::fcntl((*r)->verrou(), F_GETFD) & FD_CLOEXEC);
      // Both places have their socket, each close-on-exec.
      const auto ecoutes = (*r)->ecoutes();
      ASSERT_EQ(ecoutes.size(), 2u);
      for (int fd : ecoutes) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
      // It takes the requests, at either place.
      auto traitees = repondre_toujours(**r);
      EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::cacher, REPONSE), ReponseInstance::faite);
      LieuInstance donnees_seules = p.lieu;
      donnees_seules.canaux.erase(donnees_seules.canaux.begin());
      EXPECT_EQ(instance_demander(donnees_seules, DemandeInstance::cacher, REPONSE), ReponseInstance::faite);
      EXPECT_EQ(traitees->load(), 2);
      r->reset();
      // What it made over the old program's names is given back to it for
      // the next case.
      tenue.reset();
      tenue = p.prendre();
      ASSERT_TRUE(tenue);
      tenue->suspendre(true);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.erreur().starts_with(c.erreur)) << r.erreur();
    // Refused: all closed.
    EXPECT_LT(::fcntl(v, F_GETFD), 0);
    EXPECT_LT(::fcntl(e, F_GETFD), 0);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A restart's new program gets the place's descriptors (named in its
// environment) beside its sign, its lock even when the old program has no
// socket (it could not listen): while the old one waits for the sign, both
// hold the place; once the old one is gone, the new one alone does, and its
// socket, when there is one, still takes the requests; once it is gone too,
// the place is free.
TEST(Instance, LaPlacePasseAuNouveauProgrammeSansJamaisEtreLibre) {
  struct Cas {
    const char* nom;
    bool prise;
  } cas[] = {{"avec sa prise", true}, {"sans prise", false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Profil p;
    if (!c.prise) {
      // Neither folder takes the socket.
      fs::permissions(p.racine / "run", fs::perms::others_exec, fs::perm_options::add);
      fs::create_directories(p.lieu.dossier);
      std::ofstream(p.lieu.dossier / "instance.canal") << "";
    }
    auto instance = p.prendre();
    ASSERT_TRUE(instance);
    ASSERT_EQ(instance->ecoutes().size(), c.prise ? 2u : 0u);
    std::shared_ptr<Instance> ancienne(std::move(instance));
    instance_processus_regler(ancienne);
    const fs::path rapport = p.racine / "rapport";
    // The child: what it got, its pid, its sign; then it stays until it is
    // stopped.
    const std::string script =
        "echo \"[$KALDO_INSTANCE_RELANCE] $$\" > '" + rapport.string() + ".tmp'; "
        "for f in 4 5 6 7; do [ -e /proc/$$/fd/$f ] && echo \"fd $f\" >> '" + rapport.string() + ".tmp'; done; "
        "mv '" + rapport.string() + ".tmp' '" + rapport.string() + "'; printf 1 >&3; exec 3>&-; exec sleep 600";
    auto r = programme_demarrer("/bin/sh", {"-c", script});
    instance_processus_regler(nullptr);
    ASSERT_TRUE(r.ok()) << r.erreur().texte;
    std::ifstream f(rapport);
    std::string variable;
    std::getline(f, variable, ']');
    pid_t pid = 0;
    f >> pid;
    EXPECT_EQ(variable, c.prise ? "[4 5 6" : "[4");
    std::string reste((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(reste.find("fd 4"), std::string::npos) << reste;
    EXPECT_EQ(reste.find("fd 5") != std::string::npos, c.prise) << reste;
    EXPECT_EQ(reste.find("fd 6") != std::string::npos, c.prise) << reste;
    EXPECT_EQ(reste.find("fd 7"), std::string::npos) << reste;
    ASSERT_GT(pid, 0);

    // Both hold it; then the new one alone.
    EXPECT_FALSE(p.prendre());
    ancienne.reset();
    EXPECT_FALSE(p.prendre()) << "place libre après la fin de l'ancien";
    // With a socket, it is still there: a request waits in its queue.
    EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, milliseconds(200)),
              c.prise ? ReponseInstance::muette : ReponseInstance::absente);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    EXPECT_TRUE(p.prendre()) << "place tenue après la fin des deux";
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A process of this user listening at `chemin`: it answers "ok" to each
// request when `repond`, else takes no connection at all.
struct Ecouteur {
  int s = -1;
  int reveil[2] = {-1, -1};
  std::thread fil;
  std::atomic<int> demandes{0};
  Ecouteur(const fs::path& chemin, bool repond) {
    s = prise_poser(chemin, true);
    if (!repond) return;
    EXPECT_EQ(::pipe(reveil), 0);
    fil = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{s, POLLIN, 0}, {reveil[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        char lu[16];
        if (::read(c, lu, sizeof lu) > 0) {
          ++demandes;
          (void)!::write(c, "ok\n", 3);
        }
        ::close(c);
      }
    });
  }
  ~Ecouteur() {
    if (fil.joinable()) {
      (void)!::write(reveil[1], "x", 1);
      fil.join();
      ::close(reveil[0]);
      ::close(reveil[1]);
    }
    ::close(s);
  }
};

// A socket of this user at one of the names, where someone listens, is the
// running program's even where the lock is free (its lock went with a data
// folder deleted under it): a start that takes the lock does not replace it
// but lets the place go and hands over there; one that listens without
// answering is a program that does not answer. Once nobody listens there,
// the place is taken.
TEST(Instance, UnePriseOuQuelquUnEcouteTientLaPlace) {
  struct Cas {
    const char* nom;
    bool session;  // at the runtime folder's name, else at the data folder's
    bool repond;
    ReponseInstance attendue;
  } cas[] = {
      {"programme qui répond, dossier d'exécution", true, true, ReponseInstance::faite},
      {"programme qui répond, dossier des données", false, true, ReponseInstance::faite},
      {"programme qui ne répond pas", true, false, ReponseInstance::muette},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Profil p;
    fs::create_directories(p.lieu.dossier / "instance.canal");
    fs::permissions(p.lieu.dossier / "instance.canal", fs::perms::owner_all);
    const fs::path nom = c.session ? p.racine / "run" / p.lieu.nom : prise_donnees(p.lieu);
    {
      Ecouteur ecouteur(nom, c.repond);
      const auto avant = fs::status(nom).type();
      auto prise = Instance::prendre(p.lieu);
      ASSERT_TRUE(prise.ok()) << prise.erreur();
      EXPECT_FALSE(*prise) << "place prise par-dessus un programme qui écoute";
      EXPECT_EQ(fs::status(nom).type(), avant);
      EXPECT_EQ(instance_demander(p.lieu, DemandeInstance::montrer, c.repond ? REPONSE : milliseconds(300)),
                c.attendue);
      EXPECT_EQ(ecouteur.demandes.load(), c.repond ? 1 : 0);
      // The lock was let go.
      const int v = ::open(p.lieu.verrou.c_str(), O_RDWR);
      EXPECT_EQ(::flock(v, LOCK_EX | LOCK_NB), 0);
      ::close(v);
    }
    auto apres = p.prendre();
    EXPECT_TRUE(apres) << "place gardée par une prise que plus personne n'écoute";
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The running program keeps its sockets where they are looked for: the
// runtime folder emptied, its socket is made again at once; the data
// folder's socket removed, it is made again at the next try; the data folder
// deleted, the folder, its lock and its socket are made again at once. Each
// place then leads to the running program, and a later start finds the
// place held.
TEST(Instance, UnePriseEnleveeEstRefaite) {
  struct Cas {
    const char* nom;
    std::function<void(Profil&)> enlever;
    bool session;  // the socket to wait for: the runtime folder's, else the data folder's
  } cas[] = {
      {"dossier d'exécution vidé",
       [](Profil& p) {
         for (const auto& e : fs::directory_iterator(p.racine / "run")) fs::remove_all(e.path());
       },
       true},
      {"prise du dossier des données enlevée", [](Profil& p) { fs::remove_all(p.lieu.dossier / "instance.canal"); },
       false},
      {"dossier des données supprimé", [](Profil& p) { fs::remove_all(p.lieu.dossier); }, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Profil p;
    auto instance = p.prendre();
    ASSERT_TRUE(instance);
    auto traitees = repondre_toujours(*instance);
    c.enlever(p);
    const fs::path nom = c.session ? p.racine / "run" / p.lieu.nom : prise_donnees(p.lieu);
    ASSERT_TRUE(attendre_que([&] { return fs::is_socket(nom); })) << nom << " non refaite";
    // Each place leads to it.
    for (size_t k = 0; k < p.lieu.canaux.size(); ++k) {
      LieuInstance seul = p.lieu;
      seul.canaux = {p.lieu.canaux[k]};
      EXPECT_EQ(instance_demander(seul, DemandeInstance::cacher, REPONSE), ReponseInstance::faite)
          << seul.canaux[0].dossier;
    }
    EXPECT_EQ(traitees->load(), static_cast<int>(p.lieu.canaux.size()));
    // The lock is held in the folder as it is now.
    ASSERT_TRUE(attendre_que([&] {
      const int v = ::open(p.lieu.verrou.c_str(), O_RDWR);
      const bool tenu = v >= 0 && ::flock(v, LOCK_EX | LOCK_NB) != 0;
      if (v >= 0) ::close(v);
      return tenu;
    })) << "verrou non repris";
    auto autre = Instance::prendre(p.lieu);
    ASSERT_TRUE(autre.ok());
    EXPECT_FALSE(*autre) << "deux détenteurs";
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// What a restart names of its descriptors is taken only as one to three
// distinct open numbers above the standard ones, separated by one space,
// and taken out of the environment whatever it is.
TEST(Instance, LesDescripteursNommesParUnRedemarrageSontLusStrictement) {
  const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::dup(a), c = ::dup(a), fermee = ::dup(a);
  ::close(fermee);
  const auto n = [](int fd) { return std::to_string(fd); };
  struct Cas {
    std::string valeur;
    std::optional<std::vector<int>> attendu;  // the lock first
  } cas[] = {
      {n(a), std::vector<int>{a}},
      {n(a) + " " + n(b), std::vector<int>{a, b}},
      {n(a) + " " + n(b) + " " + n(c), std::vector<int>{a, b, c}},
      {n(a) + " " + n(b) + " " + n(c) + " " + n(a), std::nullopt},
      {n(a) + " " + n(b) + "x", std::nullopt},
      {n(a) + " " + n(a), std::nullopt},
      {n(a) + " " + n(fermee), std::nullopt},
      {n(a) + " 2", std::nullopt},
      {n(a) + " ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.valeur);
    ::setenv(VARIABLE_INSTANCE_RELANCE, k.valeur.c_str(), 1);
    const auto lu = instance_relance_prendre();
    EXPECT_EQ(std::getenv(VARIABLE_INSTANCE_RELANCE), nullptr);
    ASSERT_EQ(lu.has_value(), k.attendu.has_value());
    if (!lu) continue;
    std::vector<int> tout{lu->verrou};
    tout.insert(tout.end(), lu->ecoutes.begin(), lu->ecoutes.end());
    EXPECT_EQ(tout, *k.attendu);
  }
  for (int fd : {a, b, c}) ::close(fd);
}

}  // namespace
