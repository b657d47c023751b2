#include "plateforme/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/fil.h"

namespace kaldo {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a connected start is given to say what it wants.
constexpr milliseconds DELAI_DEMANDE{2000};

std::string erreur_systeme(int code) { return std::system_category().message(code); }

// The socket's folder in the data folder, the one made when missing.
constexpr const char* CANAL_PRIVE = "instance.canal";

// A folder of the socket, opened (O_PATH), when it is this user's own and
// closed to everyone else; -1 and why otherwise.
int canal_ouvrir(const std::filesystem::path& dossier, std::string* pourquoi) {
  int d = ::open(dossier.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) {
    *pourquoi = dossier.string() + " : " + erreur_systeme(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(d, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(d);
    *pourquoi = dossier.string() + " ouvert à d'autres utilisateurs";
    return -1;
  }
  return d;
}

// The socket address of `nom` in the folder `dossier`, opened as `d`: its
// path, or, when that is too long for an address, the same file reached
// through the opened folder.
std::pair<sockaddr_un, socklen_t> adresse(const std::filesystem::path& dossier, int d, const std::string& nom) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string chemin = (dossier / nom).string();
  if (chemin.size() >= sizeof a.sun_path) chemin = "/proc/self/fd/" + std::to_string(d) + "/" + nom;
  const size_t n = std::min(chemin.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path, chemin.data(), n);
  return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1)};
}

// A socket listening at the place's name, in the first of its folders that
// takes it; -1 otherwise, said in one line with why. Called with the lock
// held: a socket file of this user found there was left by a program of the
// profile that has ended (or by one that let the lock go), and is replaced;
// anything else there is left alone.
int canal_ecouter(const LieuInstance& lieu) {
  std::string raison = "aucun dossier pour la prise";
  for (const auto& dossier : lieu.canaux) {
    if (dossier == lieu.dossier / CANAL_PRIVE && ::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) {
      raison = dossier.string() + " : " + erreur_systeme(errno);
      continue;
    }
    const int d = canal_ouvrir(dossier, &raison);
    if (d < 0) continue;
    struct stat st {};
    if (::fstatat(d, lieu.nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        raison = (dossier / lieu.nom).string() + " n'est pas une prise de ce programme";
        ::close(d);
        continue;
      }
      (void)::unlinkat(d, lieu.nom.c_str(), 0);
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto [a, longueur] = adresse(dossier, d, lieu.nom);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), longueur) == 0 && ::listen(s, 16) == 0) {
      ::close(d);
      return s;
    }
    raison = erreur_systeme(errno);
    if (s >= 0) ::close(s);
    ::close(d);
  }
  diagnostic("KALDO : les démarrages suivants ne seront pas reçus (" + raison + ")");
  return -1;
}

// Whether the peer of `fd` runs as this process's user.
bool meme_utilisateur(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0 && n == sizeof c && c.uid == ::geteuid();
}

