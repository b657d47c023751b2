#pragma once
// socket.io client (protocol 5 over engine.io 4), of the synchronous kind.
//
//   auto client = ConstructeurSocketIo("https://passerelle.example")
//       .espace("/")
//       .authentification({{"token", "…"}})
//       .sur_connexion([](const Charge&, ClientSocketIo&) { … })
//       .sur_fermeture([](const Charge& raison, ClientSocketIo&) { … })
//       .sur_erreur([](const Charge& texte, ClientSocketIo&) { … })
//       .sur("message.send", [](const Charge& c, ClientSocketIo& s) { … s.emettre(…); })
//       .connecter();
//
// `connecter` blocks until the engine.io session is open (WebSocket, else
// long-polling) or has failed; the socket.io CONNECT that follows is answered
// through the connect or error callback. Callbacks run on the client's own
// receiving thread, one at a time; emitting from inside one is fine. After a
// close or an error no other callback runs (save `non_ecrit`, below);
// pending acknowledgements are dropped, never called. No reconnection: a
// closed client stays closed. Dropping the last handle disconnects. Dropping
// it, or `deconnecter`, from another thread waits for the callback in
// progress to return, and no callback runs after that: never do either while
// holding a lock that a callback takes. Handlers get a handle as their
// argument that does not by itself keep the client alive; a copy of it does
// (a handler that keeps one keeps the client alive).
//
// What a peer can make the client hold is bounded. Packets handed to the
// client and not yet written to the transport (a peer that stops reading
// lets them pile up) are bounded by count and bytes: an emission made while
// the queue holds either bound is refused, the caller decides what to do.
// Acknowledgement waits are bounded by count: when a new one would go over,
// the oldest gives way, dropped uncalled. A wait whose delay ran out is
// dropped then, or, when the emission asked for it, kept for a late answer
// (still within that bound).
//
// An emission may carry a `non_ecrit` callback: it runs, once, when the
// connection ends (however it ends) before the server has said that it read
// that emission, so that the caller can tell it again on another
// connection. The server says so by answering it (its acknowledgement) or an
// emission made after it on the same connection (the server reads a
// connection in order), by answering the POST that carried it
// (long-polling), or by answering our close. Written is not read: an
// emission gone out, even taken by the peer's TCP, and not answered comes
// back all the same (a report may then be told twice, never lost). A close
// we decide writes first what was handed to `emettre`, then DISCONNECT,
// answering the server's pings meanwhile, for 3 s at most on the client's
// clock (less when the server has said nothing for the heartbeat's bound);
// what the server had not said it read by then comes back, in the order of
// the emissions. The callbacks run on the receiving thread once the
// connection has ended, before `deconnecter` or the drop of the last handle
// returns (from another thread); never for a refused emission.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/horloge.h"
#include "plateforme/resultat.h"

namespace kaldo {

// The arguments of an event or an acknowledgement. A binary packet carries
// no readable value: `binaire` is set and `premiere()` is null.
struct Charge {
  std::vector<nlohmann::json> valeurs;
  bool binaire = false;

  // The first argument, or null (no argument, or binary).
  nlohmann::json premiere() const;
};

// Default bounds (see ConstructeurSocketIo::file_envoi_max and accuses_max).
// Packets emitted and not yet written to the transport: a packet is refused
// when the queue already holds this many packets, or at least this many
// bytes (so one packet may go over the byte bound).
inline constexpr uint64_t FILE_ENVOI_PAQUETS_MAX = 10'000;
inline constexpr uint64_t FILE_ENVOI_OCTETS_MAX = 32ull << 20;
// Acknowledgement waits at once; a new one beyond drops the oldest.
inline constexpr uint64_t ACCUSES_EN_ATTENTE_MAX = 10'000;

// What waits to be written to the transport: packets and their bytes.
struct FileEnvoi {
  uint64_t paquets = 0;
  uint64_t octets = 0;
};

// What the heartbeat goes by. The server is given up once it has said
// nothing for `silence_max` after `entendu_ms`, over either transport and
// whatever the client writes meanwhile. Times are on the client's clock
// (ConstructeurSocketIo::horloge).
struct Battement {
  // When a packet was last read from the server (a ping, a message, an
  // acknowledgement), in the clock's monotonic ms; the client's own writes,
  // and the answers to its long-polling POSTs, never count.
  uint64_t entendu_ms = 0;
  // The ping's interval and delay the server announced (45 s until then).
  std::chrono::milliseconds silence_max{0};
  // How many times the silence has been checked so far: a few times a
  // second of real time, the decision at the first check that sees the
  // bound reached.
  uint64_t controles = 0;
};

// What becomes of an acknowledgement wait once its delay has run out.
enum class Retard : uint8_t {
  abandon,  // dropped, never called: a later answer is ignored
  garde,    // counted as run out (`accuses_en_retard`) but kept: a later answer still calls it
};

class ClientSocketIo;
using RappelSocketIo = std::function<void(const Charge&, ClientSocketIo&)>;
using RappelAccuse = std::function<void(const Charge&)>;
using RappelNonEcrit = std::function<void()>;

namespace sio {
class Socket;
struct Proprietaire;
}  // namespace sio

class ClientSocketIo {
 public:
  // A copy (or a move) always owns the client, even when made from the
  // handle a callback received; it is closed if the client was being dropped.
  ClientSocketIo(const ClientSocketIo& autre);
  ClientSocketIo(ClientSocketIo&& autre) noexcept;
  ClientSocketIo& operator=(const ClientSocketIo& autre);
  ClientSocketIo& operator=(ClientSocketIo&& autre) noexcept;
  ~ClientSocketIo();

