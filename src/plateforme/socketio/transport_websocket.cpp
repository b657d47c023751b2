#include "plateforme/socketio/transport_websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>

namespace kaldo::sio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;

// The least and the most that may be below the WebSocket layer at once, and
// the longest and the shortest wait of a frame held back before it looks
// again.
inline constexpr uint64_t DESSOUS_MIN = 4 * 1024;
inline constexpr uint64_t DESSOUS_MAX = 512 * 1024;
inline constexpr std::chrono::microseconds RYTHME_MAX{10'000}, RYTHME_MIN{500};
// The most written without a look while the link's pace is not yet known.
inline constexpr uint64_t MARGE_SANS_MESURE = 16 * 1024;
// The most gathered below the WebSocket layer before it leaves.
inline constexpr uint64_t LOT_MAX = 64 * 1024;

TransportWebSocket::TransportWebSocket(ContexteTransport c)
    : c_(c), resolveur_(c.ioc), minuteur_ouverture_(c.ioc), minuteur_rythme_(c.ioc) {}

int TransportWebSocket::prise() const { return ws_ ? beast::get_lowest_layer(*ws_).socket().native_handle() : -1; }

// What a failure of the link is: a reset is named as one.
std::string TransportWebSocket::nommer(boost::system::error_code ec) const {
  if (ec == asio::error::connection_reset) return "connexion réinitialisée (" + ec.message() + ")";
  return ec.message();
}

void TransportWebSocket::ouvrir() {
  const auto& cfg = c_.cfg;
  ws_ = std::make_unique<Flux>(c_.ioc, c_.ssl);
  SSL* h = ws_->next_layer().next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(h);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  asio::ip::make_address(cfg.hote, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, cfg.hote.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, cfg.hote.c_str(), 0);
    SSL_set_tlsext_host_name(h, cfg.hote.c_str());
  }
  ws_->read_message_max(0);  // the size is checked slice by slice in lire_suivant
  // The server's close frame ends the connection as soon as it is read.
  // Left to itself, the read that found it would complete only once the
  // answering close frame had gone out, behind all that was still below
  // the WebSocket layer (on a slow link, past the server's own patience).
  // Our own close's answer is the close handshake's.
  ws_->control_callback([this](ws::frame_type genre, beast::string_view) {
    if (genre != ws::frame_type::close) return;
    asio::post(c_.ioc, [this] {
      if (etat_ != Etat::Fermeture && etat_ != Etat::Finie) erreur_lecture(ws::error::closed);
    });
  });
  minuteur_ouverture_.expires_after(std::chrono::milliseconds(cfg.delai_ouverture_ms));
  minuteur_ouverture_.async_wait([this](boost::system::error_code e) {
    if (e || etat_ != Etat::Ouverture) return;
    finir(Issue::Echec, "délai d'ouverture dépassé");
  });
  resolveur_.async_resolve(cfg.hote, cfg.port, [this](boost::system::error_code e, asio::ip::tcp::resolver::results_type r) {
    if (etat_ == Etat::Finie) return;
    if (e) return finir(Issue::Echec, "hôte introuvable (" + e.message() + ")");
    beast::get_lowest_layer(*ws_).async_connect(r, [this](boost::system::error_code e2, auto) {
      if (etat_ == Etat::Finie) return;
      if (e2) return finir(Issue::Echec, "connexion impossible (" + e2.message() + ")");
      beast::get_lowest_layer(*ws_).socket().set_option(asio::ip::tcp::no_delay(true));
      ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, [this](boost::system::error_code e3) {
        if (etat_ == Etat::Finie) return;
        if (e3 == asio::error::connection_reset) return finir(Issue::Echec, nommer(e3));
        if (e3) return finir(Issue::Echec, "échec TLS (" + e3.message() + ")");
        ws::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::milliseconds(c_.cfg.delai_ouverture_ms);
        t.idle_timeout = ws::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
        std::string cible = c_.cfg.chemin + "?EIO=4&transport=websocket";
        ws_->async_handshake(c_.cfg.hote_entete, cible, [this](boost::system::error_code e4) {
          if (etat_ == Etat::Finie) return;
          if (e4) return finir(Issue::Echec, "mise à niveau refusée (" + nommer(e4) + ")");
          lecture_ = Lecture::EnCours;
          lire_suivant();
        });
      });
    });
  });
}

void TransportWebSocket::ouverte(const Ouverture& o) {
  minuteur_ouverture_.cancel();
  delai_ping_ms_ = o.delai_ping_ms;
  if (etat_ == Etat::Ouverture) etat_ = Etat::Ouverte;
}

// The end of the connection, told once.
void TransportWebSocket::finir(Issue issue, const std::string& texte) {
  if (etat_ == Etat::Finie) return;
  couper();
  c_.ecoute.fini(issue, texte);
}

