#pragma once
// The test program's own fsync, in front of the C library's (link
// fsync_crochet.cpp into the program): while a hook is set, every fsync first
// calls it with the descriptor, and fails with the errno it returns (0: the
// real fsync runs). For a disk that fails or stalls at a chosen moment.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/statvfs.h>

#include "support/retenue.h"

namespace kaldo::essai {

// Empty: none.
void fsync_crochet_poser(std::function<int(int fd)> crochet);

// The same for statvfs: while set, the hook may change what the C library's
// statvfs found for a path (it is called after a success only).
void statvfs_crochet_poser(std::function<void(const char* chemin, struct statvfs& sv)> crochet);

// The path a descriptor is open on ("" when unknown).
std::string chemin_du_descripteur(int fd);

// True when `fd` is a folder.
bool descripteur_dossier(int fd);

// Holds the first fsync of a file whose path starts with `prefixe` (a write
// stuck on its way to the disk), until released or destroyed; every other
// fsync runs.
class FsyncRetenu {
 public:
  explicit FsyncRetenu(std::string prefixe);
  ~FsyncRetenu();
  FsyncRetenu(const FsyncRetenu&) = delete;
  FsyncRetenu& operator=(const FsyncRetenu&) = delete;

  void attendre_tenu() { retenue_->attendre_tenue(); }
  void liberer() { retenue_->liberer(); }

 private:
  // Shared with the hook: the held thread may still be waking up when this
  // object is gone.
  std::shared_ptr<Retenue> retenue_;
};

// A nearly full disk under `prefixe`: while it lives, the flush of a file
// there larger than `place` bytes fails with "No space left on device", as
// the disk refuses a content with more blocks than it has left; smaller ones
// land. The room the file system tells (statvfs of a path under `prefixe`,
// or of the folder it names) is `place` bytes. The room may change at any
// time.
class DisqueBorne {
 public:
  DisqueBorne(std::string prefixe, size_t place);
  ~DisqueBorne();
  DisqueBorne(const DisqueBorne&) = delete;
  DisqueBorne& operator=(const DisqueBorne&) = delete;

  void place_poser(size_t place);

 private:
  std::shared_ptr<std::atomic<size_t>> place_;
};

}  // namespace kaldo::essai
