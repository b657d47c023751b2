// A slow link between a client and a server on 127.0.0.1: a TCP proxy that
// passes the bytes as they are (TLS goes through untouched) and lets each
// direction through at a set rate, as a narrow line would.
//   proxy_lent <server port> <bit/s> [burst bytes] [queue bytes] [options]
//     --descendant=<bit/s>  the rate from the server to the client, when it
//                           differs from the one toward the server (`bit/s`)
//     --delai=<ms>          how long every byte takes to cross, each way
//     --coupure=<s>:<s>     from that second of the proxy's life and for that
//                           long, nothing crosses and no connection is taken
//                           (repeatable)
// Prints "PORT n" once listening on 127.0.0.1, one line per connection opened
// and closed and per stall begun and ended, and stops on SIGTERM or SIGINT.
//
// Each direction is one queue shared by every connection (a line is shared,
// so the GET and the POST of long-polling compete as they would), first in
// first out, let through by a token bucket: `bit/s` / 8 bytes a second,
// `burst` at most at once (1,500 by default, never below one segment). Bytes
// are queued, never dropped: a direction whose queue holds `queue` bytes
// (8 KiB by default, some 2 s at 32 kbit/s) stops reading from its senders,
// whose own buffers then fill, as on a line whose modem is full. Senders
// are read in turn, each turn starting with the next one, so that one that
// always has bytes (an upload) cannot keep the others out of the queue. A
// receiver that takes nothing (its window closed) holds back only its own
// connection: what of it crossed the line waits at the far end, and its
// sender is not read until that is taken, while the queue goes on for the
// others, as TCP's flow control does between the two ends. The sockets
// on both sides take segments of 1,460 bytes and small receive buffers, so
// the kernel holds about what it would on such a line, not the megabytes of
// loopback. A delay holds every chunk for that long after it was read; the
// queue's bound grows by what the line carries meanwhile, so that the delay
// does not cut the rate. During a stall the line carries nothing and earns no
// tokens; connections that come meanwhile wait in the kernel's backlog.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Horloge = std::chrono::steady_clock;

constexpr size_t SEGMENT = 1460;
constexpr int TAMPON_NOYAU = 4096;  // the kernel doubles it

volatile std::sig_atomic_t fin = 0;

