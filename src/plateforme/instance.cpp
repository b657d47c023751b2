#include "plateforme/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
// Between two tries at a socket that is missing (its folder gone, or the
// data folder's own emptied while the data folder stays).
constexpr milliseconds PAS_ENTRETIEN{5000};

std::string erreur_systeme(int code) { return std::system_category().message(code); }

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

// A connection to the socket at `nom` in `dossier` (opened as `d`), not
// waiting: its descriptor, or -1 and the system's reason (EAGAIN: someone
// listens but takes no connection any more).
int joindre(const std::filesystem::path& dossier, int d, const std::string& nom, int* raison) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    *raison = errno;
    return -1;
  }
  auto [a, longueur] = adresse(dossier, d, nom);
  int r;
  while ((r = ::connect(s, reinterpret_cast<sockaddr*>(&a), longueur)) != 0 && errno == EINTR) {
  }
  if (r == 0) return s;
  *raison = errno;
  ::close(s);
  return -1;
}

// What is at a socket's name in its folder (opened as `d`).
enum class Occupant {
  rien,
  perimee,  // a socket of this user that nobody listens on: its program has ended
  vivante,  // a socket of this user that someone listens on
  autre,    // not a socket of this user: left alone, never followed
};
Occupant occupant(const CanalInstance& c, int d) {
  struct stat st {};
  if (::fstatat(d, c.nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Occupant::rien;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return Occupant::autre;
  int raison = 0;
  const int s = joindre(c.dossier, d, c.nom, &raison);
  if (s >= 0) {
    ::close(s);
    return Occupant::vivante;
  }
  if (raison == EAGAIN) return Occupant::vivante;
  if (raison == ENOENT) return Occupant::rien;
  return Occupant::perimee;
}

// A channel's folder, made first when it is the data folder's own.
int canal_preparer(const CanalInstance& c, std::string* raison) {
  if (c.prive && ::mkdir(c.dossier.c_str(), 0700) != 0 && errno != EEXIST) {
    *raison = c.dossier.string() + " : " + erreur_systeme(errno);
    return -1;
  }
  return canal_ouvrir(c.dossier, raison);
}

// What to do with a socket of this user found listening at a name.
enum class SiVivante {
  laisser,   // the running program's own made again: someone else's now, left alone
  remplacer  // a restart's new program: the old program's, which takes nothing
};

// Listening at the channel `c`: the socket, and the file it is bound to;
// -1 with why otherwise.
struct Etabli {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string raison;
};
Etabli canal_etablir(const CanalInstance& c, SiVivante si_vivante) {
  Etabli r;
  const int d = canal_preparer(c, &r.raison);
  if (d < 0) return r;
  switch (occupant(c, d)) {
    case Occupant::rien:
      break;
    case Occupant::autre:
      r.raison = (c.dossier / c.nom).string() + " n'est pas une prise de ce programme";
      ::close(d);
      return r;
    case Occupant::vivante:
      if (si_vivante == SiVivante::laisser) {
        r.raison = (c.dossier / c.nom).string() + " : un autre programme y écoute";
        ::close(d);
        return r;
      }
      [[fallthrough]];
    case Occupant::perimee:
      (void)::unlinkat(d, c.nom.c_str(), 0);
      break;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [a, longueur] = adresse(c.dossier, d, c.nom);
  struct stat st {};
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), longueur) == 0 && ::listen(s, 16) == 0 &&
      ::fstatat(d, c.nom.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ::close(d);
    r.fd = s;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    return r;
  }
  r.raison = (c.dossier / c.nom).string() + " : " + erreur_systeme(errno);
  if (s >= 0) ::close(s);
  ::close(d);
  return r;
}

// Whether the file at the channel's name is still the one its socket was
// bound to.
bool canal_intact(const CanalInstance& c, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, (c.dossier / c.nom).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_dev == dev && st.st_ino == ino;
}

// The lock file of `lieu` opened and locked without waiting: its descriptor,
// or -1 and the system's reason, EWOULDBLOCK when another holds it
// (`ouvert`: the file was opened).
int verrou_prendre(const LieuInstance& lieu, int* raison, bool* ouvert = nullptr) {
  int v = ::open(lieu.verrou.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (ouvert) *ouvert = v >= 0;
  if (v < 0) {
    *raison = errno;
    return -1;
  }
  int r;
  while ((r = ::flock(v, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return v;
  *raison = errno;
  ::close(v);
  return -1;
}

// Whether `fd` is the file at `chemin`.
bool meme_fichier(int fd, const std::filesystem::path& chemin) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(chemin.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void ne_plus_recevoir(const std::string& raison) {
  diagnostic("KALDO : les démarrages suivants ne seront pas reçus (" + raison + ")");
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
    lieu.canaux.push_back({session, lieu.nom, false});
  lieu.canaux.push_back({dossier / DOSSIER_PRISE_DONNEES, NOM_PRISE_DONNEES, true});
  return lieu;
}

Instance::Instance(LieuInstance lieu, int verrou, std::vector<Ecoute> ecoutes)
    : lieu_(std::move(lieu)), verrou_(verrou), ecoutes_(std::move(ecoutes)) {}

Resultat<std::unique_ptr<Instance>> Instance::prendre(const LieuInstance& lieu) {
  if (auto r = dossier_creer(lieu.dossier); !r.ok()) return erreur("dossier des données non créé (" + r.erreur() + ")");
  int raison = 0;
  bool ouvert = false;
  const int v = verrou_prendre(lieu, &raison, &ouvert);
  if (v < 0 && raison == EWOULDBLOCK) return std::unique_ptr<Instance>();
  if (v < 0) {
    return erreur("verrou " + lieu.verrou.string() + (ouvert ? " non pris (" : " non ouvert (") + erreur_systeme(raison) +
                  ")");
  }
  // A program that listens at one of the names holds the place all the
  // same: its lock went with a data folder deleted under it. Looked at
  // before any socket of this start is made.
  for (const auto& c : lieu.canaux) {
    std::string pourquoi;
    const int d = canal_preparer(c, &pourquoi);
    if (d < 0) continue;
    const bool vivante = occupant(c, d) == Occupant::vivante;
    ::close(d);
    if (vivante) {
      ::close(v);
      return std::unique_ptr<Instance>();
    }
  }
  std::vector<Ecoute> ecoutes;
  std::string raisons;
  for (const auto& c : lieu.canaux) {
    auto e = canal_etablir(c, SiVivante::laisser);
    if (e.fd < 0) raisons += (raisons.empty() ? "" : " ; ") + e.raison;
    ecoutes.push_back({c, e.fd, e.dev, e.ino});
  }
  if (std::ranges::none_of(ecoutes, [](const Ecoute& e) { return e.fd >= 0; }))
    ne_plus_recevoir(raisons.empty() ? "aucun dossier pour la prise" : raisons);
  std::unique_ptr<Instance> instance(new Instance(lieu, v, std::move(ecoutes)));
  instance->demarrer();
  return instance;
}

Resultat<std::unique_ptr<Instance>> Instance::adopter(const LieuInstance& lieu, int verrou, std::vector<int> transmises) {
  auto refus = [&](const std::string& pourquoi) -> Resultat<std::unique_ptr<Instance>> {
    ::close(verrou);
    for (int fd : transmises) {
      if (fd >= 0) ::close(fd);
    }
    return erreur(pourquoi);
  };
  struct stat recu {};
  if (::fstat(verrou, &recu) != 0 || !S_ISREG(recu.st_mode)) return refus("verrou transmis illisible");
  if (!meme_fichier(verrou, lieu.verrou)) return refus("verrou transmis étranger à " + lieu.verrou.string());
  // Held by the open file handed over: taking it again through it is
  // immediate; through another open file it is not.
  int r;
  while ((r = ::flock(verrou, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) return refus("verrou transmis non tenu");
  std::vector<Ecoute> ecoutes;
  for (const auto& c : lieu.canaux) ecoutes.push_back({c, -1, 0, 0});
  // A socket handed over goes to the channel it is bound at, listening, when
  // that name still leads to it.
  for (int fd : transmises) {
    if (fd < 0) continue;
    int ecoute_ok = 0, type = 0;
    socklen_t n1 = sizeof ecoute_ok, n2 = sizeof type;
    sockaddr_un nom{};
    socklen_t longueur = sizeof nom;
    const bool lisible = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &ecoute_ok, &n1) == 0 && ecoute_ok &&
                         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n2) == 0 && type == SOCK_STREAM &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&nom), &longueur) == 0 &&
                         nom.sun_family == AF_UNIX && longueur > offsetof(sockaddr_un, sun_path) && nom.sun_path[0] == '/';
    const std::string_view chemin =
        lisible ? std::string_view(nom.sun_path, ::strnlen(nom.sun_path, longueur - offsetof(sockaddr_un, sun_path)))
                : std::string_view();
    Ecoute* place = nullptr;
    for (auto& e : ecoutes) {
      const std::string attendu = (e.canal.dossier / e.canal.nom).string();
      // Bound through its opened folder when the path is too long.
      const bool sienne = chemin == attendu || (chemin.starts_with("/proc/self/fd/") && chemin.ends_with("/" + e.canal.nom) &&
                                                attendu.size() >= sizeof nom.sun_path);
      if (sienne && e.fd < 0) place = &e;
    }
    struct stat st {};
    if (place && ::fstatat(AT_FDCWD, (place->canal.dossier / place->canal.nom).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode)) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      place->fd = fd;
      place->dev = st.st_dev;
      place->ino = st.st_ino;
    } else {
      ::close(fd);
    }
  }
  // None (the old program had none there, or one of an older program's
  // kind): this one listens.
  std::string raisons;
  for (auto& e : ecoutes) {
    if (e.fd >= 0) continue;
    auto etabli = canal_etablir(e.canal, SiVivante::remplacer);
    if (etabli.fd < 0) raisons += (raisons.empty() ? "" : " ; ") + etabli.raison;
    e.fd = etabli.fd;
    e.dev = etabli.dev;
    e.ino = etabli.ino;
  }
  if (std::ranges::none_of(ecoutes, [](const Ecoute& e) { return e.fd >= 0; }))
    ne_plus_recevoir(raisons.empty() ? "aucun dossier pour la prise" : raisons);
  ::fcntl(verrou, F_SETFD, ::fcntl(verrou, F_GETFD) | FD_CLOEXEC);
  std::unique_ptr<Instance> instance(new Instance(lieu, verrou, std::move(ecoutes)));
  instance->demarrer();
  return instance;
}

void Instance::demarrer() {
  reveil_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  veille_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (reveil_ < 0) return;
  veiller();
  try {
    fil_ = std::thread([this] {
      fil_nommer("instance");
      boucle();
    });
  } catch (const std::system_error& e) {
    ne_plus_recevoir(e.what());
  }
}

Instance::~Instance() {
  {
    std::lock_guard l(m_);
    arret_ = true;
  }
  if (reveil_ >= 0) (void)::eventfd_write(reveil_, 1);
  if (fil_.joinable()) fil_.join();
  for (const auto& e : ecoutes_) {
    if (e.fd >= 0) ::close(e.fd);
  }
  for (int fd : {verrou_, reveil_, veille_}) {
    if (fd >= 0) ::close(fd);
  }
}

int Instance::verrou() const {
  std::lock_guard l(m_);
  return verrou_;
}

std::vector<int> Instance::ecoutes() const {
  std::lock_guard l(m_);
  std::vector<int> r;
  for (const auto& e : ecoutes_) {
    if (e.fd >= 0) r.push_back(e.fd);
  }
  return r;
}

Instance::Descripteurs Instance::dupliquer(int plancher) const {
  std::lock_guard l(m_);
  Descripteurs d;
  d.verrou = verrou_ >= 0 ? ::fcntl(verrou_, F_DUPFD_CLOEXEC, plancher) : -1;
  if (d.verrou < 0) return d;
  for (const auto& e : ecoutes_) {
    if (e.fd < 0) continue;
    if (int c = ::fcntl(e.fd, F_DUPFD_CLOEXEC, plancher); c >= 0) d.ecoutes.push_back(c);
  }
  return d;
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

// The folders whose changes may take a socket's file away: each socket's,
// and the data folder, whose deletion takes its own with it.
void Instance::veiller() {
  if (veille_ < 0) return;
  constexpr uint32_t ENTREES = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE;
  constexpr uint32_t SOI = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
  for (const auto& c : lieu_.canaux) (void)::inotify_add_watch(veille_, c.dossier.c_str(), ENTREES | SOI | IN_ONLYDIR);
  (void)::inotify_add_watch(veille_, lieu_.dossier.c_str(), SOI | IN_ONLYDIR);
}

bool Instance::entretenir(bool donnees) {
  bool manque = false;
  // The data folder made again (it was deleted): the lock's file with it,
  // so that a later start finds the place held there and a restart can hand
  // it over. Taken by another meanwhile (a start that found this program
  // at one of its sockets, and is letting it go), it is tried again later.
  if (donnees && dossier_creer(lieu_.dossier).ok()) {
    int actuel;
    {
      std::lock_guard l(m_);
      actuel = verrou_;
    }
    if (!meme_fichier(actuel, lieu_.verrou)) {
      int raison = 0;
      const int v = verrou_prendre(lieu_, &raison);
      if (v >= 0) {
        std::lock_guard l(m_);
        ::close(verrou_);
        verrou_ = v;
      } else {
        manque = true;
      }
    }
  }
  for (size_t i = 0; i < ecoutes_.size(); ++i) {
    Ecoute e;
    {
      std::lock_guard l(m_);
      e = ecoutes_[i];
    }
    if (e.fd >= 0 && canal_intact(e.canal, e.dev, e.ino)) continue;
    // Lost. The data folder's own is made again only with `donnees`.
    Etabli etabli;
    if (!e.canal.prive || donnees) etabli = canal_etablir(e.canal, SiVivante::laisser);
    if (etabli.fd < 0) manque = true;
    if (e.fd < 0 && etabli.fd < 0) continue;
    std::lock_guard l(m_);
    if (ecoutes_[i].fd >= 0) ::close(ecoutes_[i].fd);
    ecoutes_[i].fd = etabli.fd;
    ecoutes_[i].dev = etabli.dev;
    ecoutes_[i].ino = etabli.ino;
  }
  veiller();
  return manque;
}

void Instance::boucle() {
  bool etait_suspendue = false;
  bool manque;
  {
    std::lock_guard l(m_);
    manque = std::ranges::any_of(ecoutes_, [](const Ecoute& e) { return e.fd < 0; });
  }
  for (;;) {
    bool suspendue;
    std::vector<int> ecoutes;
    {
      std::lock_guard l(m_);
      if (arret_) return;
      suspendue = suspendue_;
      for (const auto& e : ecoutes_) ecoutes.push_back(e.fd);
    }
    // Given back after a restart that did not come up: its sockets as they
    // are now.
    if (etait_suspendue && !suspendue) {
      etait_suspendue = false;
      manque = entretenir(true);
      continue;
    }
    etait_suspendue = suspendue;
    std::vector<pollfd> p{{reveil_, POLLIN, 0}, {veille_, POLLIN, 0}};
    if (!suspendue) {
      for (int fd : ecoutes) p.push_back({fd, POLLIN, 0});
    }
    const int attente = manque && !suspendue ? static_cast<int>(PAS_ENTRETIEN.count()) : -1;
    int n = ::poll(p.data(), p.size(), attente);
    if (n < 0) continue;
    if (n == 0) {
      manque = entretenir(true);
      continue;
    }
    if (p[0].revents) {
      eventfd_t v;
      (void)::eventfd_read(reveil_, &v);
      continue;
    }
    if (p[1].revents) {
      // What became of the sockets' folders; the data folder's own socket
      // is made again at once only when the data folder itself went (a
      // deletion of the whole folder is over then: nothing made inside it
      // stops it), else at the next try.
      alignas(inotify_event) char tampon[4096];
      bool regarder = false, donnees = false;
      ssize_t lu;
      while ((lu = ::read(veille_, tampon, sizeof tampon)) > 0) {
        for (ssize_t k = 0; k < lu;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(tampon + k);
          k += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          const std::string_view nom = ev->len ? std::string_view(ev->name) : std::string_view();
          if (ev->mask & IN_Q_OVERFLOW) regarder = true;
          if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) regarder = true;
          if (nom == lieu_.nom || nom == NOM_PRISE_DONNEES) regarder = true;
        }
      }
      if (regarder) {
        struct stat st {};
        donnees = ::stat(lieu_.dossier.c_str(), &st) != 0;
        if (!suspendue) manque = entretenir(donnees);
      }
      continue;
    }
    if (suspendue) continue;
    for (size_t k = 2; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      // Suspended during the wait: the connection is left to the new program.
      {
        std::lock_guard l(m_);
        if (suspendue_ || arret_) break;
      }
      int c = ::accept4(p[k].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
}

void instance_processus_regler(std::shared_ptr<Instance> instance) {
  std::lock_guard l(processus_verrou);
  processus_instance = std::move(instance);
}

std::shared_ptr<Instance> instance_processus() {
  std::lock_guard l(processus_verrou);
  return processus_instance;
}

std::optional<DescripteursRelance> instance_relance_prendre() {
  const char* valeur = std::getenv(VARIABLE_INSTANCE_RELANCE);
  if (!valeur) return std::nullopt;
  // Numbers, each after one space, and nothing else.
  int n[1 + ECOUTES_RELANCE_MAX];
  int lus = 0;
  const char* c = valeur;
  bool lisible = true;
  while (lisible && *c) {
    if (lus > 0 && *c++ != ' ') lisible = false;
    char* fin = nullptr;
    errno = 0;
    const long v = std::strtol(c, &fin, 10);
    if (!lisible || fin == c || errno != 0 || v > INT_MAX || lus == static_cast<int>(std::size(n))) lisible = false;
    else n[lus++] = static_cast<int>(v);
    c = fin;
  }
  ::unsetenv(VARIABLE_INSTANCE_RELANCE);
  if (!lisible || lus < 1) return std::nullopt;
  for (int k = 0; k < lus; ++k) {
    if (n[k] <= 2 || ::fcntl(n[k], F_GETFD) < 0) return std::nullopt;
    for (int m = 0; m < k; ++m) {
      if (n[m] == n[k]) return std::nullopt;
    }
  }
  DescripteursRelance d{n[0], {}};
  for (int k = 1; k < lus; ++k) d.ecoutes.push_back(n[k]);
  return d;
}

ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, milliseconds limite) {
  const auto fin = steady_clock::now() + limite;
  // The first of the place's sockets where someone listens.
  std::optional<Connexion> c;
  for (const auto& canal : lieu.canaux) {
    std::string pourquoi;
    const int d = canal_ouvrir(canal.dossier, &pourquoi);
    if (d < 0) continue;
    int raison = 0;
    const int s = joindre(canal.dossier, d, canal.nom, &raison);
    ::close(d);
    if (s >= 0) {
      c.emplace(s);
      break;
    }
    // A full queue: nobody takes the connections any more.
    if (raison == EAGAIN) return ReponseInstance::muette;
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