// One line (without its '\n') read from `fd` before `fin`: none on a
// timeout, an empty text on an end or an error before it.
std::optional<std::string> ligne_lire(int fd, steady_clock::time_point fin) {
  std::string lu;
  for (;;) {
    const auto reste = std::chrono::duration_cast<milliseconds>(fin - steady_clock::now()).count();
    if (reste <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(reste));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    if (n < 0) return std::string();
    char c[32];
    ssize_t r = ::recv(fd, c, sizeof c, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return std::string();
    lu.append(c, static_cast<size_t>(r));
    if (auto f = lu.find('\n'); f != std::string::npos) return lu.substr(0, f);
    if (lu.size() > 16) return std::string();
  }
}

bool envoyer(int fd, std::string_view texte) {
  while (!texte.empty()) {
    ssize_t n = ::send(fd, texte.data(), texte.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    texte.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An accepted connection, closed with its last holder.
struct Connexion {
  int fd;
  explicit Connexion(int f) : fd(f) {}
  ~Connexion() { ::close(fd); }
};

std::mutex processus_verrou;
std::shared_ptr<Instance> processus_instance;

}  // namespace

LieuInstance instance_lieu(const std::filesystem::path& donnees) {
  if (sodium_init() < 0) invariant_rompu("libsodium indisponible");
  // The real path of what exists of it (it may not be made yet).
  std::error_code e;
  std::filesystem::path dossier = std::filesystem::weakly_canonical(std::filesystem::absolute(donnees, e), e);
  if (e || dossier.empty()) dossier = std::filesystem::absolute(donnees, e).lexically_normal();
  if (!dossier.has_filename()) dossier = dossier.parent_path();
  const std::string texte = dossier.string();
  unsigned char empreinte[16];
  crypto_generichash(empreinte, sizeof empreinte, reinterpret_cast<const unsigned char*>(texte.data()), texte.size(),
                     nullptr, 0);
  char hexa[sizeof empreinte * 2 + 1];
  sodium_bin2hex(hexa, sizeof hexa, empreinte, sizeof empreinte);
  LieuInstance lieu{dossier, dossier / "instance.verrou", std::string("kaldo-instance-") + hexa, {}};
  if (const char* session = std::getenv("XDG_RUNTIME_DIR"); session && session[0] == '/')
    lieu.canaux.emplace_back(session);
  lieu.canaux.push_back(dossier / CANAL_PRIVE);
  return lieu;
}

Instance::Instance(int verrou, int ecoute) : verrou_(verrou), ecoute_(ecoute) {}

Resultat<std::unique_ptr<Instance>> Instance::prendre(const LieuInstance& lieu) {
  if (auto r = dossier_creer(lieu.dossier); !r.ok()) return erreur("dossier des données non créé (" + r.erreur() + ")");
  int v = ::open(lieu.verrou.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (v < 0) return erreur("verrou " + lieu.verrou.string() + " non ouvert (" + erreur_systeme(errno) + ")");
  int r;
  while ((r = ::flock(v, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int e = errno;
    ::close(v);
    if (e == EWOULDBLOCK) return std::unique_ptr<Instance>();
    return erreur("verrou " + lieu.verrou.string() + " non pris (" + erreur_systeme(e) + ")");
  }
  const int s = canal_ecouter(lieu);
  std::unique_ptr<Instance> instance(new Instance(v, s));
  instance->demarrer();
  return instance;
}

Resultat<std::unique_ptr<Instance>> Instance::adopter(const LieuInstance& lieu, int verrou, int ecoute) {
  auto refus = [&](const std::string& pourquoi) -> Resultat<std::unique_ptr<Instance>> {
    ::close(verrou);
    if (ecoute >= 0) ::close(ecoute);
    return erreur(pourquoi);
  };
  struct stat recu {}, attendu {};
  if (::fstat(verrou, &recu) != 0 || !S_ISREG(recu.st_mode)) return refus("verrou transmis illisible");
  if (::stat(lieu.verrou.c_str(), &attendu) != 0 || recu.st_dev != attendu.st_dev || recu.st_ino != attendu.st_ino)
    return refus("verrou transmis étranger à " + lieu.verrou.string());
  // Held by the open file handed over: taking it again through it is
  // immediate; through another open file it is not.
  int r;
  while ((r = ::flock(verrou, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) return refus("verrou transmis non tenu");
  // The socket handed over, when it is the place's: listening, bound to the
  // place's name in one of its folders or through it.
  if (ecoute >= 0) {
    int ecoute_ok = 0, type = 0;
    socklen_t n1 = sizeof ecoute_ok, n2 = sizeof type;
    sockaddr_un nom{};
    socklen_t longueur = sizeof nom;
    const bool sienne =
        ::getsockopt(ecoute, SOL_SOCKET, SO_ACCEPTCONN, &ecoute_ok, &n1) == 0 && ecoute_ok &&
        ::getsockopt(ecoute, SOL_SOCKET, SO_TYPE, &type, &n2) == 0 && type == SOCK_STREAM &&
        ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&nom), &longueur) == 0 && nom.sun_family == AF_UNIX &&
        longueur > offsetof(sockaddr_un, sun_path) && nom.sun_path[0] == '/' &&
        std::string_view(nom.sun_path, ::strnlen(nom.sun_path, longueur - offsetof(sockaddr_un, sun_path)))
            .ends_with("/" + lieu.nom);
    if (!sienne) {
      ::close(ecoute);
      ecoute = -1;
    }
  }
  // None (the old program had none, or one of an older program's kind):
  // this one listens.
  if (ecoute < 0) ecoute = canal_ecouter(lieu);
  for (int fd : {verrou, ecoute}) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  std::unique_ptr<Instance> instance(new Instance(verrou, ecoute));
  instance->demarrer();
  return instance;
}

void Instance::demarrer() {
  reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ecoute_ < 0 || reveil_ < 0) return;
  try {
    fil_ = std::thread([this] {
      fil_nommer("instance");
      boucle();
    });
  } catch (const std::system_error& e) {
    diagnostic(std::string("KALDO : les démarrages suivants ne seront pas reçus (") + e.what() + ")");
  }
}

Instance::~Instance() {
  {
    std::lock_guard l(m_);
    arret_ = true;
  }
  if (reveil_ >= 0) (void)::eventfd_write(reveil_, 1);
  if (fil_.joinable()) fil_.join();
  for (int fd : {ecoute_, verrou_, reveil_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Instance::traiter(TraiterInstance traiter) {
  std::vector<std::pair<DemandeInstance, RepondreInstance>> attente;
  {
    std::lock_guard l(m_);
    traiter_ = traiter;
    attente.swap(en_attente_);
  }
  for (auto& [d, r] : attente) traiter(d, std::move(r));
}

void Instance::suspendre(bool suspendue) {
  {
    std::lock_guard l(m_);
    suspendue_ = suspendue;
  }
  if (reveil_ >= 0) (void)::eventfd_write(reveil_, 1);
}

void Instance::livrer(DemandeInstance demande, RepondreInstance repondre) {
  TraiterInstance t;
  {
    std::lock_guard l(m_);
    if (!traiter_) {
      en_attente_.emplace_back(demande, std::move(repondre));
      return;
    }
    t = traiter_;
  }
  t(demande, std::move(repondre));
}

void Instance::boucle() {
  for (;;) {
    bool suspendue;
    {
      std::lock_guard l(m_);
      if (arret_) return;
      suspendue = suspendue_;
    }
    pollfd p[2] = {{reveil_, POLLIN, 0}, {ecoute_, POLLIN, 0}};
    int n = ::poll(p, suspendue ? 1 : 2, -1);
    if (n <= 0) continue;
    if (p[0].revents) {
      eventfd_t v;
      (void)::eventfd_read(reveil_, &v);
      continue;
    }
    if (suspendue || !p[1].revents) continue;
    // Suspended during the wait: the connection is left to the new program.
    {
      std::lock_guard l(m_);
      if (suspendue_ || arret_) continue;
    }
    int c = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    auto connexion = std::make_shared<Connexion>(c);
    if (!meme_utilisateur(c)) continue;
    auto ligne = ligne_lire(c, steady_clock::now() + DELAI_DEMANDE);
    DemandeInstance demande;
    if (ligne == "montrer") demande = DemandeInstance::montrer;
    else if (ligne == "cacher") demande = DemandeInstance::cacher;
    else continue;
    livrer(demande, [connexion](bool faite) { (void)envoyer(connexion->fd, faite ? "ok\n" : "fin\n"); });
  }
}

void instance_processus_regler(std::shared_ptr<Instance> instance) {
  std::lock_guard l(processus_verrou);
  processus_instance = std::move(instance);
}

std::shared_ptr<Instance> instance_processus() {
  std::lock_guard l(processus_verrou);
  return processus_instance;
}

std::optional<std::pair<int, int>> instance_relance_prendre() {
  const char* valeur = std::getenv(VARIABLE_INSTANCE_RELANCE);
  if (!valeur) return std::nullopt;
  int v = -1, e = -1;
  char reste = 0;
  const int lus = std::sscanf(valeur, "%d %d%c", &v, &e, &reste);
  const bool lisible = (lus == 1 && v > 2) || (lus == 2 && v > 2 && e > 2 && v != e);
  if (lus == 1) e = -1;
  ::unsetenv(VARIABLE_INSTANCE_RELANCE);
  if (!lisible || ::fcntl(v, F_GETFD) < 0 || (e >= 0 && ::fcntl(e, F_GETFD) < 0)) return std::nullopt;
  return std::pair{v, e};
}

ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, milliseconds limite) {
  const auto fin = steady_clock::now() + limite;
  // The first of the place's folders where someone listens.
  std::optional<Connexion> c;
  for (const auto& dossier : lieu.canaux) {
    std::string pourquoi;
    const int d = canal_ouvrir(dossier, &pourquoi);
    if (d < 0) continue;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      ::close(d);
      return ReponseInstance::absente;
    }
    auto [a, longueur] = adresse(dossier, d, lieu.nom);
    int r;
    while ((r = ::connect(s, reinterpret_cast<sockaddr*>(&a), longueur)) != 0 && errno == EINTR) {
    }
    const int e = errno;
    ::close(d);
    if (r == 0) {
      c.emplace(s);
      break;
    }
    ::close(s);
    // A full queue: nobody takes the connections any more.
    if (e == EAGAIN) return ReponseInstance::muette;
  }
  if (!c) return ReponseInstance::absente;
  const int s = c->fd;
  if (!meme_utilisateur(s)) return ReponseInstance::etrangere;
  if (!envoyer(s, demande == DemandeInstance::montrer ? "montrer\n" : "cacher\n")) return ReponseInstance::absente;
  auto reponse = ligne_lire(s, fin);
  if (!reponse) return ReponseInstance::muette;
  if (*reponse == "ok") return ReponseInstance::faite;
  if (*reponse == "fin") return ReponseInstance::en_fin;
  return ReponseInstance::absente;
}

bool programme_remplace(const std::filesystem::path& programme) {
  struct stat courant {}, fichier {};
  if (::stat("/proc/self/exe", &courant) != 0) return false;
  if (::stat(programme.c_str(), &fichier) != 0) return false;
  return courant.st_dev != fichier.st_dev || courant.st_ino != fichier.st_ino;
}

}  // namespace kaldo
