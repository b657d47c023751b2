/*
 * Defines the process's own `fsync` and `statvfs`, which consult a replaceable hook and reach the
 * next definition through `dlsym(RTLD_NEXT)`. The `fsync` hook runs first and can turn the call
 * into an error; the `statvfs` hook runs after a success and edits the figures. `FsyncRetenu` and
 * `DisqueBorne` install hooks for their lifetime; each slot holds one hook, so a later
 * installation replaces the earlier one.
 */
#include "support/fsync_crochet.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kaldo::essai {

namespace {

std::mutex verrou;
std::shared_ptr<std::function<int(int)>> crochet;

// Returns a shared copy so the hook runs outside the lock: it may block, and replacing it
// meanwhile does not destroy it.
std::shared_ptr<std::function<int(int)>> crochet_lire() {
  std::lock_guard g(verrou);
  return crochet;
}

std::shared_ptr<std::function<void(const char*, struct statvfs&)>> crochet_place;

std::shared_ptr<std::function<void(const char*, struct statvfs&)>> crochet_place_lire() {
  std::lock_guard g(verrou);
  return crochet_place;
}

}  // namespace

void fsync_crochet_poser(std::function<int(int fd)> nouveau) {
  std::lock_guard g(verrou);
  crochet = nouveau ? std::make_shared<std::function<int(int)>>(std::move(nouveau)) : nullptr;
}

void statvfs_crochet_poser(std::function<void(const char*, struct statvfs&)> nouveau) {
  std::lock_guard g(verrou);
  crochet_place =
      nouveau ? std::make_shared<std::function<void(const char*, struct statvfs&)>>(std::move(nouveau)) : nullptr;
}

std::string chemin_du_descripteur(int fd) {
  char tampon[4096];
  const std::string lien = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(lien.c_str(), tampon, sizeof tampon);
  return n > 0 ? std::string(tampon, static_cast<size_t>(n)) : std::string();
}

bool descripteur_dossier(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

FsyncRetenu::FsyncRetenu(std::string prefixe) : retenue_(std::make_shared<Retenue>()) {
  auto deja = std::make_shared<std::atomic<bool>>(false);
  fsync_crochet_poser([r = retenue_, deja, prefixe = std::move(prefixe)](int fd) {
    // The path is tested first, so a sync elsewhere does not use up the single hold.
    if (chemin_du_descripteur(fd).starts_with(prefixe) && !deja->exchange(true)) r->tenir();
    return 0;
  });
}

FsyncRetenu::~FsyncRetenu() {
  // Unhook before releasing; a thread already held keeps the hold alive through its own copy.
  fsync_crochet_poser({});
  liberer();
}

DisqueBorne::DisqueBorne(std::string prefixe, size_t place) : place_(std::make_shared<std::atomic<size_t>>(place)) {
  // Copied now because the first lambda moves `prefixe` away.
  std::string dossier = prefixe;
  fsync_crochet_poser([p = place_, prefixe = std::move(prefixe)](int fd) {
    struct stat st {};
    if (!chemin_du_descripteur(fd).starts_with(prefixe) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // The limit applies to each file's size, not their sum: with 100, a file of 100 bytes passes
    // and one of 101 gets ENOSPC.
    return static_cast<size_t>(st.st_size) > p->load() ? ENOSPC : 0;
  });

  statvfs_crochet_poser([p = place_, prefixe = std::move(dossier)](const char* chemin, struct statvfs& sv) {
    // The added slash lets a prefix "/t/a/" match the folder "/t/a" itself.
    if (!(std::string(chemin) + "/").starts_with(prefixe)) return;
    // Counted in bytes, to the byte.
    sv.f_frsize = 1;
    sv.f_bavail = p->load();
    sv.f_bfree = sv.f_bavail;
  });
}

DisqueBorne::~DisqueBorne() {
  fsync_crochet_poser({});
  statvfs_crochet_poser({});
}

void DisqueBorne::place_poser(size_t place) { place_->store(place); }

}  // namespace kaldo::essai

extern "C" int statvfs(const char* __restrict chemin, struct statvfs* __restrict sv) noexcept {
  using Vraie = int (*)(const char*, struct statvfs*);
  static auto vraie = reinterpret_cast<Vraie>(dlsym(RTLD_NEXT, "statvfs"));
  const int r = vraie(chemin, sv);
  if (r == 0)
    if (auto c = kaldo::essai::crochet_place_lire()) (*c)(chemin, *sv);
  return r;
}

extern "C" int fsync(int fd) {
  static auto vraie = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (auto c = kaldo::essai::crochet_lire()) {
    // A nonzero result is the errno to report, and the real sync is skipped.
    if (int e = (*c)(fd)) {
      errno = e;
      return -1;
    }
  }
  return vraie(fd);
}
