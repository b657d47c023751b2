#pragma once
// One way of carrying engine.io packets between the session and the server:
// WebSocket (transport_websocket.h) or long-polling (transport_polling.h).
// A transport carries packets as engine.io texts (and binary messages) and
// knows nothing of what they hold. The session (session_moteur.h) owns it
// and drives it from its receiving thread; the transport tells the session
// what it read, what it wrote, what the server answered and how it ended,
// through `Ecoute`, on that thread, and nothing once it was dropped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string>

#include "plateforme/socketio/config.h"
#include "plateforme/socketio/paquets.h"

namespace kaldo::sio {

// A packet to write. `numero`: its place among the session's messages (1, 2,
// … in the order they were handed over); 0 for the session's own packets
// (pong, close).
struct Sortant {
  std::string texte;
  uint64_t numero = 0;
};

// How a transport's connection ended.
enum class Issue : uint8_t {
  Echec,      // it could not open (another transport may)
  Fermeture,  // the server closed it
  Erreur,     // lost: a read or a write failed, a bound ran out
  Fermee,     // our close, answered by the server
};

class Transport {
 public:
  class Ecoute {
   public:
    virtual ~Ecoute() = default;
    // One packet read: an engine.io text packet, or a binary message.
    virtual void lu(std::string paquet, bool binaire) = 0;
    // Packets have left the transport's queue for the link (written, or put
    // into a request that left): how many, their bytes, a pong among them,
    // and the highest message number among them (0: none). Nothing is known
    // of the server from it.
    virtual void ecrits(uint64_t paquets, uint64_t octets, bool pong, uint64_t dernier) = 0;
    // The server answered the POST that carried message `numero`: it has
    // read every message up to that one.
    virtual void lus_par_le_serveur(uint64_t numero) = 0;
    // The connection ended (once). `Fermee`: the server answered our close,
    // having read everything written before it.
    virtual void fini(Issue issue, const std::string& texte) = 0;
  };

  virtual ~Transport() = default;

  // "websocket" or "polling".
  virtual const char* nom() const = 0;
  // Opens the connection; the server's open packet comes as the first read.
  virtual void ouvrir() = 0;
  // The session is open.
  virtual void ouverte(const Ouverture&) {}
  // One packet to write, in order; `en_tete`: ahead of those still waiting,
  // never ahead of one being written (a pong).
  virtual void envoyer(Sortant paquet, bool en_tete) = 0;
  // Reading stops once the packet being read is in, and starts again.
  virtual void lire(bool oui) = 0;
  // A look at the link, at each check of the heartbeat.
  virtual void suivre() {}
  // A close we decided: what was handed over goes, then the close; `fini`
  // follows once the server answered it, or the connection ended first.
  virtual void fermer() = 0;
  // The connection is dropped at once: nothing more is written nor told.
  virtual void abandonner() = 0;
  // Once the session's loop has stopped: whatever still runs beside it is
  // ended and joined.
  virtual void apres_boucle() {}
};

// What a transport is made with: the session's loop, TLS context, settings
// and ear.
struct ContexteTransport {
  boost::asio::io_context& ioc;
  boost::asio::ssl::context& ssl;
  const ConstructeurSocketIo::Config& cfg;
  Transport::Ecoute& ecoute;
};

}  // namespace kaldo::sio
