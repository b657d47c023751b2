#include "plateforme/fichiers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "plateforme/dossiers.h"

namespace kaldo {

namespace {

std::string erreur_systeme(int code) { return std::system_category().message(code); }

std::string cle_de(const std::filesystem::path& cible) {
  std::error_code ec;
  auto absolu = std::filesystem::absolute(cible, ec);
  return (ec ? cible : absolu).lexically_normal().string();
}

// The lock of a target, whether this process already cleared the temporary
// files that dead processes left beside it, and the temporary files of its
// writes under way, which an ending that gives up on them removes (each with
// the target's path as its writer named it).
struct Cible {
  std::shared_ptr<std::mutex> verrou;
  bool nettoyee = false;
  bool abandonnee = false;
  std::map<std::string, std::string> temporaires;
};

constexpr std::string_view ECRITURE_ABANDONNEE = "écriture abandonnée à la fermeture";

// Held only for a lookup, or while a temporary file is created and noted, so
// that an abandonment never misses one.
std::timed_mutex garde_cibles;
std::map<std::string, Cible> cibles;
bool tout_abandonne = false;

// The writes of the process, and the suspension that a restart's old program
// puts on them before the new one starts.
struct Porte {
  std::mutex m;
  std::condition_variable changee;
  bool suspendue = false;
  unsigned en_cours = 0;
};
Porte& porte() {
  static Porte p;
  return p;
}

// The threads whose writes wait out a suspension, and those whose writes
// pass it.
thread_local bool attend_la_reprise = false;
thread_local bool passe_la_suspension = false;

// One write or deletion going to the disk. While the writes are suspended it
// waits for their resumption when `attendre`, and is refused otherwise.
class Passage {
 public:
  explicit Passage(bool attendre) {
    auto& p = porte();
    std::unique_lock<std::mutex> l(p.m);
    if (!passe_la_suspension) {
      if (p.suspendue && !attendre) return;
      p.changee.wait(l, [&] { return !p.suspendue; });
    }
    ++p.en_cours;
    admis_ = true;
  }
  ~Passage() {
    if (!admis_) return;
    auto& p = porte();
    std::lock_guard<std::mutex> l(p.m);
    --p.en_cours;
    p.changee.notify_all();
  }
  Passage(const Passage&) = delete;
  Passage& operator=(const Passage&) = delete;
  bool admis() const { return admis_; }

 private:
  bool admis_ = false;
};

// The temporary file of a write under way, noted for an abandonment until
// the write is over.
class TemporaireNote {
 public:
  TemporaireNote(std::string cle, std::string chemin) : cle_(std::move(cle)), chemin_(std::move(chemin)) {}
  ~TemporaireNote() {
    std::lock_guard<std::timed_mutex> l(garde_cibles);
    cibles[cle_].temporaires.erase(chemin_);
  }
  TemporaireNote(const TemporaireNote&) = delete;
  TemporaireNote& operator=(const TemporaireNote&) = delete;

