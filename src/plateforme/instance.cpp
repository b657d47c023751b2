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

// The socket address of `prise` in the abstract namespace, and its length.
std::pair<sockaddr_un, socklen_t> adresse(const std::string& prise) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::min(prise.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, prise.data(), n);
  return {a, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)};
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

LieuInstance instance_lieu(const std::filesystem::path& configuration, const std::filesystem::path& donnees) {
  if (sodium_init() < 0) invariant_rompu("libsodium indisponible");
  const std::string dossiers = configuration.string() + '\0' + donnees.string();
  unsigned char empreinte[16];
  crypto_generichash(empreinte, sizeof empreinte, reinterpret_cast<const unsigned char*>(dossiers.data()),
                     dossiers.size(), nullptr, 0);
  char hexa[sizeof empreinte * 2 + 1];
  sodium_bin2hex(hexa, sizeof hexa, empreinte, sizeof empreinte);
  return LieuInstance{donnees, donnees / "instance.verrou",
                      "kaldo-desktop/" + std::to_string(::geteuid()) + "/" + hexa};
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
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto [a, longueur] = adresse(lieu.prise);
  if (s >= 0 && (::bind(s, reinterpret_cast<sockaddr*>(&a), longueur) != 0 || ::listen(s, 16) != 0)) {
    const int e = errno;
    ::close(s);
    s = -1;
    errno = e;
  }
  if (s < 0) diagnostic("KALDO : les démarrages suivants ne seront pas reçus (" + erreur_systeme(errno) + ")");
  std::unique_ptr<Instance> instance(new Instance(v, s));
  instance->demarrer();
  return instance;
}

Resultat<std::unique_ptr<Instance>> Instance::adopter(const LieuInstance& lieu, int verrou, int ecoute) {
  auto refus = [&](const std::string& pourquoi) -> Resultat<std::unique_ptr<Instance>> {
    ::close(verrou);
    ::close(ecoute);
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
  int ecoute_ok = 0, type = 0;
  socklen_t n1 = sizeof ecoute_ok, n2 = sizeof type;
  if (::getsockopt(ecoute, SOL_SOCKET, SO_ACCEPTCONN, &ecoute_ok, &n1) != 0 || !ecoute_ok ||
      ::getsockopt(ecoute, SOL_SOCKET, SO_TYPE, &type, &n2) != 0 || type != SOCK_STREAM)
    return refus("prise transmise sans écoute");
  sockaddr_un nom{};
  socklen_t longueur = sizeof nom;
  auto [a, attendue] = adresse(lieu.prise);
  if (::getsockname(ecoute, reinterpret_cast<sockaddr*>(&nom), &longueur) != 0 || nom.sun_family != AF_UNIX ||
      longueur != attendue || std::memcmp(nom.sun_path, a.sun_path, attendue - offsetof(sockaddr_un, sun_path)) != 0)
    return refus("prise transmise étrangère");
  for (int fd : {verrou, ecoute}) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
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
  const bool lisible = std::sscanf(valeur, "%d %d%c", &v, &e, &reste) == 2 && v > 2 && e > 2 && v != e;
  ::unsetenv(VARIABLE_INSTANCE_RELANCE);
  if (!lisible || ::fcntl(v, F_GETFD) < 0 || ::fcntl(e, F_GETFD) < 0) return std::nullopt;
  return std::pair{v, e};
}

ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, milliseconds limite) {
  const auto fin = steady_clock::now() + limite;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return ReponseInstance::absente;
  Connexion c(s);
  auto [a, longueur] = adresse(lieu.prise);
  int r;
  while ((r = ::connect(s, reinterpret_cast<sockaddr*>(&a), longueur)) != 0 && errno == EINTR) {
  }
  // A full queue: nobody takes the connections any more.
  if (r != 0) return errno == EAGAIN ? ReponseInstance::muette : ReponseInstance::absente;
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
