#pragma once
// The WebSocket transport: TLS over TCP (Boost.Beast, OpenSSL), one engine.io
// packet per frame, written through a grouped writer. What goes below the
// WebSocket layer is bounded by what the link carries (so that a pong is
// never far behind), and a frame counts as received once the peer's TCP has
// acknowledged all of it. Receiving thread only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "plateforme/socketio/debit_lien.h"
#include "plateforme/socketio/ecriture_groupee.h"
#include "plateforme/socketio/file_noyau.h"
#include "plateforme/socketio/transport.h"

namespace kaldo::sio {

class SessionMoteur;

class TransportWebSocket final : public Transport {
 public:
  explicit TransportWebSocket(SessionMoteur& s);

  const char* nom() const override { return "websocket"; }
  void ouvrir() override;
  void ouverture_invalide(const std::string& texte) override { echec(texte); }
  void ouverte(const Ouverture&) override { minuteur_ouverture_.cancel(); }
  void envoyer(std::string paquet, bool en_tete) override;
  void suivre() override;
  void fermer(std::deque<std::string> derniers, bool poli) override;

 private:
  using Flux = boost::beast::websocket::stream<EcritureGroupee<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;
  using Stable = std::chrono::steady_clock;

  // True while this transport is the session's and the connection lives.
  bool actif() const;
  void echec(const std::string& texte);
  void lire();
  void lire_en_fermeture(boost::system::error_code ec);
  void erreur_lecture(boost::system::error_code ec);
  struct Lu {
    bool texte = true;
    std::string donnees;
  };
  bool garder(const Lu& lu) const;
  void retenus_livrer();
  void ecrire_suivant();
  int prise() const;

  uint64_t budget(const FileNoyau& k) const;
  bool retenir(uint64_t taille);  // `taille`: the frame's

  // What the server got (see the .cpp).
  struct Suivi {
    uint64_t groupee = 0;    // the grouped writer's count with the frame in it
    uint64_t emissions = 0;  // emissions written, this one included
    uint64_t noyau = 0;      // the kernel's count with the frame in it, once known
  };
  void marquer();
  void confirmer();

  // A close we decided, draining.
  void vidange_suivre(uint64_t progres_ms);
  uint64_t acquittes_noyau();

  SessionMoteur& s_;
  boost::asio::ip::tcp::resolver resolveur_;
  boost::asio::steady_timer minuteur_ouverture_, minuteur_arret_, minuteur_rythme_;
  std::unique_ptr<Flux> ws_;
  boost::beast::flat_buffer tampon_;
  bool abandonne_ = false;          // long-polling took over
  std::deque<std::string> file_;    // waiting to be written
  std::string en_vol_;              // being written
  bool ecriture_en_cours_ = false;
  bool fermeture_locale_ = false;   // a close we decided is draining
  bool fin_envoyee_ = false;        // and its close frame has gone to beast
  bool lecture_suspendue_ = false;  // the send queue is too full to hand messages to the program
  bool lecture_arretee_ = false;    // too much is kept to read on
  std::deque<Lu> retenus_;          // read while the send queue was loaded, not yet handed over
  uint64_t retenus_octets_ = 0;

  DebitLien debit_;
  bool rythme_arme_ = false;
  uint64_t marge_ = 0;  // what may still go below before the next look
  std::chrono::microseconds rythme_{0};  // the wait of a frame held back

  std::deque<Suivi> suivis_;
  size_t suivis_marques_ = 0;  // the first ones have their `noyau`
  uint64_t ecrites_ = 0;       // emissions written to the grouped writer
  uint64_t vidange_acquittes_ = 0;
};

}  // namespace kaldo::sio
