#pragma once
// Waits, a few seconds at most, for a process to have ended: gone, or a
// zombie that only its parent's wait still keeps.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kaldo::essai {

inline bool processus_fini(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto ferme = s.rfind(')');
    if (s.empty() || (ferme != std::string::npos && ferme + 2 < s.size() && s[ferme + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kaldo::essai
