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
// close or an error no other callback runs; pending acknowledgements are
// dropped, never called. No reconnection: a closed client stays closed.
// Dropping the last handle disconnects. Dropping it, or `deconnecter`, from
// another thread waits for the callback in progress to return, and no
// callback runs after that: never do either while holding a lock that a
// callback takes. Handlers get a handle as their argument that does not by
// itself keep the client alive; a copy of it does (a handler that keeps
// one keeps the client alive).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

class ClientSocketIo;
using RappelSocketIo = std::function<void(const Charge&, ClientSocketIo&)>;
using RappelAccuse = std::function<void(const Charge&)>;

namespace sio {
class Noyau;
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
  // closed, or the packet is over the server's maxPayload.
  Resultat<void> emettre(std::string_view evenement, const nlohmann::json& donnee);

  // Same, asking for an acknowledgement: `accuse` runs once with the answer's
  // arguments when it arrives within `delai_ms`; after that, or when the
  // connection ends first, it is dropped without being called.
  Resultat<void> emettre_avec_accuse(std::string_view evenement, const nlohmann::json& donnee,
                                     uint32_t delai_ms, RappelAccuse accuse);

  // Sends DISCONNECT and closes. No callback runs once this has returned
  // (from inside a callback: once that callback has returned). Idempotent.
  Resultat<void> deconnecter();

  // True while an emission would not be refused for the send queue's sake.
  bool file_envoi_disponible() const { return true; }

  // The namespace is connected (CONNECT answered, not closed since).
  bool connecte() const;

  // "websocket" or "polling".
  std::string transport() const;

 private:
  friend class sio::Noyau;
  friend class ConstructeurSocketIo;
  ClientSocketIo(std::shared_ptr<sio::Noyau> n, std::shared_ptr<sio::Proprietaire> p);
  // The handle a callback receives: it does not own the client.
  ClientSocketIo(std::shared_ptr<sio::Noyau> n, std::weak_ptr<sio::Proprietaire> w);
  void prendre(const ClientSocketIo& autre);

  std::shared_ptr<sio::Noyau> n_;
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

  // Opens the engine.io session and sends CONNECT with the authentication
  // object. Error: the address is not https, or no transport could open (the
  // text says why).
  Resultat<ClientSocketIo> connecter();

  struct Config;

 private:
  std::shared_ptr<Config> c_;
};

}  // namespace kaldo
