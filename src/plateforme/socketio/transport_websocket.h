#pragma once
// The WebSocket transport: TLS over TCP (Boost.Beast, OpenSSL), one engine.io
// packet per frame, written through a grouped writer. What goes below the
// WebSocket layer is bounded by what the link carries (debit_lien.h), so
// that a pong is never far behind. A close we decide writes what waits, then
// the close frame, and the server's answering close says it read all of it.
// Receiving thread only.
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
#include <string>

#include "plateforme/socketio/debit_lien.h"
#include "plateforme/socketio/ecriture_groupee.h"
#include "plateforme/socketio/file_noyau.h"
#include "plateforme/socketio/transport.h"

namespace kaldo::sio {

class TransportWebSocket final : public Transport {
 public:
  explicit TransportWebSocket(ContexteTransport c);

  const char* nom() const override { return "websocket"; }
  void ouvrir() override;
  void ouverte(const Ouverture& o) override;
  void envoyer(Sortant paquet, bool en_tete) override;
  void lire(bool oui) override;
  void suivre() override;
  void fermer() override;
  void abandonner() override;

 private:
  using Flux = boost::beast::websocket::stream<EcritureGroupee<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;
  using Stable = std::chrono::steady_clock;

  enum class Etat {
    Ouverture,  // TCP, TLS, upgrade, then the server's open packet
    Ouverte,
    Vidange,    // our close: what waits is written
    Fermeture,  // our close frame is out: the server's answer is awaited
    Finie,      // ended, told or dropped: nothing more happens
  };
  // The frame at the head of the queue: none under way, one being written,
  // or held until the link has carried what is below.
  enum class Ecriture { Libre, EnCours, Retenue };
  // Reading: a read pending, the next to follow; a read pending, the last
  // before a stop; none pending, the next once what was read is handed over;
  // stopped.
  enum class Lecture { EnCours, Arret, Relance, Arretee };

  void finir(Issue issue, const std::string& texte);
  void couper();
  void lire_suivant();
  void erreur_lecture(boost::system::error_code ec);
  std::string nommer(boost::system::error_code ec) const;
  void ecrire_suivant();
  void fermeture_envoyer();
  int prise() const;
  uint64_t budget(const FileNoyau& k) const;
  bool retenir(uint64_t taille);  // `taille`: the frame's

  ContexteTransport c_;
  boost::asio::ip::tcp::resolver resolveur_;
  boost::asio::steady_timer minuteur_ouverture_, minuteur_rythme_;
  std::unique_ptr<Flux> ws_;
  boost::beast::flat_buffer tampon_;
  Etat etat_ = Etat::Ouverture;
  Ecriture ecriture_ = Ecriture::Libre;
  Lecture lecture_ = Lecture::Arretee;
  std::deque<Sortant> file_;  // waiting to be written
  Sortant en_vol_;            // being written
  uint64_t delai_ping_ms_ = 20'000;

  DebitLien debit_;
  uint64_t marge_ = 0;  // what may still go below before the next look
  std::chrono::microseconds rythme_{0};  // the wait of a frame held back
};

}  // namespace kaldo::sio