 private:
  std::string cle_, chemin_;
};


std::set<std::string> abandonner(const std::optional<std::string>& cle) {
  std::set<std::string> abandonnees;
  std::unique_lock<std::timed_mutex> l(garde_cibles, std::defer_lock);
  // A write stuck while creating its file holds the lock: the process ends
  // without waiting for it.
  if (!l.try_lock_for(std::chrono::milliseconds(200))) return abandonnees;
  if (cle) cibles[*cle].abandonnee = true;
  else tout_abandonne = true;
  for (auto& [k, c] : cibles) {
    if (cle && k != *cle) continue;
    for (const auto& [temporaire, cible] : c.temporaires) {
      ::unlink(temporaire.c_str());
      abandonnees.insert(cible);
    }
  }
  return abandonnees;
}

bool chiffres(std::string_view t) {
  if (t.empty() || t.size() > 18) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<stem>.<processus>-<fil>.tmp": the process number when the name is one of
// ours for `stem`.
std::optional<long> processus_du_temporaire(std::string_view nom, std::string_view stem) {
  constexpr std::string_view fin = ".tmp";
  if (nom.size() <= stem.size() + 1 + fin.size() || !nom.starts_with(stem) || nom[stem.size()] != '.' ||
      !nom.ends_with(fin)) {
    return std::nullopt;
  }
  std::string_view milieu = nom.substr(stem.size() + 1, nom.size() - stem.size() - 1 - fin.size());
  auto tiret = milieu.find('-');
  if (tiret == std::string_view::npos) return std::nullopt;
  std::string_view processus = milieu.substr(0, tiret), fil = milieu.substr(tiret + 1);
  if (!chiffres(processus) || !chiffres(fil)) return std::nullopt;
  return std::stol(std::string(processus));
}

// The temporary files of `cible` whose process no longer runs: what a crash
// left mid-write. One listing of the folder, once per target and process.
void temporaires_morts_effacer(const std::filesystem::path& cible) {
  auto dossier = cible.parent_path();
  if (dossier.empty()) dossier = ".";
  const std::string stem = cible.stem().string();
  const long moi = static_cast<long>(::getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
    auto processus = processus_du_temporaire(it->path().filename().string(), stem);
    if (!processus || *processus == moi || *processus <= 0) continue;
    if (::kill(static_cast<pid_t>(*processus), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignore;
    std::filesystem::remove(it->path(), ignore);
  }
}

// The target's lock; clears its dead temporary files on the first call.
std::shared_ptr<std::mutex> verrou_de(const std::filesystem::path& cible, const std::string& cle) {
  std::shared_ptr<std::mutex> verrou;
  bool nettoyer = false;
  {
    std::lock_guard<std::timed_mutex> l(garde_cibles);
    auto& c = cibles[cle];
    if (!c.verrou) c.verrou = std::make_shared<std::mutex>();
    verrou = c.verrou;
    nettoyer = !c.nettoyee;
    c.nettoyee = true;
  }
  if (nettoyer) {
    std::lock_guard<std::mutex> l(*verrou);
    temporaires_morts_effacer(cible);
  }
  return verrou;
}

// Folders without a flush of their own (some shared and network file
// systems): the rename is as durable there as the file system makes it.
bool synchronisation_dossier_absente(int e) {
  return e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP;
}

int ouvrir(const std::filesystem::path& p, int drapeaux, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p.c_str(), drapeaux | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The calling thread's temporary file for one write of `cible`, made empty
// (0600) while the target's lock is held, and noted for an abandonment: both
// last as long as it. `erreur` when it could not be made (nothing to remove
// then).
class Temporaire {
 public:
  explicit Temporaire(const std::filesystem::path& cible)
      : cle_(cle_de(cible)), verrou_(verrou_de(cible, cle_)), garde_(*verrou_), chemin(fichier_chemin_temporaire(cible)) {
    std::lock_guard<std::timed_mutex> g(garde_cibles);
    Cible& c = cibles[cle_];
    if (tout_abandonne || c.abandonnee) {
      erreur = std::string(ECRITURE_ABANDONNEE);
      return;
    }
    fd = ouvrir(chemin, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      erreur = erreur_systeme(errno);
      return;
    }
    c.temporaires.emplace(chemin.string(), cible.string());
    note_.emplace(cle_, chemin.string());
  }
  Temporaire(const Temporaire&) = delete;
  Temporaire& operator=(const Temporaire&) = delete;

 private:
  std::string cle_;
  std::shared_ptr<std::mutex> verrou_;
  std::lock_guard<std::mutex> garde_;

 public:
  const std::filesystem::path chemin;
  int fd = -1;
  std::optional<std::string> erreur;

 private:
  std::optional<TemporaireNote> note_;  // last: gone before the lock
};

}  // namespace

std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible, long processus, long fil) {
  std::filesystem::path t = cible;
  t.replace_extension(std::to_string(processus) + "-" + std::to_string(fil) + ".tmp");
  return t;
}

std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible) {
  return fichier_chemin_temporaire(cible, static_cast<long>(::getpid()), static_cast<long>(::gettid()));
}

Resultat<void> fichier_ecrire_atomique(const std::filesystem::path& cible, std::string_view octets,
                                       unsigned mode) {
  Passage passage(attend_la_reprise);
  if (!passage.admis()) return erreur(std::string(ECRITURE_SUSPENDUE));
  const Temporaire t(cible);
  if (t.erreur) return erreur(*t.erreur);
  const int fd = t.fd;
  const auto& temporaire = t.chemin;
  // Nothing of a failed write stays: the name is this thread's alone.
  auto echec = [&](int e, bool ouvert) -> Resultat<void> {
    if (ouvert) ::close(fd);
    ::unlink(temporaire.c_str());
    return erreur(erreur_systeme(e));
  };
  // A stale temporary file keeps its mode through O_TRUNC.
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) return echec(errno, true);
  size_t fait = 0;
  while (fait < octets.size()) {
    ssize_t n = ::write(fd, octets.data() + fait, octets.size() - fait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return echec(errno, true);
    }
    fait += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return echec(errno, true);
  if (::close(fd) != 0) return echec(errno, false);
  if (::rename(temporaire.c_str(), cible.c_str()) != 0) return echec(errno, false);

  // The rename itself reaches the disk with the folder: until then a power
  // cut may bring the previous content back, so the write has not landed.
  auto dossier = cible.parent_path();
  if (dossier.empty()) dossier = ".";
  int fdd = ouvrir(dossier, O_RDONLY | O_DIRECTORY);
  if (fdd < 0) {
    // A folder that may be written but not read: its flush is out of reach,
    // as on a file system that has none.
    if (errno == EACCES) return {};
    return erreur("dossier non synchronisé (" + erreur_systeme(errno) + ")");
  }
  if (::fsync(fdd) != 0) {
    int e = errno;
    ::close(fdd);
    if (!synchronisation_dossier_absente(e)) return erreur("dossier non synchronisé (" + erreur_systeme(e) + ")");
  } else {
    ::close(fdd);
  }
  return {};
}

Resultat<void> fichier_place_essayer(const std::filesystem::path& cible, size_t octets) {
  Passage passage(attend_la_reprise);
  if (!passage.admis()) return erreur(std::string(ECRITURE_SUSPENDUE));
  if (octets == 0) return {};
  const Temporaire t(cible);
  if (t.erreur) return erreur(*t.erreur);
  int e = ::posix_fallocate(t.fd, 0, static_cast<off_t>(octets));
  if (e == 0 && ::fsync(t.fd) != 0) e = errno;
  ::close(t.fd);
  ::unlink(t.chemin.c_str());
  if (e != 0) return erreur(erreur_systeme(e));
  return {};
}

bool fichier_place_assuree(const std::filesystem::path& cible, size_t croissance) {
  struct stat st {};
  uint64_t taille = 0;
  if (::stat(cible.c_str(), &st) == 0) taille = static_cast<uint64_t>(st.st_size);
  else if (errno != ENOENT) return false;
  auto libre = dossier_place_libre(cible.parent_path().empty() ? std::filesystem::path(".") : cible.parent_path());
  if (!libre) return false;
  return *libre >= std::max<uint64_t>(PLACE_ASSUREE_PLANCHER, 4 * (taille + croissance));
}

void fichier_effacer(const std::filesystem::path& chemin) {
  Passage passage(true);
  auto verrou = verrou_de(chemin, cle_de(chemin));
  std::lock_guard<std::mutex> l(*verrou);
  std::error_code ignoree;
  std::filesystem::remove(chemin, ignoree);
}

bool fichier_effacer_si_libre(const std::filesystem::path& chemin, const std::function<bool()>& decider) {
  Passage passage(true);
  auto verrou = verrou_de(chemin, cle_de(chemin));
  std::unique_lock<std::mutex> l(*verrou, std::try_to_lock);
  if (!l.owns_lock()) return false;
  if (!decider || decider()) {
    std::error_code ignoree;
    std::filesystem::remove(chemin, ignoree);
  }
  return true;
}

bool fichiers_ecritures_suspendre(std::chrono::milliseconds limite) {
  auto& p = porte();
  std::unique_lock<std::mutex> l(p.m);
  p.suspendue = true;
  return p.changee.wait_for(l, limite, [&] { return p.en_cours == 0; });
}

void fichiers_ecritures_reprendre() {
  auto& p = porte();
  std::lock_guard<std::mutex> l(p.m);
  p.suspendue = false;
  p.changee.notify_all();
}

bool fichiers_ecritures_suspendues() {
  auto& p = porte();
  std::lock_guard<std::mutex> l(p.m);
  return p.suspendue;
}

void fichiers_suspension_attendre_sur_ce_fil() { attend_la_reprise = true; }

PassageSuspension::PassageSuspension() { passe_la_suspension = true; }
PassageSuspension::~PassageSuspension() { passe_la_suspension = false; }

void fichier_ecriture_abandonner(const std::filesystem::path& cible) { (void)abandonner(cle_de(cible)); }

std::set<std::string> fichiers_ecritures_abandonner() { return abandonner(std::nullopt); }

Resultat<std::string> fichier_lire(const std::filesystem::path& chemin) {
  int fd = ouvrir(chemin, O_RDONLY);
  if (fd < 0) return erreur(erreur_systeme(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return erreur(erreur_systeme(EISDIR));
  }
  std::string contenu;
  char tampon[65536];
  for (;;) {
    ssize_t n = ::read(fd, tampon, sizeof tampon);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return erreur(erreur_systeme(e));
    }
    if (n == 0) break;
    contenu.append(tampon, static_cast<size_t>(n));
  }
  ::close(fd);
  return contenu;
}

}  // namespace kaldo
