#pragma once
// What the test proxies in front of a peer share (ligne_lente.h,
// mandataire.h): their listening socket on 127.0.0.1, the peer's address,
// and the pace at which they let the client's bytes through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kaldo::essai {

inline sockaddr_in adresse_locale(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on a port of the system's choosing (written to
// `port`), whose accepted sockets have small receive buffers, so that what
// the client writes waits in its own kernel, as on a line. `qui` names the
// proxy in the error.
inline int ecouter_localement(int file_attente, std::string& port, const char* qui) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int petit = 4096;  // the kernel doubles it; inherited by the accepted sockets
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
  sockaddr_in a = adresse_locale(0);
  socklen_t l = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, file_attente) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
    throw std::runtime_error(std::string(qui) + " : écoute impossible");
  port = std::to_string(ntohs(a.sin_port));
  return fd;
}

// A set rate, in bytes a second, with bursts of one segment at most.
class Cadence {
 public:
  explicit Cadence(double octets_s) : debit_(octets_s) {}
  // What may go now.
  size_t permis() {
    const auto maintenant = std::chrono::steady_clock::now();
    jetons_ = std::min(1460.0, jetons_ + debit_ * std::chrono::duration<double>(maintenant - avant_).count());
    avant_ = maintenant;
    return static_cast<size_t>(jetons_);
  }
  void passes(size_t n) { jetons_ = std::max(0.0, jetons_ - static_cast<double>(n)); }
  // Nothing of what accrued meanwhile goes.
  void arreter() { jetons_ = 0; }

 private:
  const double debit_;
  double jetons_ = 0;
  std::chrono::steady_clock::time_point avant_ = std::chrono::steady_clock::now();
};

}  // namespace kaldo::essai
