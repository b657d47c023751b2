/*
 * Runs a caller's function on a one-off thread with a chosen stack size, blocks until it ends, and
 * turns a pthread error code into text.
 */
#include "plateforme/fil_pile.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace kaldo {
namespace {

void* executer(void* p) {
  auto travail = static_cast<std::function<void()>*>(p);
  (*travail)();
  return nullptr;
}

std::string raison(int code) {
  char tampon[256];
  // GNU strerror_r returns the text (possibly not in the buffer).
  const char* t = strerror_r(code, tampon, sizeof tampon);
  return std::string(t) + " (code " + std::to_string(code) + ")";
}

}  // namespace

Resultat<void> fil_executer_et_attendre(std::size_t taille_pile, std::function<void()> travail) {
  pthread_attr_t attributs;
  if (int e = pthread_attr_init(&attributs); e != 0) return erreur(raison(e));
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> garde(&attributs, pthread_attr_destroy);
  // Refused with EINVAL when the size is below the system's minimum stack; no thread is started
  // then.
  if (int e = pthread_attr_setstacksize(&attributs, taille_pile); e != 0) return erreur(raison(e));
  pthread_t fil;
  // The thread gets the address of this call's own parameter, which stays valid only because the
  // join below keeps the frame alive.
  if (int e = pthread_create(&fil, &attributs, executer, &travail); e != 0) return erreur(raison(e));
  if (int e = pthread_join(fil, nullptr); e != 0) return erreur(raison(e));
  return {};
}

}  // namespace kaldo
