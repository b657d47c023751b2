/*
 * Locates the user's folders, creates missing ones, measures free space and tells where the
 * program's own file is. Configuration and data folders come from the XDG variables, with the home
 * folder as fallback, and a path from the environment counts only when it is absolute. The
 * program's place is either the one set by `executable_place_regler`, shared between threads under
 * a lock, or the link read from /proc.
 */
#include "plateforme/dossiers.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <glib.h>

namespace kaldo {

namespace {

Resultat<std::filesystem::path> dossier_personnel() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home);
  std::vector<char> tampon(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // A zero return with a null `res` means that the user has no entry. The strings of `pw` live in
  // `tampon`, so the folder is copied into a path before the buffer goes.
  int e = ::getpwuid_r(::getuid(), &pw, tampon.data(), tampon.size(), &res);
  if (e == 0 && res && res->pw_dir && res->pw_dir[0] == '/') return std::filesystem::path(res->pw_dir);
  return erreur(std::string("dossier personnel introuvable (HOME non défini)"));
}

Resultat<std::filesystem::path> dossier_xdg(const char* variable, const char* defaut,
                                            std::string_view identifiant) {
  const char* v = std::getenv(variable);
  // With XDG_CONFIG_HOME=/x, "autostart" gives /x/autostart; unset, empty or relative, it gives
  // .config/autostart under the home folder.
  if (v && v[0] == '/') return std::filesystem::path(v) / std::string(identifiant);
  auto home = dossier_personnel();
  if (!home.ok()) return erreur(home.erreur());
  return *home / defaut / std::string(identifiant);
}

}  // namespace

Resultat<std::filesystem::path> dossier_configuration_localiser(std::string_view identifiant) {
  return dossier_xdg("XDG_CONFIG_HOME", ".config", identifiant);
}

Resultat<std::filesystem::path> dossier_donnees_localiser(std::string_view identifiant) {
  return dossier_xdg("XDG_DATA_HOME", ".local/share", identifiant);
}

// Walks up to the nearest existing ancestor, then creates the missing folders from the top down.
// If only /home/u exists, /home/u/.config/autostart collects autostart, then .config, and makes
// them in the opposite order.
Resultat<void> dossier_creer(const std::filesystem::path& dossier) {
  std::vector<std::filesystem::path> a_creer;
  std::filesystem::path p = dossier.lexically_normal();
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      // A file standing where a folder is needed ends the call before anything is created.
      if (!S_ISDIR(st.st_mode)) return erreur(std::system_category().message(ENOTDIR));
      break;
    }
    a_creer.push_back(p);
    auto parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = a_creer.rbegin(); it != a_creer.rend(); ++it) {
    if (it->filename().empty()) continue;  // "a/b/" ends with an empty name
    // Another thread or process may have made the folder since the walk, hence EEXIST is accepted.
    // Mode 0700 goes to folders made here; existing ones keep theirs.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return erreur(std::system_category().message(errno));
  }
  return {};
}

Resultat<uint64_t> dossier_place_libre(const std::filesystem::path& chemin) {
  struct statvfs sv {};
  if (::statvfs(chemin.c_str(), &sv) != 0) return erreur(std::system_category().message(errno));
  // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened before the product.
  return static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
}

std::optional<std::filesystem::path> dossier_telechargements() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // A configured folder that does not exist (never created) would make every
  // download fail: the home folder is used instead.
  std::error_code ec;
  if (d && d[0] == '/' && std::filesystem::is_directory(d, ec)) return std::filesystem::path(d);
  auto home = dossier_personnel();
  if (home.ok()) return *home;
  return std::nullopt;
}

std::filesystem::path dossier_temporaire() {
  const char* t = std::getenv("TMPDIR");
  if (t && t[0] == '/') return std::filesystem::path(t);
  return std::filesystem::path("/tmp");
}

namespace {

std::mutex place_verrou;
std::optional<std::filesystem::path> place_reglee;

}  // namespace

void executable_place_regler(const std::filesystem::path& place) {
  std::lock_guard l(place_verrou);
  place_reglee = place;
}

Resultat<std::filesystem::path> executable_courant() {
  {
    std::lock_guard l(place_verrou);
    // Checked at each call, so a place set after the link was read still wins.
    if (place_reglee) return *place_reglee;
  }
  // Read once: after the file is replaced, the link names the old file
  // "… (deleted)".
  static const Resultat<std::filesystem::path> lu = []() -> Resultat<std::filesystem::path> {
    std::error_code e;
    auto p = std::filesystem::read_symlink("/proc/self/exe", e);
    if (e) return erreur(e.message());
    if (p.empty()) return erreur(std::string("chemin du programme inconnu"));
    return p;
  }();
  // The first reading is kept, an error included, so the first call that reaches it has to come
  // before the program's file is replaced.
  return lu;
}

}  // namespace kaldo