  // Emits an event with one JSON value as its argument. Error: not connected,
  // closed, the packet is over the server's maxPayload, or the send queue is
  // full (the text starts with "file d'envoi pleine"); nothing is queued then.
  // `non_ecrit`: see the top of this file.
  Resultat<void> emettre(std::string_view evenement, const nlohmann::json& donnee, RappelNonEcrit non_ecrit = {});

  // Same, asking for an acknowledgement: `accuse` runs once with the answer's
  // arguments when it arrives within `delai_ms`; after that (unless `retard`
  // keeps the wait: then whenever the answer comes), when the connection
  // ends first, or when newer waits push it out (beyond the bound of waits,
  // the oldest goes), it is dropped without being called. A refused emission
  // makes no wait.
  Resultat<void> emettre_avec_accuse(std::string_view evenement, const nlohmann::json& donnee,
                                     uint32_t delai_ms, RappelAccuse accuse, Retard retard = Retard::abandon);
  // Same, for an answer that changes nothing here: the server's handler gets
  // its acknowledgement function as usual, and its answer is ignored. Keeps no
  // wait, so it never pushes out one that counts.
  Resultat<void> emettre_accuse_ignore(std::string_view evenement, const nlohmann::json& donnee,
                                       RappelNonEcrit non_ecrit = {});

  // An emission would not be refused for the send queue's sake (it says
  // nothing of the connection: see `connecte`). Any thread.
  bool file_envoi_disponible() const;

  // What the send queue holds now; empty once closed. Any thread.
  FileEnvoi file_envoi() const;

  // Acknowledgement waits held now, and of those the ones kept past their
  // delay. Any thread.
  uint64_t accuses_en_attente() const;
  uint64_t accuses_en_retard() const;

  // The heartbeat's figures now; once closed, those it had at the close
  // (after the heartbeat's error: those it gave the server up on). Any
  // thread.
  Battement battement() const;

  // Sends DISCONNECT and closes, once what was emitted before has gone out
  // (within 3 s, the server's pings answered meanwhile: see `non_ecrit`
  // above). No callback runs once this has returned (from inside
  // a callback: once that callback has returned). Idempotent.
  Resultat<void> deconnecter();

  // The namespace is connected (CONNECT answered, not closed since).
  bool connecte() const;

  // "websocket" or "polling".
  std::string transport() const;

 private:
  friend class sio::Socket;
  friend class ConstructeurSocketIo;
  ClientSocketIo(std::shared_ptr<sio::Socket> n, std::shared_ptr<sio::Proprietaire> p);
  // The handle a callback receives: it does not own the client.
  ClientSocketIo(std::shared_ptr<sio::Socket> n, std::weak_ptr<sio::Proprietaire> w);
  void prendre(const ClientSocketIo& autre);

  std::shared_ptr<sio::Socket> n_;
  std::shared_ptr<sio::Proprietaire> p_;  // null in a callback's handle
  std::weak_ptr<sio::Proprietaire> w_;
};

class ConstructeurSocketIo {
 public:
  // "https://host[:port][/path]"; the engine.io path is /socket.io/ unless
  // `chemin` says otherwise.
  explicit ConstructeurSocketIo(std::string adresse);

  ConstructeurSocketIo& espace(std::string espace);  // "/" by default
  ConstructeurSocketIo& authentification(nlohmann::json objet);
  ConstructeurSocketIo& sur(std::string evenement, RappelSocketIo rappel);
  ConstructeurSocketIo& sur_connexion(RappelSocketIo rappel);
  ConstructeurSocketIo& sur_fermeture(RappelSocketIo rappel);
  ConstructeurSocketIo& sur_erreur(RappelSocketIo rappel);
  // PEM certificates trusted instead of the system store (tests).
  ConstructeurSocketIo& ancre_pem(std::string pem);
  ConstructeurSocketIo& chemin(std::string chemin);
  // Bound of each transport's opening (TCP, TLS, upgrade, open packet).
  ConstructeurSocketIo& delai_ouverture_ms(uint32_t ms);
  // Largest message accepted from the server (a bigger one closes the
  // connection with an error). 16 MiB by default.
  ConstructeurSocketIo& taille_max_entree(uint64_t octets);
  // false: long-polling only.
  ConstructeurSocketIo& websocket(bool oui);
  // Bounds of the send queue (FILE_ENVOI_PAQUETS_MAX, FILE_ENVOI_OCTETS_MAX
  // by default) and of the acknowledgement waits (ACCUSES_EN_ATTENTE_MAX).
  // A zero is taken as 1.
  ConstructeurSocketIo& file_envoi_max(uint64_t paquets, uint64_t octets);
  ConstructeurSocketIo& accuses_max(uint64_t attentes);
  // The longest delay of an acknowledgement wait: an emission asking for
  // more gets this one (tests shorten the waits with it). None by default; a
  // zero is taken as 1.
  ConstructeurSocketIo& delai_accuse_max_ms(uint32_t ms);
  // The clock the heartbeat measures silences on (the system's by default;
  // tests move a fake one).
  ConstructeurSocketIo& horloge(std::shared_ptr<const Horloge> h);

  // Opens the engine.io session and sends CONNECT with the authentication
  // object. Error: the address is not https, or no transport could open (the
  // text says why).
  Resultat<ClientSocketIo> connecter();

  struct Config;

 private:
  std::shared_ptr<Config> c_;
};

}  // namespace kaldo
