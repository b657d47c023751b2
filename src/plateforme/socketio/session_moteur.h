#pragma once
// The engine.io session under the socket.io layer: it opens a transport
// (WebSocket, else long-polling), reads the server's open packet, answers
// its pings and gives it up on the heartbeat's bound, holds the packets
// handed to it within the send queue's bounds until the transport takes
// them, and ends the connection once. Its receiving thread runs the
// transports' work and every call up to the layer above.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "plateforme/resultat.h"
#include "plateforme/socketio/client_socketio.h"
#include "plateforme/socketio/config.h"
#include "plateforme/socketio/transport.h"

namespace kaldo::sio {

enum class Fin { Locale, Fermeture, Erreur };

// What the session carries packets for: the socket.io layer. Called on the
// receiving thread, never with the session's lock held.
class AuDessus {
 public:
  virtual ~AuDessus() = default;
  // The session is open: the layer's first packet may go.
  virtual void ouverte() = 0;
  // A message read (its text after the engine.io type), or a binary one.
  virtual void message(std::string_view texte) = 0;
  virtual void binaire() = 0;
  // The connection ends, once; `signaler`: the program is to be told how.
  // The packet it returns is written last on a close we decided.
  virtual std::string fin(Fin genre, const std::string& texte, bool signaler) = 0;
  // The first `emissions` events of the program are known to have reached
  // the server (any thread).
  virtual void recues(uint64_t emissions) = 0;
  // Once nothing more can be written.
  virtual void apres() = 0;
};

class SessionMoteur {
 public:
  using Config = ConstructeurSocketIo::Config;

  SessionMoteur(std::shared_ptr<const Config> c, AuDessus& dessus);
  ~SessionMoteur();
  SessionMoteur(const SessionMoteur&) = delete;
  SessionMoteur& operator=(const SessionMoteur&) = delete;

  Resultat<void> preparer_tls();
  // Starts the receiving thread (which holds `garde` for as long as it
  // runs) and waits until the session is open or has failed.
  Resultat<void> ouvrir(std::shared_ptr<void> garde);
  // A close we decide; waits for the receiving thread unless called on it.
  void arreter();
  bool sur_le_fil() const { return std::this_thread::get_id() == id_fil_.load(); }

  // A packet of the layer above, queued for the transport (any thread).
  // Error: closed, over the server's maxPayload, or the queue full.
  Resultat<void> mettre_en_file(std::string paquet);
  // A packet of the protocol's own (CONNECT, pong), counted in the queue
  // but never refused; a pong goes ahead of what waits (receiving thread).
  void envoyer_protocole(std::string paquet);

  bool fermee() const;
  std::string transport() const;
  bool file_envoi_disponible() const;
  FileEnvoi file_envoi() const;
  Battement battement() const;

  // ---- for the transports (receiving thread unless said) ----------------
  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::ssl::context& ssl() { return ssl_; }
  const Config& cfg() const { return *cfg_; }
  AuDessus& dessus() { return dessus_; }
  // `lu`: just read from the server (a sign of life); a message kept for a
  // while was heard when it was read.
  void paquet_texte(const std::string& t, bool lu = true);
  void paquet_binaire(bool lu = true);
  void entendu();  // the server was just heard (any thread)
  void fin(Fin genre, const std::string& texte);
  bool ouverture_decidee() const;
  // The WebSocket failed before the session opened: long-polling takes over.
  void basculer_polling(const std::string& erreur_ws);
  const std::string& erreur_ws() const { return erreur_ws_; }
  bool termine() const { return termine_; }
  uint64_t fin_ms() const { return fin_ms_; }
  void arreter_boucle();
  // A packet has been written, or taken into a POST (any thread). Whether
  // some emission may still come back.
  bool file_sortie(uint64_t paquets, uint64_t octets, bool pong);
  // Half of either bound of the queue; a quarter of both.
  bool file_chargee() const;
  bool file_allegee() const;
  // The heartbeat's pace of checks, its bound, the server's ping delay; a
  // check counted (a close waiting for its link checks too).
  std::chrono::milliseconds pas_battement() const;
  std::chrono::milliseconds silence_max() const;
  uint64_t delai_ping_ms() const;
  uint64_t entendu_ms() const;
  void controle();
  // Known to have a waiting callback (see AuDessus::recues), kept by the layer above.
  std::atomic<uint64_t> a_rendre{0};

 private:
  void boucler();
  void sortants_envoyer();
  void ouverture_traiter(std::string_view json);
  void armer_ping();
  bool file_pleine() const;  // under m_

  // Declared first: destroyed last, after every object that uses it.
  boost::asio::io_context ioc_{1};  // one thread runs it
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> garde_;
  std::shared_ptr<const Config> cfg_;
  AuDessus& dessus_;
  boost::asio::ssl::context ssl_;
  boost::asio::steady_timer minuteur_ping_;
  std::unique_ptr<Transport> websocket_, polling_;  // the first is kept once long-polling took over
  Transport* transport_ = nullptr;                   // the one in use
  std::string erreur_ws_;

  // Receiving thread only.
  bool termine_ = false;
  uint64_t fin_ms_ = 0;  // when the connection ended, on the client's clock

  // Shared with the emitting threads.
  mutable std::mutex m_;
  enum class Etat { Ouverture, Ouverte, Fermee } etat_ = Etat::Ouverture;
  bool polling_actif_ = false;
  uint64_t charge_max_ = 1'000'000;
  // The heartbeat: when the server was last heard, and the silence that
  // gives it up (its ping's interval and delay, once it announced them).
  uint64_t entendu_ms_;
  std::chrono::milliseconds silence_max_{45'000};
  uint64_t controles_ = 0;
  uint64_t delai_ping_ms_ = 20'000;
  FileEnvoi file_;  // handed to the session and not yet written to the transport
  bool pong_en_file_ = false;
  std::deque<std::string> sortants_;  // handed over, not yet to the transport
  bool sortants_prevus_ = false;
  std::condition_variable cv_ouverture_;
  bool ouverture_decidee_ = false;
  std::optional<std::string> echec_ouverture_;

  std::mutex m_join_;
  std::thread fil_;
  std::atomic<std::thread::id> id_fil_{};
};

}  // namespace kaldo::sio
