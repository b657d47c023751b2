#pragma once
// A TCP proxy on 127.0.0.1 in front of a test peer, as a reverse proxy or a
// load balancer stands in front of a gateway: it takes what the client sends
// (its TCP acknowledges it) up to a buffer of its own per connection, and
// hands it to the peer at a set rate; the peer's bytes go to the client at
// once. Its kernel's buffers toward the client are small, so that what the
// client writes beyond the proxy's buffer waits in the client's kernel, as
// on a line. Any number of connections (long-polling uses two), each with
// its own to the peer.
// Then the peer's side can go as a gateway's does behind such a proxy: the
// connections closed, or reset, or frozen (nothing crosses any more, but the
// proxy still takes what the client sends). What the proxy had taken and not
// handed on is lost with them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "socketio/proxy_local.h"

namespace kaldo::essai {

class Mandataire {
 public:
  enum class Coupure { aucune, fermer, reinitialiser, figer };

  // `octets_s`: the client's bytes handed to the peer each second; `tampon`:
  // what the proxy holds of them at most, per connection.
  Mandataire(const std::string& port_pair, double octets_s, size_t tampon = 64 * 1024)
      : cadence_(octets_s), tampon_(tampon) {
    ecoute_ = ecouter_localement(16, port_, "mandataire");
    fcntl(ecoute_, F_SETFL, fcntl(ecoute_, F_GETFL) | O_NONBLOCK);
    fil_ = std::thread([this, cible = static_cast<uint16_t>(std::stoi(port_pair))] { tourner(cible); });
  }
  ~Mandataire() {
    fin_ = true;
    fil_.join();
    for (auto& p : paires_) p.fermer(false);
    close(ecoute_);
  }
  Mandataire(const Mandataire&) = delete;
  Mandataire& operator=(const Mandataire&) = delete;

  std::string port() const { return port_; }
  // The peer's side goes, for every connection open and to come.
  void couper(Coupure c) { coupure_ = c; }
  // The client's bytes taken and not yet handed to the peer.
  uint64_t en_souffrance() const { return en_souffrance_.load(); }

 private:
  struct Paire {
    int client = -1, pair = -1;
    std::string montant, descendant;  // taken from one side, for the other
    // A side that has ended: what was taken from it goes on, then the other
    // side is told.
    bool client_fini = false, pair_fini = false;
    bool fini = false;
    void fermer(bool reinitialiser) {
      if (client >= 0) {
        if (reinitialiser) {
          linger sans_attente{1, 0};
          setsockopt(client, SOL_SOCKET, SO_LINGER, &sans_attente, sizeof sans_attente);
        }
        close(client);
      }
      if (pair >= 0) close(pair);
      client = pair = -1;
      montant.clear();
      descendant.clear();
      fini = true;
    }
  };

  void tourner(uint16_t cible) {
    char tampon[16 * 1024];
    while (!fin_) {
      const Coupure c = coupure_.load();
      if (c == Coupure::fermer || c == Coupure::reinitialiser)
        for (auto& p : paires_) p.fermer(c == Coupure::reinitialiser);
      const bool fige = c == Coupure::figer;
      size_t permis = cadence_.permis();
      uint64_t souffrance = 0;
      for (auto& p : paires_) {
        if (p.fini) continue;
        if (!fige && !p.montant.empty() && permis > 0) {
          size_t n = std::min(p.montant.size(), permis);
          ssize_t k = send(p.pair, p.montant.data(), n, MSG_NOSIGNAL);
          if (k > 0) {
            p.montant.erase(0, static_cast<size_t>(k));
            permis -= static_cast<size_t>(k);
            cadence_.passes(static_cast<size_t>(k));
          }
        }
        if (!fige && !p.descendant.empty()) {
          ssize_t k = send(p.client, p.descendant.data(), p.descendant.size(), MSG_NOSIGNAL);
          if (k > 0) p.descendant.erase(0, static_cast<size_t>(k));
        }
        if (p.client_fini && p.montant.empty()) shutdown(p.pair, SHUT_WR);
        if (p.pair_fini && p.descendant.empty()) shutdown(p.client, SHUT_WR);
        if (p.client_fini && p.pair_fini && p.montant.empty() && p.descendant.empty()) p.fermer(false);
        souffrance += p.montant.size();
      }
      en_souffrance_ = souffrance;
      std::vector<pollfd> f{{ecoute_, POLLIN, 0}};
      for (auto& p : paires_) {
        if (p.fini) continue;
        f.push_back({p.client, static_cast<short>(p.client_fini || p.montant.size() >= tampon_ ? 0 : POLLIN), 0});
        f.push_back({p.pair, static_cast<short>(fige || p.pair_fini ? 0 : POLLIN), 0});
      }
      poll(f.data(), f.size(), 5);
      size_t k = 1;
      for (auto& p : paires_) {
        if (p.fini) continue;
        const short client = f[k++].revents, pair = f[k++].revents;
        // A side that fails ends the pair: the client sees what the peer did.
        auto lire = [&](int fd, std::string& vers, bool& fini) {
          ssize_t n = recv(fd, tampon, sizeof tampon, 0);
          if (n > 0) vers.append(tampon, static_cast<size_t>(n));
          else if (n == 0) fini = true;
          else if (errno != EAGAIN && errno != EINTR) p.fermer(false);
        };
        if (client) lire(p.client, p.montant, p.client_fini);
        if (!p.fini && pair) lire(p.pair, p.descendant, p.pair_fini);
      }
      // A new connection once those polled are seen to.
      if (f[0].revents & POLLIN) {
        int client = accept(ecoute_, nullptr, nullptr);
        if (client >= 0) {
          Paire p;
          p.client = client;
          p.pair = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a = adresse_locale(cible);
          if (connect(p.pair, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            p.fermer(false);
          } else {
            for (int fd : {p.client, p.pair}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            if (c != Coupure::aucune && !fige) p.fermer(c == Coupure::reinitialiser);
          }
          paires_.push_back(std::move(p));
        }
      }
    }
  }

  Cadence cadence_;
  const size_t tampon_;
  int ecoute_ = -1;
  std::string port_;
  std::vector<Paire> paires_;  // proxy thread only
  std::atomic<bool> fin_{false};
  std::atomic<Coupure> coupure_{Coupure::aucune};
  std::atomic<uint64_t> en_souffrance_{0};
  std::thread fil_;
};

}  // namespace kaldo::essai
