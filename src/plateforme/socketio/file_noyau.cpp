#include "plateforme/socketio/file_noyau.h"

#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kaldo::sio {

std::optional<FileNoyau> file_noyau_lire(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t taille = sizeof info;
  int en_file = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &taille) != 0 || ioctl(fd, SIOCOUTQ, &en_file) != 0)
    return std::nullopt;
  // An older kernel fills less of the structure: no count of bytes acknowledged
  // or unsent.
  if (taille < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
  return FileNoyau{info.tcpi_bytes_acked, en_file > 0 ? static_cast<uint64_t>(en_file) : 0, info.tcpi_notsent_bytes};
}

}  // namespace kaldo::sio