void reglages_ligne(int fd) {
  int mss = SEGMENT;
  int tampon = TAMPON_NOYAU;
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tampon, sizeof tampon);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in boucle_locale(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// One client's connection and the proxy's own to the server.
struct Paire {
  int id = 0;
  int client = -1;
  int serveur = -1;
  bool etablie = false;
  // Per direction (0: client to server, 1: server to client): the sender
  // has finished, and the bytes of this pair still queued.
  bool fini[2] = {false, false};
  bool ferme_ecriture[2] = {false, false};
  size_t en_file[2] = {0, 0};
  // Bytes that crossed the line and that the receiver has not taken yet.
  std::string au_bout[2];
  unsigned long long passes[2] = {0, 0};
  bool morte = false;

  int source(int sens) const { return sens == 0 ? client : serveur; }
  int destination(int sens) const { return sens == 0 ? serveur : client; }
};

struct Morceau {
  std::shared_ptr<Paire> paire;
  std::string octets;
  size_t lu = 0;
  Horloge::time_point pret;  // not let through before this
};

// A stretch of the proxy's life during which nothing crosses.
struct Coupure {
  Horloge::duration debut, duree;
};

// One direction of the line.
struct Sens {
  std::deque<Morceau> file;
  size_t octets = 0;
  double jetons = 0;
};

void fermer(Paire& p, const char* pourquoi) {
  if (p.morte) return;
  p.morte = true;
  if (p.client >= 0) close(p.client);
  if (p.serveur >= 0) close(p.serveur);
  std::printf("FERMEE %d %s montant=%llu descendant=%llu\n", p.id, pourquoi, p.passes[0], p.passes[1]);
  std::fflush(stdout);
}

// Hands the receiver what waits for it at the far end; false when it took
// nothing more and some still waits.
bool livrer_au_bout(Paire& p, int sens) {
  std::string& reste = p.au_bout[sens];
  while (!reste.empty() && !p.morte) {
    ssize_t k = send(p.destination(sens), reste.data(), reste.size(), MSG_NOSIGNAL);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (k < 0) {
      fermer(p, "erreur d'écriture");
      break;
    }
    p.passes[sens] += static_cast<unsigned long long>(k);
    p.en_file[sens] -= static_cast<size_t>(k);
    reste.erase(0, static_cast<size_t>(k));
  }
  if (p.morte) {
    p.en_file[sens] -= reste.size();
    reste.clear();
  }
  return true;
}

// A direction whose sender has finished and whose bytes have all gone on:
// the receiver is told; both done, the pair is closed.
void fin_de_sens(Paire& p, int sens) {
  if (p.morte || !p.fini[sens] || p.en_file[sens] != 0 || p.ferme_ecriture[sens]) return;
  p.ferme_ecriture[sens] = true;
  shutdown(p.destination(sens), SHUT_WR);
  if (p.ferme_ecriture[0] && p.ferme_ecriture[1]) fermer(p, "fin");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positions;
  double descendant = 0;
  long delai_ms = 0;
  std::vector<Coupure> coupures;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--descendant=", 0) == 0) {
      descendant = std::atof(a.c_str() + 13) / 8.0;
    } else if (a.rfind("--delai=", 0) == 0) {
      delai_ms = std::atol(a.c_str() + 8);
    } else if (a.rfind("--coupure=", 0) == 0) {
      double debut = 0, duree = 0;
      if (std::sscanf(a.c_str() + 10, "%lf:%lf", &debut, &duree) != 2 || debut < 0 || duree <= 0) {
        std::fprintf(stderr, "coupure illisible : %s\n", a.c_str());
        return 2;
      }
      auto en_duree = [](double s) {
        return std::chrono::duration_cast<Horloge::duration>(std::chrono::duration<double>(s));
      };
      coupures.push_back({en_duree(debut), en_duree(duree)});
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "option inconnue : %s\n", a.c_str());
      return 2;
    } else {
      positions.push_back(a);
    }
  }
  if (positions.size() < 2) {
    std::fprintf(stderr,
                 "usage : proxy_lent <port du serveur> <bit/s> [rafale octets] [file octets] [--descendant=bit/s] "
                 "[--delai=ms] [--coupure=début s:durée s]…\n");
    return 2;
  }
  auto port_cible = static_cast<uint16_t>(std::atoi(positions[0].c_str()));
  // Bytes a second, toward the server and toward the client.
  double debit[2] = {std::atof(positions[1].c_str()) / 8.0, 0};
  debit[1] = descendant > 0 ? descendant : debit[0];
  double rafale = std::max<double>(positions.size() > 2 ? std::atof(positions[2].c_str()) : 1500, SEGMENT);
  size_t file_base = positions.size() > 3 ? std::strtoull(positions[3].c_str(), nullptr, 10) : 8192;
  if (debit[0] <= 0 || debit[1] <= 0 || file_base == 0 || delai_ms < 0) {
    std::fprintf(stderr, "débits et file doivent être positifs, le délai non négatif\n");
    return 2;
  }
  const auto delai = std::chrono::milliseconds(delai_ms);
  // Each direction's bound: its queue, plus what is on the way.
  size_t file_max[2];
  for (int s = 0; s < 2; ++s) file_max[s] = file_base + static_cast<size_t>(debit[s] * delai_ms / 1000.0);
  std::signal(SIGTERM, [](int) { fin = 1; });
  std::signal(SIGINT, [](int) { fin = 1; });
  std::signal(SIGPIPE, SIG_IGN);

  int ecoute = socket(AF_INET, SOCK_STREAM, 0);
  int oui = 1;
  setsockopt(ecoute, SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
  reglages_ligne(ecoute);  // inherited by the accepted sockets
  sockaddr_in a = boucle_locale(0);
  if (bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ecoute, 64) != 0) {
    std::fprintf(stderr, "écoute impossible : %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t l = sizeof a;
  getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &l);
  std::printf("PORT %u\n", ntohs(a.sin_port));
  std::fflush(stdout);

  std::map<int, std::shared_ptr<Paire>> paires;
  Sens sens[2];
  int suivant = 1;
  const auto depart = Horloge::now();
  auto avant = depart;
  std::vector<char> tampon(4096);
  bool coupee = false;
  size_t tour = 0;

  while (!fin) {
    // The tokens earned since the last turn, then what they let through.
    auto maintenant = Horloge::now();
    double ecoule = std::chrono::duration<double>(maintenant - avant).count();
    avant = maintenant;
    bool coupure = std::any_of(coupures.begin(), coupures.end(), [&](const Coupure& c) {
      return maintenant - depart >= c.debut && maintenant - depart < c.debut + c.duree;
    });
    if (coupure != coupee) {
      coupee = coupure;
      std::printf("%s %.1f\n", coupee ? "COUPURE" : "REPRISE",
                  std::chrono::duration<double>(maintenant - depart).count());
      std::fflush(stdout);
    }
    // What waits at the far end first, in order, before what crosses after it.
    for (auto& [id, p] : paires)
      for (int s = 0; s < 2; ++s)
        if (!p->au_bout[s].empty() && livrer_au_bout(*p, s)) fin_de_sens(*p, s);
    for (int s = 0; s < 2 && !coupee; ++s) {
      Sens& d = sens[s];
      d.jetons = std::min(rafale, d.jetons + ecoule * debit[s]);
      while (!d.file.empty()) {
        Morceau& m = d.file.front();
        Paire& p = *m.paire;
        size_t reste = m.octets.size() - m.lu;
        if (!p.morte) {
          if (m.pret > maintenant) break;
          size_t n = std::min(reste, SEGMENT);
          if (d.jetons < static_cast<double>(n)) break;
          ssize_t k = -1;
          if (p.au_bout[s].empty()) k = send(p.destination(s), m.octets.data() + m.lu, n, MSG_NOSIGNAL);
          if (!p.au_bout[s].empty() || (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            // The receiver takes nothing for now: the segment crosses and
            // waits for it at the far end.
            p.au_bout[s].append(m.octets, m.lu, n);
            d.jetons -= static_cast<double>(n);
            m.lu += n;
            d.octets -= n;
            if (m.lu < m.octets.size()) continue;
          } else if (k < 0) {
            fermer(p, "erreur d'écriture");
          } else {
            d.jetons -= static_cast<double>(k);
            m.lu += static_cast<size_t>(k);
            p.passes[s] += static_cast<unsigned long long>(k);
            p.en_file[s] -= static_cast<size_t>(k);
            d.octets -= static_cast<size_t>(k);
            if (m.lu < m.octets.size()) continue;
          }
        }
        if (p.morte) {
          size_t perdu = m.octets.size() - m.lu;
          d.octets -= perdu;
          p.en_file[s] -= perdu + p.au_bout[s].size();
          p.au_bout[s].clear();
        }
        auto paire = m.paire;
        d.file.pop_front();
        fin_de_sens(*paire, s);
      }
    }
    for (auto i = paires.begin(); i != paires.end();) i = i->second->morte ? paires.erase(i) : std::next(i);

    // Who may be read: a direction with room in its queue, whose receiver
    // takes what came before; each turn from the next pair on.
    // During a stall the connections that come wait in the backlog.
    std::vector<pollfd> attente{{ecoute, static_cast<short>(coupee ? 0 : POLLIN), 0}};
    std::vector<std::pair<std::shared_ptr<Paire>, int>> quoi{{nullptr, -1}};
    std::vector<std::shared_ptr<Paire>> ordre;
    for (auto& [id, p] : paires) ordre.push_back(p);
    if (!ordre.empty()) std::rotate(ordre.begin(), ordre.begin() + static_cast<long>(tour++ % ordre.size()), ordre.end());
    bool au_bout = false;
    for (auto& p : ordre) {
      if (!p->etablie) {
        attente.push_back({p->serveur, POLLOUT, 0});
        quoi.emplace_back(p, 2);
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        if (!p->au_bout[s].empty()) au_bout = true;
        if (p->fini[s] || sens[s].octets >= file_max[s] || !p->au_bout[s].empty()) continue;
        attente.push_back({p->source(s), POLLIN, 0});
        quoi.emplace_back(p, s);
      }
    }
    bool en_cours = !sens[0].file.empty() || !sens[1].file.empty() || au_bout;
    if (poll(attente.data(), attente.size(), en_cours ? 5 : 200) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "poll : %s\n", std::strerror(errno));
      return 1;
    }
    if (!coupee && (attente[0].revents & POLLIN)) {
      int c = accept(ecoute, nullptr, nullptr);
      if (c >= 0) {
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        int vers = socket(AF_INET, SOCK_STREAM, 0);
        reglages_ligne(vers);
        sockaddr_in cible = boucle_locale(port_cible);
        auto p = std::make_shared<Paire>();
        p->id = suivant++;
        p->client = c;
        p->serveur = vers;
        int r = connect(vers, reinterpret_cast<sockaddr*>(&cible), sizeof cible);
        paires[p->id] = p;
        std::printf("OUVERTE %d\n", p->id);
        std::fflush(stdout);
        if (r != 0 && errno != EINPROGRESS) fermer(*p, "serveur injoignable");
      }
    }
    for (size_t k = 1; k < attente.size(); ++k) {
      auto [p, s] = quoi[k];
      if (p->morte || attente[k].revents == 0) continue;
      if (s == 2) {
        int e = 0;
        socklen_t el = sizeof e;
        getsockopt(p->serveur, SOL_SOCKET, SO_ERROR, &e, &el);
        if (e != 0) fermer(*p, "serveur injoignable");
        else p->etablie = true;
        continue;
      }
      size_t place = file_max[s] - std::min(file_max[s], sens[s].octets);
      if (place == 0) continue;
      ssize_t n = recv(p->source(s), tampon.data(), std::min(place, tampon.size()), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        fermer(*p, s == 0 ? "client en erreur" : "serveur en erreur");
        continue;
      }
      if (n == 0) {
        p->fini[s] = true;
        fin_de_sens(*p, s);
        continue;
      }
      sens[s].file.push_back(Morceau{p, std::string(tampon.data(), static_cast<size_t>(n)), 0, Horloge::now() + delai});
      sens[s].octets += static_cast<size_t>(n);
      p->en_file[s] += static_cast<size_t>(n);
    }
  }
  for (auto& [id, p] : paires) fermer(*p, "arrêt");
  close(ecoute);
  return 0;
}
