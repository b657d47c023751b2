#include "plateforme/socketio/transport_websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>

#include "plateforme/socketio/session_moteur.h"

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
// The bytes of messages read and kept from the program while the send queue
// is loaded, past which reading stops.
inline constexpr uint64_t RETENUS_MAX = 1u << 20;

TransportWebSocket::TransportWebSocket(SessionMoteur& s)
    : s_(s), resolveur_(s.ioc()), minuteur_ouverture_(s.ioc()), minuteur_arret_(s.ioc()), minuteur_rythme_(s.ioc()) {}

bool TransportWebSocket::actif() const { return !abandonne_ && !s_.termine(); }

int TransportWebSocket::prise() const { return ws_ ? beast::get_lowest_layer(*ws_).socket().native_handle() : -1; }

void TransportWebSocket::ouvrir() {
  const auto& cfg = s_.cfg();
  ws_ = std::make_unique<Flux>(s_.ioc(), s_.ssl());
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
  ws_->read_message_max(0);  // the size is checked slice by slice in lire
  ws_->next_layer().apres_envoi([this] { marquer(); });
  // The server's close frame ends the connection as soon as it is read.
  // Left to itself, the read that found it would complete only once the
  // answering close frame had gone out, behind all that was still below
  // the WebSocket layer (on a slow link, past the server's own patience).
  ws_->control_callback([this](ws::frame_type genre, beast::string_view) {
    if (genre != ws::frame_type::close) return;
    asio::post(s_.ioc(), [this] {
      if (actif()) erreur_lecture(ws::error::closed);
    });
  });
  minuteur_ouverture_.expires_after(std::chrono::milliseconds(cfg.delai_ouverture_ms));
  minuteur_ouverture_.async_wait([this](boost::system::error_code e) {
    if (e || !actif()) return;
    echec("délai d'ouverture dépassé");
  });
  resolveur_.async_resolve(cfg.hote, cfg.port, [this](boost::system::error_code e, asio::ip::tcp::resolver::results_type r) {
    if (!actif()) return;
    if (e) return echec("hôte introuvable (" + e.message() + ")");
    beast::get_lowest_layer(*ws_).async_connect(r, [this](boost::system::error_code e2, auto) {
      if (!actif()) return;
      if (e2) return echec("connexion impossible (" + e2.message() + ")");
      beast::get_lowest_layer(*ws_).socket().set_option(asio::ip::tcp::no_delay(true));
      ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, [this](boost::system::error_code e3) {
        if (!actif()) return;
        if (e3) return echec("échec TLS (" + e3.message() + ")");
        ws::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::milliseconds(s_.cfg().delai_ouverture_ms);
        t.idle_timeout = ws::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
        std::string cible = s_.cfg().chemin + "?EIO=4&transport=websocket";
        ws_->async_handshake(s_.cfg().hote_entete, cible, [this](boost::system::error_code e4) {
          if (!actif()) return;
          if (e4) return echec("mise à niveau refusée (" + e4.message() + ")");
          lire();
        });
      });
    });
  });
}

