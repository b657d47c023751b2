// Preloaded into a process (LD_PRELOAD) to make its disk slow: every fsync
// and fdatasync first waits KALDO_FSYNC_LENT_MS milliseconds (none when
// unset), then does its work.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void attendre() {
  const char* v = std::getenv("KALDO_FSYNC_LENT_MS");
  if (!v) return;
  long ms = std::atol(v);
  if (ms <= 0) return;
  timespec t{ms / 1000, (ms % 1000) * 1'000'000L};
  int sauve = errno;
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = sauve;
}

template <class F>
F suivante(const char* nom) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, nom));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto vraie = suivante<int (*)(int)>("fsync");
  attendre();
  return vraie(fd);
}

extern "C" int fdatasync(int fd) {
  static auto vraie = suivante<int (*)(int)>("fdatasync");
  attendre();
  return vraie(fd);
}
