/* Preloaded into a test program: every fsync and fdatasync waits
 * $KALDO_FSYNC_LENT_MS milliseconds first, as on a slow disk, so that a
 * content handed to the writer thread is still waiting when the test ends
 * the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void attendre(void) {
  const char* v = getenv("KALDO_FSYNC_LENT_MS");
  long ms = v ? atol(v) : 0;
  if (ms <= 0) return;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

int fsync(int fd) {
  static int (*vrai)(int);
  if (!vrai) vrai = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  attendre();
  return vrai(fd);
}

int fdatasync(int fd) {
  static int (*vrai)(int);
  if (!vrai) vrai = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  attendre();
  return vrai(fd);
}
