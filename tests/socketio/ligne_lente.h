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

#include "socketio/proxy_local.h"

namespace kaldo::essai {

class LigneLente {
 public:
  // `octets_s`: the client's bytes let through each second.
  LigneLente(const std::string& port_pair, double octets_s) : cadence_(octets_s) {
    ecoute_ = ecouter_localement(1, port_, "ligne lente");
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
  void tourner(uint16_t cible) {
    pollfd p{ecoute_, POLLIN, 0};
    while (!fin_ && poll(&p, 1, 50) <= 0) {
    }
    if (fin_) return;
    client_ = accept(ecoute_, nullptr, nullptr);
    pair_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = adresse_locale(cible);
    if (client_ < 0 || connect(pair_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    for (int fd : {client_, pair_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The client's bytes read and not yet let through: a few KiB at most.
    std::string montant, descendant;
    bool client_fini = false, pair_fini = false;
    char tampon[4096];
    while (!fin_) {
      size_t permis = cadence_.permis();
      const bool calee = calee_.load();
      if (calee) {
        cadence_.arreter();
        permis = 0;
      }
      if (size_t n = std::min(montant.size(), permis); n > 0) {
        ssize_t k = send(pair_, montant.data(), n, MSG_NOSIGNAL);
        if (k > 0) {
          montant.erase(0, static_cast<size_t>(k));
          cadence_.passes(static_cast<size_t>(k));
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

  Cadence cadence_;
  int ecoute_ = -1, client_ = -1, pair_ = -1;
  std::string port_;
  std::atomic<bool> fin_{false}, calee_{false};
  std::atomic<uint64_t> montes_{0};
  std::thread fil_;
};

}  // namespace kaldo::essai
