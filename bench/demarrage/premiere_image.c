// Starts a program and measures, from outside, the time from its exec to the
// first frame on screen that shows the page (the first pixel of a colour
// that only the page paints, looked for in a narrow stripe down the middle
// of the screen, where the page's centred card lies: whole-screen captures
// would keep the X server itself busy), then its memory at rest (PSS summed over its
// process tree). Prints one JSON line.
//   premiere_image <rrggbb> <rest ms> <limit ms> -- <program> [args...]
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Both windows are 1280 px wide at the screen's left edge.
#define BANDE_X 632
#define BANDE_LARGEUR 16

static double maintenant_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int parent_de(int pid) {
  char chemin[64], ligne[512];
  snprintf(chemin, sizeof chemin, "/proc/%d/stat", pid);
  FILE* f = fopen(chemin, "r");
  if (!f) return -1;
  int ppid = -1;
  if (fgets(ligne, sizeof ligne, f)) {
    char* p = strrchr(ligne, ')');
    if (p) sscanf(p + 2, "%*c %d", &ppid);
  }
  fclose(f);
  return ppid;
}

static long pss_kio(int pid) {
  char chemin[64], ligne[256];
  snprintf(chemin, sizeof chemin, "/proc/%d/smaps_rollup", pid);
  FILE* f = fopen(chemin, "r");
  if (!f) return 0;
  long v = 0;
  while (fgets(ligne, sizeof ligne, f))
    if (sscanf(ligne, "Pss: %ld", &v) == 1) break;
  fclose(f);
  return v;
}

// The PSS of `racine` and of every process below it; `n` gets their count.
static long pss_arbre(int racine, int* n) {
  int pids[4096], parents[4096], k = 0;
  DIR* d = opendir("/proc");
  struct dirent* e;
  while (d && (e = readdir(d)) && k < 4096) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    pids[k] = pid;
    parents[k++] = parent_de(pid);
  }
  if (d) closedir(d);
  int dans[4096] = {0};
  long total = 0;
  *n = 0;
  for (int change = 1; change;) {
    change = 0;
    for (int i = 0; i < k; ++i) {
      if (dans[i]) continue;
      int ok = pids[i] == racine;
      for (int j = 0; !ok && j < k; ++j) ok = dans[j] && pids[j] == parents[i];
      if (ok) {
        dans[i] = 1;
        change = 1;
        long v = pss_kio(pids[i]);
        total += v;
        ++*n;
        if (getenv("KALDO_BANC_DETAIL")) {
          char chemin[64], nom[64] = "?";
          snprintf(chemin, sizeof chemin, "/proc/%d/comm", pids[i]);
          FILE* f = fopen(chemin, "r");
          if (f) {
            if (fgets(nom, sizeof nom, f)) nom[strcspn(nom, "\n")] = 0;
            fclose(f);
          }
          fprintf(stderr, "  %-24s %7d  %8ld kio\n", nom, pids[i], v);
        }
      }
    }
  }
  return total;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[4], "--") != 0) {
    fprintf(stderr, "usage: premiere_image <rrggbb> <repos ms> <limite ms> -- <programme> [args...]\n");
    return 2;
  }
  unsigned long couleur = strtoul(argv[1], NULL, 16);
  int repos_ms = atoi(argv[2]), limite_ms = atoi(argv[3]);
  Display* x = XOpenDisplay(NULL);
  if (!x) {
    fprintf(stderr, "pas d'affichage\n");
    return 1;
  }
  Window racine = DefaultRootWindow(x);
  XWindowAttributes a;
  XGetWindowAttributes(x, racine, &a);

  double t0 = maintenant_ms();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execvp(argv[5], argv + 5);
    _exit(127);
  }
  setpgid(pid, pid);
  double premiere = -1;
  while (maintenant_ms() - t0 < limite_ms) {
    XImage* im = XGetImage(x, racine, BANDE_X, 0, BANDE_LARGEUR, a.height, AllPlanes, ZPixmap);
    double t = maintenant_ms();
    int vu = 0;
    if (im) {
      for (int yy = 0; yy < a.height && !vu; yy += 2) {
        if (im->bits_per_pixel == 32) {
          const unsigned int* ligne = (const unsigned int*)(im->data + (long)yy * im->bytes_per_line);
          for (int xx = 0; xx < BANDE_LARGEUR && !vu; ++xx) vu = (ligne[xx] & 0xffffff) == couleur;
        } else {
          for (int xx = 0; xx < BANDE_LARGEUR && !vu; ++xx) vu = (XGetPixel(im, xx, yy) & 0xffffff) == couleur;
        }
      }
      XDestroyImage(im);
    }
    if (vu) {
      premiere = t - t0;
      break;
    }
    usleep(2000);
  }
  long pss = 0;
  int processus = 0;
  if (premiere >= 0) {
    usleep((useconds_t)repos_ms * 1000);
    pss = pss_arbre(pid, &processus);
  }
  kill(-pid, SIGTERM);
  usleep(300 * 1000);
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  XCloseDisplay(x);
  printf("{\"premiere_image_ms\":%.1f,\"pss_kio\":%ld,\"processus\":%d}\n", premiere, pss, processus);
  return premiere >= 0 ? 0 : 1;
}
