#pragma once
// A narrow line between the client and a test peer: a TCP proxy on 127.0.0.1
// for one connection that lets the client's bytes through at a set rate and
// the peer's at once. Its own buffers toward the client are small (a few
// KiB, as a line's modem holds), so what the client writes waits in the
// client's kernel, where the client can see it, and not in megabytes of
// loopback buffers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kaldo::essai {

class LigneLente {
 public:
  // `octets_s`: the client's bytes let through each second.
  LigneLente(const std::string& port_pair, double octets_s) : debit_(octets_s) {
    ecoute_ = socket(AF_INET, SOCK_STREAM, 0);
    int petit = 4096;  // the kernel doubles it; inherited by the accepted socket
    setsockopt(ecoute_, SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    sockaddr_in a = adresse(0);
    socklen_t l = sizeof a;
    if (bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ecoute_, 1) != 0 ||
        getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      throw std::runtime_error("ligne lente : écoute impossible");
    port_ = std::to_string(ntohs(a.sin_port));
    fil_ = std::thread([this, cible = std::stoi(port_pair)] { tourner(static_cast<uint16_t>(cible)); });
  }
  ~LigneLente() {
    fin_ = true;
    fil_.join();
    for (int fd : {ecoute_, client_, pair_})
      if (fd >= 0) close(fd);
  }
  LigneLente(const LigneLente&) = delete;
  LigneLente& operator=(const LigneLente&) = delete;

  std::string port() const { return port_; }
  // The client's bytes handed to the peer so far.
  uint64_t montes() const { return montes_.load(); }
  // A stalled line lets nothing of the client's through, and reads nothing
  // more of it, until it is let go again.
  void caler(bool oui) { calee_ = oui; }

 private:
  static sockaddr_in adresse(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void tourner(uint16_t cible) {
    pollfd p{ecoute_, POLLIN, 0};
    while (!fin_ && poll(&p, 1, 50) <= 0) {
    }
    if (fin_) return;
    client_ = accept(ecoute_, nullptr, nullptr);
    pair_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = adresse(cible);
    if (client_ < 0 || connect(pair_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    for (int fd : {client_, pair_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The client's bytes read and not yet let through: a few KiB at most.
    std::string montant, descendant;
    bool client_fini = false, pair_fini = false;
    double jetons = 0;
    auto avant = std::chrono::steady_clock::now();
    char tampon[4096];
    while (!fin_) {
      auto maintenant = std::chrono::steady_clock::now();
      jetons = std::min(1460.0, jetons + debit_ * std::chrono::duration<double>(maintenant - avant).count());
      avant = maintenant;
      const bool calee = calee_.load();
      if (calee) jetons = 0;
      if (size_t n = std::min(montant.size(), static_cast<size_t>(jetons)); n > 0) {
        ssize_t k = send(pair_, montant.data(), n, MSG_NOSIGNAL);
        if (k > 0) {
          montant.erase(0, static_cast<size_t>(k));
          jetons -= static_cast<double>(k);
          montes_ += static_cast<uint64_t>(k);
        }
      }
      if (!descendant.empty()) {
        ssize_t k = send(client_, descendant.data(), descendant.size(), MSG_NOSIGNAL);
        if (k > 0) descendant.erase(0, static_cast<size_t>(k));
      }
      if (client_fini && montant.empty()) shutdown(pair_, SHUT_WR);
      if (pair_fini && descendant.empty()) shutdown(client_, SHUT_WR);
      pollfd f[2] = {{client_, static_cast<short>(!calee && !client_fini && montant.size() < sizeof tampon ? POLLIN : 0), 0},
                     {pair_, static_cast<short>(!pair_fini && descendant.size() < (1u << 20) ? POLLIN : 0), 0}};
      poll(f, 2, 5);
      auto lire = [&](int fd, std::string& vers, bool& fini, size_t place) {
        ssize_t k = recv(fd, tampon, std::min(place, sizeof tampon), 0);
        if (k > 0) vers.append(tampon, static_cast<size_t>(k));
        else if (k == 0 || (errno != EAGAIN && errno != EINTR)) fini = true;
      };
      if (f[0].revents) lire(client_, montant, client_fini, sizeof tampon - montant.size());
      if (f[1].revents) lire(pair_, descendant, pair_fini, sizeof tampon);
    }
  }

  const double debit_;
  int ecoute_ = -1, client_ = -1, pair_ = -1;
  std::string port_;
  std::atomic<bool> fin_{false}, calee_{false};
  std::atomic<uint64_t> montes_{0};
  std::thread fil_;
};

}  // namespace kaldo::essai