// Everything stops; what is pending completes with an error, into nothing.
void TransportWebSocket::couper() {
  etat_ = Etat::Finie;
  minuteur_ouverture_.cancel();
  minuteur_rythme_.cancel();
  resolveur_.cancel();
  file_.clear();
  if (ws_) {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
}

void TransportWebSocket::abandonner() {
  if (etat_ != Etat::Finie) couper();
}

void TransportWebSocket::lire_suivant() {
  // Read in slices so an oversized message is refused by its size so far,
  // before it is all in memory.
  ws_->async_read_some(tampon_, 64 * 1024, [this](boost::system::error_code ec, size_t) {
    if (etat_ == Etat::Finie) return;
    if (ec) {
      lecture_ = Lecture::Arretee;
      // Our close's handshake sees the rest.
      if (etat_ == Etat::Fermeture) return;
      return erreur_lecture(ec);
    }
    const auto max = c_.cfg.taille_max_entree;
    if (tampon_.size() > max)
      return finir(Issue::Erreur, "message trop grand (plus de " + std::to_string(max) + " octets)");
    if (!ws_->is_message_done()) return lire_suivant();
    std::string lu = beast::buffers_to_string(tampon_.data());
    tampon_.consume(tampon_.size());
    // After our close frame, the closing handshake reads on.
    lecture_ = lecture_ == Lecture::EnCours && etat_ != Etat::Fermeture ? Lecture::Relance : Lecture::Arretee;
    c_.ecoute.lu(std::move(lu), !ws_->got_text());
    // The session may have stopped the reading, or ended it all, meanwhile.
    if (etat_ == Etat::Finie || lecture_ != Lecture::Relance) return;
    lecture_ = Lecture::EnCours;
    lire_suivant();
  });
}

void TransportWebSocket::lire(bool oui) {
  switch (lecture_) {
    case Lecture::EnCours:
      if (!oui) lecture_ = Lecture::Arret;
      return;
    case Lecture::Arret:
      if (oui) lecture_ = Lecture::EnCours;
      return;
    case Lecture::Relance:
      if (!oui) lecture_ = Lecture::Arretee;
      return;
    case Lecture::Arretee:
      if (!oui || (etat_ != Etat::Ouverte && etat_ != Etat::Vidange)) return;
      lecture_ = Lecture::EnCours;
      lire_suivant();
      return;
  }
}

void TransportWebSocket::erreur_lecture(boost::system::error_code ec) {
  if (etat_ == Etat::Ouverture) return finir(Issue::Echec, "fermée avant l'ouverture (" + nommer(ec) + ")");
  const auto max = std::to_string(c_.cfg.taille_max_entree);
  if (ec == ws::error::closed)
    return finir(Issue::Fermeture, "WebSocket fermée par le serveur (code " + std::to_string(ws_->reason().code) + ")");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
    return finir(Issue::Fermeture, "connexion fermée par le serveur");
  if (ec == ws::error::message_too_big || ec == beast::http::error::buffer_overflow)
    return finir(Issue::Erreur, "message trop grand (plus de " + max + " octets)");
  finir(Issue::Erreur, "WebSocket : " + nommer(ec));
}

// The queue holds only packets still waiting (the one being written is out
// of it), so the head is the next to leave.
void TransportWebSocket::envoyer(Sortant paquet, bool en_tete) {
  if (etat_ == Etat::Fermeture || etat_ == Etat::Finie) return;
  if (en_tete) file_.push_front(std::move(paquet));
  else file_.push_back(std::move(paquet));
  ecrire_suivant();
}

// What goes below the WebSocket layer (the grouped writer, TLS, the kernel's
// buffers) leaves in order, and nothing overtakes it: a pong queued behind it
// reaches the server once all of it has. So no more goes below than the link
// carries in a quarter of the server's ping delay; the rest waits in `file_`,
// where a pong goes to the head.
//
// The link's rate is measured by DebitLien (debit_lien.h). Until it is, a
// kernel that holds unsent bytes gets the least; and a link whose kernel
// sends at once all it is given is as fast as the program writes: nothing is
// held then but by DESSOUS_MAX, so a fast link has its full rate from the
// first frame.
uint64_t TransportWebSocket::budget(const FileNoyau& k) const {
  auto d = debit_.debit();
  if (!d) return k.non_envoyes > 0 ? DESSOUS_MIN : DESSOUS_MAX;
  return std::clamp<uint64_t>(*d * delai_ping_ms_ / 4000, DESSOUS_MIN, DESSOUS_MAX);
}

// True when the next frame is to wait for what is below to drain; then
// `rythme_` is how long the link takes to carry what is over the budget
// (within bounds: a fast link is looked at again soon, not left idle). What
// is below only ever shrinks between two looks but by what is written: while
// the frames written since the last look fit in the room it found, none is
// held, and the kernel is not asked again (a burst on a fast link asks it
// once in thousands of frames).
bool TransportWebSocket::retenir(uint64_t taille) {
  if (taille < marge_) {
    marge_ -= taille;
    return false;
  }
  marge_ = 0;
  // A look sees what the kernel holds: the group gathered so far goes to it.
  ws_->next_layer().grouper(false);
  uint64_t dessous = ws_->next_layer().en_attente();
  auto k = file_noyau_lire(prise());
  rythme_ = RYTHME_MIN;
  if (!k) return dessous >= DESSOUS_MIN;
  debit_.noter(Stable::now(), *k);
  const uint64_t b = budget(*k), tout = dessous + k->en_file;
  if (tout < b) {
    // Before the link's pace is known, the room of a kernel that sends at
    // once is a guess: looked at again soon, lest a slow link fill up on it.
    marge_ = debit_.debit() ? b - tout : std::min(b - tout, MARGE_SANS_MESURE);
    marge_ -= std::min(marge_, taille);
    return false;
  }
  if (auto d = debit_.debit(); d && *d > 0)
    rythme_ = std::clamp(std::chrono::microseconds((tout - b + 1) * 1'000'000 / *d), RYTHME_MIN, RYTHME_MAX);
  return true;
}

// Frames that follow one another at once (a burst) are gathered below the
// WebSocket layer and leave together, up to LOT_MAX: one system call, not
// one a frame, and a server that reads them in large pieces. The group is
// complete once no frame waits any more, or one is held back.
void TransportWebSocket::ecrire_suivant() {
  if (ecriture_ != Ecriture::Libre) return;
  if (file_.empty() || (etat_ != Etat::Ouverte && etat_ != Etat::Vidange)) {
    if (ws_) ws_->next_layer().grouper(false);
    return;
  }
  // The frame's header and its share of TLS go below with it.
  if (retenir(file_.front().texte.size() + 64)) {
    ws_->next_layer().grouper(false);
    ecriture_ = Ecriture::Retenue;
    // What waits in the grouped writer is looked at again once it has all
    // gone to the kernel (at once, on a fast link); what waits in the
    // kernel, a little later.
    if (ws_->next_layer().en_attente() > 0) {
      ws_->next_layer().quand_vide([this] {
        ecriture_ = Ecriture::Libre;
        ecrire_suivant();
      });
      return;
    }
    minuteur_rythme_.expires_after(rythme_);
    minuteur_rythme_.async_wait([this](boost::system::error_code ec) {
      if (ec || etat_ == Etat::Finie) return;
      ecriture_ = Ecriture::Libre;
      ecrire_suivant();
    });
    return;
  }
  ecriture_ = Ecriture::EnCours;
  // Out of the queue while it is written: the buffer must not move, and a
  // pong may go to the queue's head meanwhile.
  en_vol_ = std::move(file_.front());
  file_.pop_front();
  ws_->next_layer().grouper(!file_.empty() && ws_->next_layer().en_attente() < LOT_MAX);
  ws_->text(true);
  ws_->async_write(asio::buffer(en_vol_.texte), [this](boost::system::error_code ec, size_t) {
    if (etat_ == Etat::Finie) return;
    ecriture_ = Ecriture::Libre;
    if (ec) return finir(Issue::Erreur, "WebSocket : écriture impossible (" + nommer(ec) + ")");
    const Sortant ecrit = std::exchange(en_vol_, {});
    c_.ecoute.ecrits(1, ecrit.texte.size(), !ecrit.texte.empty() && ecrit.texte[0] == '3', ecrit.numero);
    if (etat_ == Etat::Vidange && file_.empty()) return fermeture_envoyer();
    ecrire_suivant();
  });
}

// A close we decided: what waits goes while the link carries it (pings
// still answered, the pong at the head), then the close frame once
// everything is below; the session gives it up on its own bound.
void TransportWebSocket::fermer() {
  if (etat_ != Etat::Ouverte) return;
  etat_ = Etat::Vidange;
  if (ecriture_ == Ecriture::Libre && file_.empty()) fermeture_envoyer();
}

// The close frame goes behind every frame, and the server's close frame
// answers it once it has read all of them: every message written before it
// was read. The closing handshake waits behind what is still below: the
// session bounds it, not beast's handshake time-out.
void TransportWebSocket::fermeture_envoyer() {
  etat_ = Etat::Fermeture;
  ws::stream_base::timeout t{};
  t.handshake_timeout = ws::stream_base::none();
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  ws_->set_option(t);
  ws_->async_close(ws::close_code::normal, [this](boost::system::error_code e) {
    if (etat_ == Etat::Finie) return;
    if (e) return finir(Issue::Erreur, "WebSocket : " + nommer(e));
    finir(Issue::Fermee, "");
  });
}

// The heartbeat's look: the link's pace between the frames' own looks.
void TransportWebSocket::suivre() {
  if (etat_ != Etat::Ouverte && etat_ != Etat::Vidange) return;
  if (auto k = file_noyau_lire(prise())) debit_.noter(Stable::now(), *k);
  marge_ = 0;  // the budget may have changed: the next frame looks afresh
}

}  // namespace kaldo::sio
