#pragma once
// The engine.io session under the socket.io layer: it opens a transport
// (WebSocket, else long-polling), reads the server's open packet, answers
// its pings and gives it up on the heartbeat's bound, holds the packets
// handed to it within the send queue's bounds until the transport takes
// them (and, while that queue is loaded, the messages read), follows what
// the server is known to have read (suivi_remise.h), and ends the
// connection once. A close we decide drains what was handed over, answering
// the server's pings meanwhile, for FERMETURE_MAX_MS at most. Its receiving
// thread runs the transport's work and every call up to the layer above.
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
#include "plateforme/socketio/suivi_remise.h"
#include "plateforme/socketio/transport.h"

namespace kaldo::sio {

enum class Fin { Locale, Fermeture, Erreur };

// The longest a close we decide drains, on the client's clock: what has not
// gone by then (or is not known to have been read) goes back to its caller.
// The desk waits 5 s for its link's thread when it stops for a restart; the
// loop sees the stop within a turn (a quarter of a second), and what runs
// beside a long-polling session ends within a second of being cancelled:
// 3 s of drain leaves that wait some room.
inline constexpr uint64_t FERMETURE_MAX_MS = 3000;

// The bytes of messages read and held from the layer above while the send
// queue is loaded, past which the transport stops reading.
inline constexpr uint64_t RETENUS_MAX = 1u << 20;

// What the session carries packets for: the socket.io layer. Called on the
// receiving thread, never with the session's lock held.
class AuDessus {
 public:
  virtual ~AuDessus() = default;
  // The session is open: the layer's first packet may go.
  virtual void ouverte() = 0;
  // A message read (its text after the engine.io type), or a binary one.
  // After a close we decided, only what the server's answers say of the
  // messages it read is to be taken from them.
  virtual void message(std::string_view texte) = 0;
  virtual void binaire() = 0;
  // The connection ends, once; `signaler`: the program is to be told how.
  // The packet it returns is written last on a close we decided.
  virtual std::string fin(Fin genre, const std::string& texte, bool signaler) = 0;
  // Every message up to number `n` is known to have been read.
  virtual void lus(uint64_t n) = 0;
  // Once nothing more can be written.
  virtual void apres() = 0;
};

class SessionMoteur final : private Transport::Ecoute {
 public:
  using Config = ConstructeurSocketIo::Config;

  SessionMoteur(std::shared_ptr<const Config> c, AuDessus& dessus);
  ~SessionMoteur() override;
  SessionMoteur(const SessionMoteur&) = delete;
  SessionMoteur& operator=(const SessionMoteur&) = delete;

  Resultat<void> preparer_tls();
  // Starts the receiving thread (which holds `garde` for as long as it
  // runs) and waits until the session is open or has failed.
  Resultat<void> ouvrir(std::shared_ptr<void> garde);
  // A close we decide; waits for the receiving thread unless called on it.
  void arreter();
  bool sur_le_fil() const { return std::this_thread::get_id() == id_fil_.load(); }
  boost::asio::io_context& ioc() { return ioc_; }

  // A message of the layer above, queued for the transport (any thread):
  // its number (see suivi_remise.h). Error: closed, over the server's
  // maxPayload, or the queue full.
  Resultat<uint64_t> mettre_en_file(std::string paquet);
  // The layer's CONNECT, never refused (receiving thread, once open).
  void envoyer_connexion(std::string paquet);
  // The server answered message `n` (receiving thread).
  void repondu(uint64_t n);
  // The layer above ends the connection: the server said so (DISCONNECT,
  // a refused CONNECT). Receiving thread.
  void fin(Fin genre, const std::string& texte);
  // Every message up to this number is known to have been read.
  uint64_t lus() const;

  // No emission is taken any more (a close has begun).
  bool fermee() const;
  std::string transport() const;
  bool file_envoi_disponible() const;
  FileEnvoi file_envoi() const;
  Battement battement() const;

 private:
  enum class Etat { Ouverture, Ouverte, Vidange, Fermee };
  // How messages read reach the layer above: as read; held while the send
  // queue is loaded; held, the transport's reading stopped too.
  enum class Lecture { Libre, Retenue, Arretee };
  struct Lu {
    std::string texte;
    bool binaire = false;
  };

  // Transport::Ecoute (receiving thread).
  void lu(std::string paquet, bool binaire) override;
  void ecrits(uint64_t paquets, uint64_t octets, bool pong, uint64_t dernier) override;
  void lus_par_le_serveur(uint64_t n) override;
  void fini(Issue issue, const std::string& texte) override;

  void boucler();
  void terminer();
  void basculer_polling(const std::string& erreur_ws);
  void ouverture_traiter(std::string_view json);
  void sortants_envoyer();
  void pong_envoyer(std::string paquet);
  void monter(Lu lu);
  void retenus_livrer();
  void armer_ping();
  void entendu();
  void lus_annoncer(bool bouge);
  bool file_pleine() const;  // under m_
  bool file_chargee() const;
  bool file_allegee() const;
  std::chrono::milliseconds pas_battement() const;  // under m_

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
  Lecture lecture_ = Lecture::Libre;
  std::deque<Lu> retenus_;  // read while the send queue was loaded, not yet handed up
  uint64_t retenus_octets_ = 0;
  uint64_t vidange_depuis_ms_ = 0;  // when a close we decided began, on the client's clock

  // Shared with the emitting threads; `etat_` is written on the receiving
  // thread only.
  mutable std::mutex m_;
  Etat etat_ = Etat::Ouverture;
  bool polling_actif_ = false;
  uint64_t charge_max_ = 1'000'000;
  // The heartbeat: when the server was last heard, and the silence that
  // gives it up (its ping's interval and delay, once it announced them).
  uint64_t entendu_ms_;
  std::chrono::milliseconds silence_max_{45'000};
  uint64_t controles_ = 0;
  FileEnvoi file_;  // handed to the session and not yet out of the transport's queue
  bool pong_en_file_ = false;
  std::deque<Sortant> sortants_;  // handed over, not yet to the transport
  bool sortants_prevus_ = false;
  SuiviRemise suivi_;
  std::condition_variable cv_ouverture_;
  bool ouverture_decidee_ = false;
  std::optional<std::string> echec_ouverture_;

  std::mutex m_join_;
  std::thread fil_;
  std::atomic<std::thread::id> id_fil_{};
};

}  // namespace kaldo::sio
