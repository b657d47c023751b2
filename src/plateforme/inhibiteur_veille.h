#pragma once
// Keeping the system awake: a logind inhibitor lock of kind "sleep" (mode
// "block"), taken over the system D-Bus. The lock lasts as long as its file
// descriptor is open. Any thread; the call blocks until logind answers.
#include <memory>
#include <string>

#include "plateforme/resultat.h"

namespace kaldo {

// Holds the inhibitor's file descriptor; closing it (destruction) ends the
// lock.
class VerrouVeille {
 public:
  explicit VerrouVeille(int fd) : fd_(fd) {}
  ~VerrouVeille();
  VerrouVeille(const VerrouVeille&) = delete;
  VerrouVeille& operator=(const VerrouVeille&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Error: no system bus, or logind refused (the reason).
Resultat<std::unique_ptr<VerrouVeille>> veille_inhiber(const std::string& qui, const std::string& pourquoi);

}  // namespace kaldo
