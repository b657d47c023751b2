#pragma once
// What the kernel holds of a TCP connection's outgoing bytes, read apart
// from the sockets' headers (the kernel's own TCP header and the C
// library's do not go together).
#include <cstdint>
#include <optional>

namespace kaldo::sio {

struct FileNoyau {
  uint64_t acquittes = 0;  // every byte the peer has acknowledged since the connection opened
  uint64_t en_file = 0;    // bytes written and not yet acknowledged (sent or not)
  uint64_t non_envoyes = 0;  // of those, the ones not yet sent at all
};

// Nothing when `fd` is not a TCP socket the kernel will describe.
std::optional<FileNoyau> file_noyau_lire(int fd);

}  // namespace kaldo::sio
