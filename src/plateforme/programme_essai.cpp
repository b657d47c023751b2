// The programs an update starts: the package tried in its check mode, and
// the new program of a restart with its sign.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "plateforme/dossiers.h"
#include "plateforme/instance.h"
#include "plateforme/mise_a_jour.h"
#include "plateforme/processus.h"

extern char** environ;

namespace kaldo {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a stopped program's group is given to be gone.
constexpr milliseconds DELAI_FIN_GROUPE{3000};
// What is kept of a program's output.
constexpr size_t SORTIE_MAX = 4096;

std::string erreur_systeme(int code) { return std::system_category().message(code); }

// A program started by an update: a session of its own (its process group
// can be stopped as a whole), no signal blocked, every disposition default.
struct Attributs {
  posix_spawnattr_t a;
  Attributs() {
    posix_spawnattr_init(&a);
    sigset_t aucun, tous;
    sigemptyset(&aucun);
    sigfillset(&tous);
    posix_spawnattr_setsigmask(&a, &aucun);
    posix_spawnattr_setsigdefault(&a, &tous);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Attributs() { posix_spawnattr_destroy(&a); }
  Attributs(const Attributs&) = delete;
  Attributs& operator=(const Attributs&) = delete;
};

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

std::vector<char*> argv_de(std::vector<std::string>& tout) {
  std::vector<char*> argv;
  for (auto& a : tout) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// A file just written may still be open for a moment in a child that
// another thread is starting (between its fork and its exec): the start is
// tried again then.
int demarrer(pid_t* pid, const char* chemin, Actions& actions, Attributs& attributs, char** argv, char** env) {
  for (int fois = 0;; ++fois) {
    int r = posix_spawn(pid, chemin, &actions.a, &attributs.a, argv, env);
    if (r != ETXTBSY || fois >= 50) return r;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// Stops the whole process group of `pid` (a child of ours leading its own
// session, not reaped yet, so that its group still exists), reaps it, and
// waits a little for the rest of the group to be gone (ended: an orphan
// left for another process to reap holds nothing). Its wait status.
int groupe_arreter(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int statut = 0;
  while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
  }
  const auto fin = steady_clock::now() + DELAI_FIN_GROUPE;
  while (::kill(-pid, 0) == 0 && groupe_en_vie(pid) && steady_clock::now() < fin)
    std::this_thread::sleep_for(milliseconds(10));
  return statut;
}

std::string statut_texte(int statut) {
  if (WIFSIGNALED(statut)) return "signal " + std::to_string(WTERMSIG(statut));
  return "code " + std::to_string(WEXITSTATUS(statut));
}

// The first line of `texte`, printable and short, for a diagnostic line.
std::string premiere_ligne(std::string_view texte) {
  auto fin = texte.find_first_of("\r\n");
  std::string l(texte.substr(0, fin));
  for (char& c : l) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (l.size() > 200) l.resize(200);
  while (!l.empty() && l.back() == ' ') l.pop_back();
  return l;
}

// The private folder of a check, beside the program when its folder takes
// it (a file system the program runs from), else in the system's.
Resultat<std::filesystem::path> dossier_essai(const std::filesystem::path& programme) {
  auto creer = [](const std::filesystem::path& base) -> std::optional<std::filesystem::path> {
    std::string modele = (base / ".kaldo-essai-XXXXXX").string();
    if (!::mkdtemp(modele.data())) return std::nullopt;
    return std::filesystem::path(modele);
  };
  if (programme.has_parent_path()) {
    if (auto d = creer(programme.parent_path())) return *d;
  }
  std::error_code e;
  auto temporaire = std::filesystem::temp_directory_path(e);
  if (e) return erreur("dossier d'essai non créé (" + e.message() + ")");
  if (auto d = creer(temporaire)) return *d;
  return erreur("dossier d'essai non créé (" + erreur_systeme(errno) + ")");
}

Resultat<void> ecrire_executable(const std::filesystem::path& chemin, std::string_view octets) {
  int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return erreur(erreur_systeme(errno));
  size_t fait = 0;
  while (fait < octets.size()) {
    ssize_t n = ::write(fd, octets.data() + fait, octets.size() - fait);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return erreur(erreur_systeme(e));
    }
    fait += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return erreur(erreur_systeme(errno));
  return {};
}

// What a check read of the program, and how it ended.
struct IssueEssai {
  std::string sortie, erreurs;
  bool delai_depasse = false;  // cut at the bound
  bool fini = false;           // the program itself had ended (cut: a descendant held an output)
  int statut = 0;
};

// Reads the program's two outputs until it has ended and both are closed,
// or until `limite` has passed: the bound holds for the whole check, also
// once the program has ended while a descendant of it holds an output open
// (silent or writing). Then its group is stopped and it is reaped.
IssueEssai suivre(pid_t pid, int sortie, int erreurs, milliseconds limite) {
  IssueEssai issue;
  const auto fin = steady_clock::now() + limite;
  int fds[2] = {sortie, erreurs};
  std::string* tampons[2] = {&issue.sortie, &issue.erreurs};
  bool ouverts[2] = {true, true};
  bool& fini = issue.fini;
  auto fini_voir = [&] {
    siginfo_t info{};
    fini = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  for (;;) {
    if (!fini) fini_voir();
    if (fini && !ouverts[0] && !ouverts[1]) break;
    const auto reste = std::chrono::duration_cast<milliseconds>(fin - steady_clock::now());
    if (reste.count() <= 0) {
      // A last look: an end that came during the last wait is told as such.
      if (!fini) fini_voir();
      issue.delai_depasse = true;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    int index[2];
    for (int i = 0; i < 2; ++i) {
      if (!ouverts[i]) continue;
      p[n] = {fds[i], POLLIN, 0};
      index[n++] = i;
    }
    // Short waits: its end is looked for between them.
    int pret = ::poll(p, n, static_cast<int>(std::min<int64_t>(reste.count(), 50)));
    if (pret <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      char tampon[1024];
      ssize_t lu = ::read(p[k].fd, tampon, sizeof tampon);
      if (lu < 0 && errno == EINTR) continue;
      if (lu <= 0) {
        ouverts[index[k]] = false;
        continue;
      }
      auto& t = *tampons[index[k]];
      const size_t place = SORTIE_MAX > t.size() ? SORTIE_MAX - t.size() : 0;
      t.append(tampon, std::min(place, static_cast<size_t>(lu)));
    }
  }
  issue.statut = groupe_arreter(pid);
  return issue;
}

Resultat<void> juger(const IssueEssai& issue, std::string_view version, milliseconds limite) {
  if (issue.delai_depasse) {
    const auto secondes = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limite).count());
    if (issue.fini) return erreur("sortie coupée après " + secondes + " s");
    return erreur("sans réponse après " + secondes + " s");
  }
  if (WIFSIGNALED(issue.statut) || WEXITSTATUS(issue.statut) != 0) {
    std::string texte = "arrêté avec le " + statut_texte(issue.statut);
    if (auto l = premiere_ligne(issue.erreurs); !l.empty()) texte += " : " + l;
    return erreur(texte);
  }
  std::string_view reponse = issue.sortie;
  if (reponse.ends_with('\n')) reponse.remove_suffix(1);
  if (reponse == version) return {};
  if (reponse.empty()) return erreur(std::string("réponse vide"));
  return erreur("version " + premiere_ligne(reponse) + " au lieu de " + std::string(version));
}

}  // namespace

Resultat<void> paquet_essayer(std::string_view paquet, std::string_view version, milliseconds limite,
                              const std::filesystem::path& programme) {
  auto dossier = dossier_essai(programme);
  if (!dossier.ok()) return erreur(dossier.erreur());
  const auto chemin = *dossier / (programme.has_filename() ? programme.filename() : "programme");
  auto nettoyer = [&] {
    std::error_code ignoree;
    std::filesystem::remove_all(*dossier, ignoree);
  };
  if (auto r = ecrire_executable(chemin, paquet); !r.ok()) {
    nettoyer();
    return erreur("paquet non écrit pour l'essai (" + r.erreur() + ")");
  }
  int sortie[2], erreurs[2];
  if (::pipe2(sortie, O_CLOEXEC) != 0) {
    nettoyer();
    return erreur("lancement impossible (" + erreur_systeme(errno) + ")");
  }
  if (::pipe2(erreurs, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(sortie[0]);
    ::close(sortie[1]);
    nettoyer();
    return erreur("lancement impossible (" + erreur_systeme(e) + ")");
  }
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, sortie[1], 1);
  posix_spawn_file_actions_adddup2(&actions.a, erreurs[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
  Attributs attributs;
  // Nothing of this session: no display, no home, no folder of ours.
  std::string chemins = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* env[] = {chemins.data(), nullptr};
  std::vector<std::string> tout{chemin.string(), ARGUMENT_VERIFIER};
  auto argv = argv_de(tout);
  pid_t pid = 0;
  int r = demarrer(&pid, chemin.c_str(), actions, attributs, argv.data(), env);
  ::close(sortie[1]);
  ::close(erreurs[1]);
  Resultat<void> jugement;
  if (r != 0) {
    jugement = erreur("lancement impossible (" + erreur_systeme(r) + ")");
  } else {
    jugement = juger(suivre(pid, sortie[0], erreurs[0], limite), version, limite);
  }
  ::close(sortie[0]);
  ::close(erreurs[0]);
  nettoyer();
  return jugement;
}

void FinAttente::avancer(steady_clock::time_point fin) {
  std::lock_guard l(m_);
  if (!fin_ || fin < *fin_) fin_ = fin;
  change_.notify_all();
}

std::optional<steady_clock::time_point> FinAttente::avancee() const {
  std::lock_guard l(m_);
  return fin_;
}

bool FinAttente::attendre_avancee(steady_clock::time_point jusqu_a) const {
  std::unique_lock l(m_);
  return change_.wait_until(l, jusqu_a, [&] { return fin_.has_value(); });
}

ResultatDemarrage programme_demarrer(const std::filesystem::path& programme, const std::vector<std::string>& arguments,
                                     milliseconds attente, const FinAttente* fin_avancee,
                                     const std::filesystem::path& place, const std::function<void()>& lance) {
  using Cause = EchecDemarrage::Cause;
  // Named as the program whose place it takes, not as the file it runs from.
  std::vector<std::string> tout{place.empty() ? programme.string() : place.string()};
  tout.insert(tout.end(), arguments.begin(), arguments.end());
  auto argv = argv_de(tout);
  // The sign comes on a socket (a write to a pipe whose reader is gone
  // would end the new program with SIGPIPE).
  int prises[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, prises) != 0)
    return echec_demarrage(Cause::non_lance, "nouveau programme non lancé (" + erreur_systeme(errno) + ")");
  // Its end goes to descriptor 3 of the new program; taken from above the
  // standard numbers here, so that the move clears its close-on-exec.
  int sienne = ::fcntl(prises[1], F_DUPFD_CLOEXEC, 10);
  int e = errno;
  ::close(prises[1]);
  if (sienne < 0) {
    ::close(prises[0]);
    return echec_demarrage(Cause::non_lance, "nouveau programme non lancé (" + erreur_systeme(e) + ")");
  }
  // Whatever this process holds open (the gateway's socket, the sleep
  // inhibitor, files) stays here, even a descriptor opened without
  // close-on-exec by a library.
  Actions actions;
  posix_spawn_file_actions_adddup2(&actions.a, sienne, 3);
  // The place of the one program of the profile, held by both until the
  // sign (taken from above the standard numbers too): its lock, and its
  // sockets when it has some.
  Instance::Descripteurs transmis;
  if (auto instance = instance_processus()) transmis = instance->dupliquer(10);
  const bool place_transmise = transmis.verrou >= 0;
  if (transmis.ecoutes.size() > ECOUTES_RELANCE_MAX) {
    for (size_t k = ECOUTES_RELANCE_MAX; k < transmis.ecoutes.size(); ++k) ::close(transmis.ecoutes[k]);
    transmis.ecoutes.resize(ECOUTES_RELANCE_MAX);
  }
  int dernier = 3;
  std::string place_nommee;
  if (place_transmise) {
    posix_spawn_file_actions_adddup2(&actions.a, transmis.verrou, DESCRIPTEUR_VERROU_RELANCE);
    dernier = DESCRIPTEUR_VERROU_RELANCE;
    place_nommee = std::to_string(dernier);
    for (int fd : transmis.ecoutes) {
      posix_spawn_file_actions_adddup2(&actions.a, fd, ++dernier);
      place_nommee += " " + std::to_string(dernier);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.a, dernier + 1);
  Attributs attributs;
  std::vector<std::string> variables;
  const std::string prefixe = std::string(VARIABLE_SIGNE_RELANCE) + "=";
  const std::string prefixe_place = std::string(VARIABLE_PLACE_RELANCE) + "=";
  const std::string prefixe_instance = std::string(VARIABLE_INSTANCE_RELANCE) + "=";
  for (char** v = environ; v && *v; ++v) {
    const std::string_view variable(*v);
    if (variable.starts_with(prefixe) || variable.starts_with(prefixe_place) || variable.starts_with(prefixe_instance))
      continue;
    variables.emplace_back(*v);
  }
  variables.push_back(prefixe + "3");
  if (!place.empty()) variables.push_back(prefixe_place + place.string());
  if (place_transmise) variables.push_back(prefixe_instance + place_nommee);
  auto env = argv_de(variables);
  pid_t pid = 0;
  int r = demarrer(&pid, programme.c_str(), actions, attributs, argv.data(), env.data());
  ::close(sienne);
  if (transmis.verrou >= 0) ::close(transmis.verrou);
  for (int fd : transmis.ecoutes) ::close(fd);
  if (r != 0) {
    ::close(prises[0]);
    return echec_demarrage(Cause::non_lance, "nouveau programme non lancé (" + erreur_systeme(r) + ")");
  }
  if (lance) lance();
  const auto fin_propre = steady_clock::now() + attente;
  enum class Issue { signe, fini, muet } issue = Issue::muet;
  bool avancee = false;
  for (;;) {
    auto fin = fin_propre;
    if (fin_avancee) {
      if (auto a = fin_avancee->avancee(); a && *a < fin) {
        fin = *a;
        avancee = true;
      }
    }
    const auto reste = std::chrono::duration_cast<milliseconds>(fin - steady_clock::now());
    if (reste.count() <= 0) break;
    // A wait whose end may be brought forward looks at it again now and then.
    const int64_t tranche = fin_avancee ? std::min<int64_t>(reste.count(), 50) : std::min<int64_t>(reste.count(), INT_MAX);
    pollfd p{prises[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(tranche));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    if (n < 0) break;
    char c = 0;
    ssize_t lu = ::recv(prises[0], &c, 1, 0);
    if (lu < 0 && errno == EINTR) continue;
    issue = lu > 0 ? Issue::signe : Issue::fini;
    break;
  }
  ::close(prises[0]);
  if (issue == Issue::signe) return {};
  const int statut = groupe_arreter(pid);
  // Its own code for a place that did not pass to it (its sign's socket
  // closes with its end, so that its exit status is settled by then).
  if (issue == Issue::fini && WIFEXITED(statut) && WEXITSTATUS(statut) == CODE_RELANCE_SANS_PLACE)
    return echec_demarrage(Cause::sans_place, "nouveau programme arrêté, la place du programme ne lui est pas passée");
  if (issue == Issue::fini)
    return echec_demarrage(Cause::arrete, "nouveau programme arrêté avant d'être prêt (" + statut_texte(statut) + ")");
  if (avancee) return echec_demarrage(Cause::coupe, "nouveau programme sans signe de vie à la fermeture, arrêté");
  return echec_demarrage(Cause::muet, "nouveau programme sans signe de vie après " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(attente).count()) +
                                " s, arrêté");
}

namespace {

std::mutex signe_verrou;
int signe_descripteur = -1;
bool relance = false;
// The program's path whose place this run takes once it runs.
std::optional<std::filesystem::path> place_relance;

}  // namespace

void relance_signe_prendre() {
  const char* valeur = std::getenv(VARIABLE_SIGNE_RELANCE);
  const char* place = std::getenv(VARIABLE_PLACE_RELANCE);
  std::optional<std::filesystem::path> chemin;
  if (place && place[0] == '/') chemin = std::filesystem::path(place);
  ::unsetenv(VARIABLE_PLACE_RELANCE);
  if (!valeur) return;
  char* fin = nullptr;
  errno = 0;
  long n = std::strtol(valeur, &fin, 10);
  const bool lisible = fin != valeur && *fin == '\0' && errno == 0 && n > 2 && n <= INT_MAX;
  ::unsetenv(VARIABLE_SIGNE_RELANCE);
  if (!lisible) return;
  const int fd = static_cast<int>(n);
  // Only the socket a restart handed over.
  struct stat st {};
  const int drapeaux = ::fcntl(fd, F_GETFD);
  if (drapeaux < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::fcntl(fd, F_SETFD, drapeaux | FD_CLOEXEC);
  std::lock_guard l(signe_verrou);
  signe_descripteur = fd;
  relance = true;
  place_relance = chemin;
  if (chemin) {
    executable_place_regler(*chemin);
    // Named as the program, not as the file beside it (the threads started
    // from now on take this name too).
    ::prctl(PR_SET_NAME, chemin->filename().string().substr(0, 15).c_str(), 0, 0, 0);
  }
}

bool programme_relance() {
  std::lock_guard l(signe_verrou);
  return relance;
}

Resultat<void> relance_signaler() {
  std::lock_guard l(signe_verrou);
  if (signe_descripteur < 0) return {};
  if (place_relance) {
    // From now on a start of the program runs this one; the rename reaches
    // the disk with the folder before the old program is told.
    const auto source = nouveau_chemin(*place_relance);
    if (::rename(source.c_str(), place_relance->c_str()) != 0) {
      const int e = errno;
      ::close(signe_descripteur);
      signe_descripteur = -1;
      return erreur("programme non mis en place (" + erreur_systeme(e) + ")");
    }
    auto dossier = place_relance->parent_path();
    int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    place_relance.reset();
  }
  const char signe = '1';
  while (::send(signe_descripteur, &signe, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(signe_descripteur);
  signe_descripteur = -1;
  return {};
}

}  // namespace kaldo