// Before the session is open, long-polling takes over; after, the
// connection ends.
void TransportWebSocket::echec(const std::string& texte) {
  if (!actif()) return;
  if (s_.ouverture_decidee()) return s_.fin(Fin::Erreur, "WebSocket : " + texte);
  abandonne_ = true;
  minuteur_ouverture_.cancel();
  resolveur_.cancel();
  if (ws_) {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  s_.basculer_polling(texte);
}

void TransportWebSocket::lire() {
  // Read in slices so an oversized message is refused by its size so far,
  // before it is all in memory.
  ws_->async_read_some(tampon_, 64 * 1024, [this](boost::system::error_code ec, size_t) {
    if (abandonne_) return;
    if (s_.termine()) return lire_en_fermeture(ec);
    if (ec) return erreur_lecture(ec);
    const auto max = s_.cfg().taille_max_entree;
    if (tampon_.size() > max)
      return s_.fin(Fin::Erreur, "message trop grand (plus de " + std::to_string(max) + " octets)");
    if (!ws_->is_message_done()) return lire();
    Lu lu{ws_->got_text(), beast::buffers_to_string(tampon_.data())};
    tampon_.consume(tampon_.size());
    if (garder(lu)) {
      s_.entendu();
      retenus_octets_ += lu.donnees.size();
      retenus_.push_back(std::move(lu));
    } else if (lu.texte) {
      s_.paquet_texte(lu.donnees);
    } else {
      s_.paquet_binaire();
    }
    if (s_.termine()) {
      if (fermeture_locale_) lire();
      return;
    }
    lecture_suspendue_ = lecture_suspendue_ || s_.file_chargee();
    if (retenus_octets_ < RETENUS_MAX) lire();
    else lecture_arretee_ = true;
  });
}

// While a close we decided drains, the server is still read until our close
// frame goes (beast's closing handshake reads the rest): its pings are
// answered, the pong ahead of what waits, and what it says is a sign of life
// that goes no further. Its end of the connection ends the drain.
void TransportWebSocket::lire_en_fermeture(boost::system::error_code ec) {
  if (!fermeture_locale_ || fin_envoyee_) return;
  if (ec) {
    confirmer();
    return s_.arreter_boucle();
  }
  if (tampon_.size() > s_.cfg().taille_max_entree) tampon_.consume(tampon_.size());
  if (!ws_->is_message_done()) return lire();
  const bool texte = ws_->got_text();
  std::string t = beast::buffers_to_string(tampon_.data());
  tampon_.consume(tampon_.size());
  s_.entendu();
  if (texte && t == "1") {
    confirmer();
    return s_.arreter_boucle();
  }
  if (texte && !t.empty() && t[0] == '2' && (file_.empty() || !est_pong(file_.front()))) {
    file_.push_front("3" + t.substr(1));
    ecrire_suivant();
  }
  lire();
}

// A peer that sends faster than it reads what we answer: once half the send
// queue waits, the messages read are kept from the program, in order, until
// a quarter, so that the answers never pile up past the bound; reading goes
// on meanwhile (a ping is answered, a close is seen, the server is heard), up
// to RETENUS_MAX kept, where TCP itself slows the peer. The engine.io ping
// and close go through at once: they ask nothing of the queue (one pong
// answers every ping) and the close ends it all.
bool TransportWebSocket::garder(const Lu& lu) const {
  if (!lecture_suspendue_ && retenus_.empty()) return false;
  return !(lu.texte && (lu.donnees == "1" || lu.donnees.rfind('2', 0) == 0));
}

// What was kept reaches the program while the queue allows; reading starts
// again if it had stopped.
void TransportWebSocket::retenus_livrer() {
  while (!retenus_.empty() && !s_.termine()) {
    if (s_.file_chargee()) {
      lecture_suspendue_ = true;
      break;
    }
    Lu lu = std::move(retenus_.front());
    retenus_.pop_front();
    retenus_octets_ -= lu.donnees.size();
    if (lu.texte) s_.paquet_texte(lu.donnees, false);
    else s_.paquet_binaire(false);
  }
  if (!s_.termine() && lecture_arretee_ && retenus_octets_ < RETENUS_MAX) {
    lecture_arretee_ = false;
    lire();
  }
}

void TransportWebSocket::erreur_lecture(boost::system::error_code ec) {
  if (!s_.ouverture_decidee()) return echec("fermée avant l'ouverture (" + ec.message() + ")");
  const auto max = std::to_string(s_.cfg().taille_max_entree);
  if (ec == ws::error::closed)
    return s_.fin(Fin::Fermeture, "WebSocket fermée par le serveur (code " + std::to_string(ws_->reason().code) + ")");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
    return s_.fin(Fin::Fermeture, "connexion fermée par le serveur");
  if (ec == ws::error::message_too_big || ec == beast::http::error::buffer_overflow)
    return s_.fin(Fin::Erreur, "message trop grand (plus de " + max + " octets)");
  s_.fin(Fin::Erreur, "WebSocket : " + ec.message());
}

// Both queues hold only packets still waiting (the one being written is out
// of them), so the head is the next to leave.
void TransportWebSocket::envoyer(std::string paquet, bool en_tete) {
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
  return std::clamp<uint64_t>(*d * s_.delai_ping_ms() / 4000, DESSOUS_MIN, DESSOUS_MAX);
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

void TransportWebSocket::ecrire_suivant() {
  if (ecriture_en_cours_ || file_.empty() || !ws_ || abandonne_) return;
  if (s_.termine() && !fermeture_locale_) return;
  if (rythme_arme_) return;
  // The frame's header and its share of TLS go below with it.
  if (retenir(file_.front().size() + 64)) {
    rythme_arme_ = true;
    // What waits in the grouped writer is looked at again once it has all
    // gone to the kernel (at once, on a fast link); what waits in the
    // kernel, a little later.
    if (ws_->next_layer().en_attente() > 0) {
      ws_->next_layer().quand_vide([this] {
        rythme_arme_ = false;
        ecrire_suivant();
      });
      return;
    }
    minuteur_rythme_.expires_after(rythme_);
    minuteur_rythme_.async_wait([this](boost::system::error_code ec) {
      rythme_arme_ = false;
      if (!ec) ecrire_suivant();
    });
    return;
  }
  ecriture_en_cours_ = true;
  // Out of the queue while it is written: the buffer must not move, and a
  // pong may go to the queue's head meanwhile.
  en_vol_ = std::move(file_.front());
  file_.pop_front();
  const bool emission = est_emission(en_vol_);
  ws_->text(true);
  ws_->async_write(asio::buffer(en_vol_), [this, emission](boost::system::error_code ec, size_t) {
    ecriture_en_cours_ = false;
    if (ec) {
      if (fermeture_locale_) {
        confirmer();
        return s_.arreter_boucle();
      }
      if (!s_.termine()) s_.fin(Fin::Erreur, "WebSocket : écriture impossible (" + ec.message() + ")");
      return;
    }
    const bool a_suivre = s_.file_sortie(1, en_vol_.size(), est_pong(en_vol_));
    en_vol_ = std::string();  // its memory too
    // Followed only while some emission may come back.
    if (emission && ++ecrites_ && a_suivre) suivis_.push_back({ws_->next_layer().pris(), ecrites_, 0});
    if (lecture_suspendue_ && !s_.termine() && s_.file_allegee()) {
      lecture_suspendue_ = false;
      asio::post(s_.ioc(), [this] { retenus_livrer(); });
    }
    if (fermeture_locale_ && file_.empty()) {
      fin_envoyee_ = true;
      // The closing handshake waits behind what is still below: the drain
      // bounds it, not beast's handshake time-out.
      ws::stream_base::timeout t{};
      t.handshake_timeout = ws::stream_base::none();
      t.idle_timeout = ws::stream_base::none();
      t.keep_alive_pings = false;
      ws_->set_option(t);
      ws_->async_close(ws::close_code::normal, [this](boost::system::error_code e) {
        // The server answered our close: it had read every frame before it.
        if (!e) s_.dessus().recues(ecrites_);
        else confirmer();
        s_.arreter_boucle();
      });
      return;
    }
    ecrire_suivant();
  });
}

// What the server got: a frame whose every byte the peer's kernel has
// acknowledged. A frame is followed from the grouped writer's count once it
// was in it; once the writer has handed that far to the kernel, from the
// kernel's count of bytes written then (TLS included), until the peer's
// acknowledgements reach it. Marked right after each write to the kernel.
void TransportWebSocket::marquer() {
  if (suivis_marques_ == suivis_.size()) return;
  auto k = file_noyau_lire(prise());
  if (!k) return;
  const uint64_t partis = ws_->next_layer().partis();
  for (; suivis_marques_ < suivis_.size() && suivis_[suivis_marques_].groupee <= partis; ++suivis_marques_)
    suivis_[suivis_marques_].noyau = k->acquittes + k->en_file;
}

void TransportWebSocket::confirmer() {
  if (!ws_ || suivis_.empty()) return;
  marquer();
  auto k = file_noyau_lire(prise());
  if (!k) return;
  uint64_t n = 0;
  while (suivis_marques_ > 0 && suivis_.front().noyau <= k->acquittes) {
    n = suivis_.front().emissions;
    suivis_.pop_front();
    --suivis_marques_;
  }
  if (n > 0) s_.dessus().recues(n);
}

// The heartbeat's look: what was acknowledged, and the link's pace between
// the frames' own looks.
void TransportWebSocket::suivre() {
  confirmer();
  if (auto k = file_noyau_lire(prise())) debit_.noter(Stable::now(), *k);
  marge_ = 0;  // the budget may have changed: the next frame looks afresh
}

void TransportWebSocket::fermer(std::deque<std::string> derniers, bool poli) {
  minuteur_ouverture_.cancel();
  if (poli && ws_) {
    fermeture_locale_ = true;
    for (auto& p : derniers) file_.push_back(std::move(p));
    vidange_acquittes_ = acquittes_noyau();
    vidange_suivre(s_.fin_ms());
    if (lecture_arretee_) {
      lecture_arretee_ = false;
      lire();
    }
    ecrire_suivant();
    return;
  }
  if (ws_) {
    confirmer();
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  s_.arreter_boucle();
}

// A close we decided goes on while the link moves (the peer acknowledging
// bytes: what the program writes to the kernel, a pong among them, is no
// progress of the link) and gives up once that has not happened for the
// heartbeat's bound, or once the server has said nothing for as long, on the
// client's clock.
uint64_t TransportWebSocket::acquittes_noyau() {
  auto k = file_noyau_lire(prise());
  return k ? k->acquittes : 0;
}

void TransportWebSocket::vidange_suivre(uint64_t progres_ms) {
  minuteur_arret_.expires_after(s_.pas_battement());
  minuteur_arret_.async_wait([this, progres_ms](boost::system::error_code ec) mutable {
    if (ec) return;
    confirmer();
    const uint64_t maintenant = s_.cfg().horloge->monotone_ms();
    s_.controle();
    if (auto a = acquittes_noyau(); a != vidange_acquittes_) {
      vidange_acquittes_ = a;
      progres_ms = maintenant;
    }
    const auto depuis = [maintenant](uint64_t t) { return maintenant - std::min(maintenant, t); };
    const auto borne = static_cast<uint64_t>(s_.silence_max().count());
    if (depuis(progres_ms) >= borne || depuis(s_.entendu_ms()) >= borne) return s_.arreter_boucle();
    vidange_suivre(progres_ms);
  });
}

}  // namespace kaldo::sio
