#pragma once
// One way of carrying engine.io packets between the session and the server:
// WebSocket (transport_websocket.h) or long-polling (transport_polling.h).
// The session (session_moteur.h) owns it and drives it from its receiving
// thread; the transport tells the session what it read, what the server is
// known to have got, and how it ended, through the session's own calls.
#include <deque>
#include <string>

#include "plateforme/socketio/paquets.h"

namespace kaldo::sio {

class Transport {
 public:
  virtual ~Transport() = default;

  // "websocket" or "polling".
  virtual const char* nom() const = 0;

  // Opens the connection and reads the server's open packet (handed to the
  // session like any other packet read).
  virtual void ouvrir() = 0;
  // The open packet could not be read: the transport's opening failed.
  virtual void ouverture_invalide(const std::string& texte) = 0;
  // The session is open: what the transport needs of it to write.
  virtual void ouverte(const Ouverture&) {}

  // One packet to write, in order; `en_tete`: ahead of those still waiting,
  // never ahead of one being written (a pong).
  virtual void envoyer(std::string paquet, bool en_tete) = 0;

  // A look at what is on its way, at each check of the heartbeat: what the
  // server got is reported then.
  virtual void suivre() {}

  // The connection ends. `poli`: a close we decided on an open session: the
  // packets still waiting, then `derniers`, go out while the link moves, and
  // the transport stops the session's loop once it is done or gives up.
  // Otherwise it drops everything and stops the loop at once.
  virtual void fermer(std::deque<std::string> derniers, bool poli) = 0;

  // Once the session's loop has stopped: whatever still runs beside it is
  // ended (or waited for, within the bounds of a close we decided) and joined.
  virtual void apres_boucle() {}
};

// An event of the program (the session's own packets are CONNECT,
// DISCONNECT, pong and the engine.io close).
inline bool est_emission(const std::string& paquet) { return paquet.rfind("42", 0) == 0; }
inline bool est_pong(const std::string& paquet) { return !paquet.empty() && paquet[0] == '3'; }

}  // namespace kaldo::sio
