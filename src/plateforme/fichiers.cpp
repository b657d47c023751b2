#include "plateforme/fichiers.h"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kaldo {

namespace {

std::string erreur_systeme(int code) { return std::system_category().message(code); }

std::shared_ptr<std::mutex> verrou_de(const std::filesystem::path& cible) {
  static std::mutex garde;
  static std::map<std::string, std::shared_ptr<std::mutex>> verrous;
  std::error_code ec;
  auto cle = std::filesystem::absolute(cible, ec);
  std::string texte = (ec ? cible : cle).lexically_normal().string();
  std::lock_guard<std::mutex> l(garde);
  auto& v = verrous[texte];
  if (!v) v = std::make_shared<std::mutex>();
  return v;
}

int ouvrir(const std::filesystem::path& p, int drapeaux, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p.c_str(), drapeaux | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible) {
  std::filesystem::path t = cible;
  t.replace_extension("tmp");
  return t;
}

Resultat<void> fichier_ecrire_atomique(const std::filesystem::path& cible, std::string_view octets) {
  const auto temporaire = fichier_chemin_temporaire(cible);
  // The lock belongs to the temporary file: two targets that share it
  // (a.json and a.txt both use a.tmp) must not write it at the same time.
  auto verrou = verrou_de(temporaire);
  std::lock_guard<std::mutex> l(*verrou);

  int fd = ouvrir(temporaire, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return erreur(erreur_systeme(errno));
  // A stale temporary file keeps its mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return erreur(erreur_systeme(e));
  }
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
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return erreur(erreur_systeme(e));
  }
  if (::close(fd) != 0) return erreur(erreur_systeme(errno));
  if (::rename(temporaire.c_str(), cible.c_str()) != 0) return erreur(erreur_systeme(errno));

  // The rename itself reaches the disk with the folder. The target already
  // holds the new content here, so a failure of this step is not reported.
  auto dossier = cible.parent_path();
  if (dossier.empty()) dossier = ".";
  int fdd = ouvrir(dossier, O_RDONLY | O_DIRECTORY);
  if (fdd >= 0) {
    (void)::fsync(fdd);
    ::close(fdd);
  }
  return {};
}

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
