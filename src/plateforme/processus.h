#pragma once
// The processes below this one, as the system lists them (/proc): what a
// library started on its own (a web engine's page and network processes),
// so that the program can wait for them to end.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kaldo {

struct ProcessusDessous {
  pid_t pid = 0;
  std::string nom;  // the system's short name (at most 15 bytes)
  bool operator==(const ProcessusDessous&) const = default;
};

// Where the system lists its processes.
inline const std::filesystem::path TABLE_PROCESSUS = "/proc";

// The processes still running below `racine`: its children, theirs, and so
// on. An ended process not yet reaped by its parent has let go of everything
// it held and is left out; one that ends while the list is read (its entry
// gone, or its read failing) has ended, and is left out too.
std::vector<ProcessusDessous> processus_dessous(pid_t racine, const std::filesystem::path& table = TABLE_PROCESSUS);

// Whether a process of the process group `groupe` still runs. Its ended
// members not yet reaped (orphans wait for whichever process reaps them)
// hold nothing any more and do not count.
bool groupe_en_vie(pid_t groupe, const std::filesystem::path& table = TABLE_PROCESSUS);

}  // namespace kaldo
