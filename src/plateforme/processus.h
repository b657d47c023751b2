#pragma once
// The processes below this one, as the system lists them (/proc): what a
// library started on its own (a web engine's page and network processes),
// so that the program can wait for them to end.
#include <sys/types.h>

#include <string>
#include <vector>

namespace kaldo {

struct ProcessusDessous {
  pid_t pid = 0;
  std::string nom;  // the system's short name (at most 15 bytes)
  bool operator==(const ProcessusDessous&) const = default;
};

// The processes still running below `racine`: its children, theirs, and so
// on. An ended process not yet reaped by its parent has let go of everything
// it held and is left out; one that ends while the list is read is skipped.
std::vector<ProcessusDessous> processus_dessous(pid_t racine);

// Whether a process of the process group `groupe` still runs. Its ended
// members not yet reaped (orphans wait for whichever process reaps them)
// hold nothing any more and do not count.
bool groupe_en_vie(pid_t groupe);

}  // namespace kaldo
