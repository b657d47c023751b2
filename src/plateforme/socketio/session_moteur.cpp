#include "plateforme/socketio/session_moteur.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <system_error>

#include "plateforme/fil.h"
#include "plateforme/socketio/transport_polling.h"
#include "plateforme/socketio/transport_websocket.h"

namespace kaldo::sio {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

SessionMoteur::SessionMoteur(std::shared_ptr<const Config> c, AuDessus& dessus)
    : cfg_(std::move(c)),
      dessus_(dessus),
      ssl_(ssl::context::tls_client),
      minuteur_ping_(ioc_),
      entendu_ms_(cfg_->horloge->monotone_ms()) {}

SessionMoteur::~SessionMoteur() {
  if (!fil_.joinable()) return;
  if (fil_.get_id() == std::this_thread::get_id()) {
    fil_.detach();
  } else {
    asio::post(ioc_, [this] { fin(Fin::Locale, ""); });
    fil_.join();
  }
}

Resultat<void> SessionMoteur::preparer_tls() {
  ssl_.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (cfg_->ancre.empty()) ssl_.set_default_verify_paths(ec);
  else ssl_.add_certificate_authority(asio::buffer(cfg_->ancre), ec);
  if (ec) return erreur("ancre de confiance illisible (" + ec.message() + ")");
  return {};
}

Resultat<void> SessionMoteur::ouvrir(std::shared_ptr<void> garde) {
  garde_.emplace(asio::make_work_guard(ioc_));
  if (cfg_->websocket) websocket_ = std::make_unique<TransportWebSocket>(*this);
  else polling_ = std::make_unique<TransportPolling>(*this);
  transport_ = cfg_->websocket ? websocket_.get() : polling_.get();
  polling_actif_ = !cfg_->websocket;
  try {
    fil_ = std::thread([this, garde = std::move(garde)] {
      fil_nommer("socketio");
      boucler();
    });
  } catch (const std::system_error& e) {
    garde_.reset();
    return erreur(std::string("fil de réception non lancé (") + e.what() + ")");
  }
  id_fil_.store(fil_.get_id());
  asio::post(ioc_, [this] { transport_->ouvrir(); });
  std::unique_lock<std::mutex> g(m_);
  auto borne = std::chrono::milliseconds(2ull * cfg_->delai_ouverture_ms + 5000);
  bool decide = cv_ouverture_.wait_for(g, borne, [this] { return ouverture_decidee_; });
  if (decide && !echec_ouverture_) return {};
  std::string texte = decide ? *echec_ouverture_ : "délai d'ouverture dépassé";
  g.unlock();
  arreter();
  return erreur(texte);
}

void SessionMoteur::boucler() {
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      // Nothing may take the receiving thread down: the connection ends.
      fin(Fin::Erreur, std::string("erreur interne (") + e.what() + ")");
    } catch (...) {
      fin(Fin::Erreur, "erreur interne");
    }
  }
  if (websocket_) websocket_->apres_boucle();
  if (polling_) polling_->apres_boucle();
  dessus_.apres();
}

void SessionMoteur::arreter() {
  if (sur_le_fil()) {
    fin(Fin::Locale, "");
    return;
  }
  std::lock_guard<std::mutex> g(m_join_);
  if (!fil_.joinable()) return;
  asio::post(ioc_, [this] { fin(Fin::Locale, ""); });
  fil_.join();
}

void SessionMoteur::arreter_boucle() {
  garde_.reset();
  ioc_.stop();
}

// ---- send queue: counted from the hand-over until written to the transport

bool SessionMoteur::file_pleine() const {
  return file_.paquets >= cfg_->file_paquets_max || file_.octets >= cfg_->file_octets_max;
}
bool SessionMoteur::file_chargee() const {
  std::lock_guard<std::mutex> g(m_);
  return file_.paquets >= cfg_->file_paquets_max / 2 || file_.octets >= cfg_->file_octets_max / 2;
}
bool SessionMoteur::file_allegee() const {
  std::lock_guard<std::mutex> g(m_);
  return file_.paquets <= cfg_->file_paquets_max / 4 && file_.octets <= cfg_->file_octets_max / 4;
}

Resultat<void> SessionMoteur::mettre_en_file(std::string paquet) {
  bool reveiller;
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ == Etat::Fermee) return erreur("socket fermée");
    if (paquet.size() > charge_max_)
      return erreur("paquet trop grand (" + std::to_string(paquet.size()) + " octets, maxPayload " +
                    std::to_string(charge_max_) + ")");
    if (file_pleine())
      return erreur("file d'envoi pleine (" + std::to_string(file_.paquets) + " paquets, " +
                    std::to_string(file_.octets) + " octets en attente)");
    ++file_.paquets;
    file_.octets += paquet.size();
    sortants_.push_back(std::move(paquet));
    reveiller = !sortants_prevus_;
    sortants_prevus_ = true;
  }
  // One wake-up of the receiving thread for a whole burst.
  if (reveiller) asio::post(ioc_, [this] { sortants_envoyer(); });
  return {};
}

void SessionMoteur::sortants_envoyer() {
  std::deque<std::string> lot;
  {
    std::lock_guard<std::mutex> g(m_);
    lot.swap(sortants_);
    sortants_prevus_ = false;
  }
  for (auto& paquet : lot) {
    if (termine_) return;
    transport_->envoyer(std::move(paquet), false);
  }
}

// A pong already waiting answers every ping: a peer that pings without
// reading gets no more than one. The pong goes ahead of the packets still
// waiting: behind a long queue it would reach the server after its ping's
// delay, and the server would drop a busy connection.
void SessionMoteur::envoyer_protocole(std::string paquet) {
  bool pong = est_pong(paquet);
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ == Etat::Fermee) return;
    if (pong) {
      if (pong_en_file_) return;
      pong_en_file_ = true;
    }
    ++file_.paquets;
    file_.octets += paquet.size();
  }
  transport_->envoyer(std::move(paquet), pong);
}

bool SessionMoteur::file_sortie(uint64_t paquets, uint64_t octets, bool pong) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ != Etat::Fermee) {
      file_.paquets -= std::min(paquets, file_.paquets);
      file_.octets -= std::min(octets, file_.octets);
      if (pong) pong_en_file_ = false;
    }
  }
  return a_rendre.load() > 0;
}

bool SessionMoteur::fermee() const {
  std::lock_guard<std::mutex> g(m_);
  return etat_ == Etat::Fermee;
}
std::string SessionMoteur::transport() const {
  std::lock_guard<std::mutex> g(m_);
  return polling_actif_ ? "polling" : "websocket";
}
bool SessionMoteur::file_envoi_disponible() const {
  std::lock_guard<std::mutex> g(m_);
  return !file_pleine();
}
FileEnvoi SessionMoteur::file_envoi() const {
  std::lock_guard<std::mutex> g(m_);
  return file_;
}
Battement SessionMoteur::battement() const {
  std::lock_guard<std::mutex> g(m_);
  return {entendu_ms_, silence_max_, controles_};
}
bool SessionMoteur::ouverture_decidee() const {
  std::lock_guard<std::mutex> g(m_);
  return ouverture_decidee_;
}

// ---- the heartbeat -------------------------------------------------------
// The server is taken as lost once it has said nothing for a ping's interval
// and delay. Only what it says is a sign of life: any packet read from it (a
// ping, a message, an acknowledgement), so a server whose ping waits behind a
// burst of its own is busy, not gone. Nothing the client writes is one: a
// write completes once the layers below have taken it, which says nothing of
// a host that has vanished with the connection open. The silence is measured
// on the client's clock, checked every `pas_battement()`: the decision comes
// at the check that first sees the bound reached since the last read, never
// before.

std::chrono::milliseconds SessionMoteur::pas_battement() const {
  std::lock_guard<std::mutex> g(m_);
  return std::clamp(silence_max_ / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
}
std::chrono::milliseconds SessionMoteur::silence_max() const {
  std::lock_guard<std::mutex> g(m_);
  return silence_max_;
}
uint64_t SessionMoteur::delai_ping_ms() const {
  std::lock_guard<std::mutex> g(m_);
  return delai_ping_ms_;
}
uint64_t SessionMoteur::entendu_ms() const {
  std::lock_guard<std::mutex> g(m_);
  return entendu_ms_;
}
void SessionMoteur::controle() {
  std::lock_guard<std::mutex> g(m_);
  ++controles_;
}
void SessionMoteur::entendu() {
  std::lock_guard<std::mutex> g(m_);
  entendu_ms_ = cfg_->horloge->monotone_ms();
}

void SessionMoteur::armer_ping() {
  minuteur_ping_.expires_after(pas_battement());
  minuteur_ping_.async_wait([this](boost::system::error_code ec) {
    if (ec || termine_) return;
    transport_->suivre();
    uint64_t maintenant = cfg_->horloge->monotone_ms();
    Battement b;
    {
      std::lock_guard<std::mutex> g(m_);
      ++controles_;
      b = {entendu_ms_, silence_max_, controles_};
    }
    const auto silence = maintenant - std::min(maintenant, b.entendu_ms);
    if (silence < static_cast<uint64_t>(b.silence_max.count())) return armer_ping();
    fin(Fin::Erreur, "aucun signe du serveur depuis " + std::to_string(silence) + " ms (limite " +
                         std::to_string(b.silence_max.count()) + " ms)");
  });
}

// ---- packets read ----------------------------------------------------------

void SessionMoteur::paquet_texte(const std::string& t, bool lu) {
  if (termine_ || t.empty()) return;
  if (lu) entendu();
  Etat etat;
  {
    std::lock_guard<std::mutex> g(m_);
    etat = etat_;
  }
  switch (t[0]) {
    case '0':
      if (etat == Etat::Ouverture) ouverture_traiter(std::string_view(t).substr(1));
      return;
    case '1':
      if (etat != Etat::Ouverture) fin(Fin::Fermeture, "session fermée par le serveur");
      return;
    case '2':
      if (etat == Etat::Ouverture) return;
      envoyer_protocole("3" + t.substr(1));
      return;
    case '4':
      if (etat != Etat::Ouverture) dessus_.message(std::string_view(t).substr(1));
      return;
    default:
      return;  // pong, upgrade, noop, unknown: nothing to do
  }
}

void SessionMoteur::paquet_binaire(bool lu) {
  if (termine_) return;
  if (lu) entendu();
  dessus_.binaire();
}

void SessionMoteur::ouverture_traiter(std::string_view json) {
  auto o = ouverture_lire(json);
  if (!o.ok()) return transport_->ouverture_invalide(o.erreur());
  {
    std::lock_guard<std::mutex> g(m_);
    silence_max_ = std::chrono::milliseconds(uint64_t{o->intervalle_ping_ms} + o->delai_ping_ms);
    delai_ping_ms_ = o->delai_ping_ms;
    etat_ = Etat::Ouverte;
    charge_max_ = o->charge_max;
  }
  armer_ping();
  transport_->ouverte(*o);
  dessus_.ouverte();
  {
    std::lock_guard<std::mutex> g(m_);
    ouverture_decidee_ = true;
  }
  cv_ouverture_.notify_all();
}

void SessionMoteur::basculer_polling(const std::string& erreur_ws) {
  erreur_ws_ = erreur_ws;
  {
    std::lock_guard<std::mutex> g(m_);
    polling_actif_ = true;
  }
  polling_ = std::make_unique<TransportPolling>(*this);
  transport_ = polling_.get();
  transport_->ouvrir();
}

// ---- the end of the connection (receiving thread) ---------------------------

void SessionMoteur::fin(Fin genre, const std::string& texte) {
  if (termine_) return;
  termine_ = true;
  // Read before the connection shows closed: a close that waits for the
  // link counts from here (a test moves its clock once it sees the close).
  fin_ms_ = cfg_->horloge->monotone_ms();
  Etat avant;
  std::deque<std::string> remis;  // handed to the session, not yet to the transport
  bool decide;
  {
    std::lock_guard<std::mutex> g(m_);
    avant = etat_;
    etat_ = Etat::Fermee;
    remis.swap(sortants_);
    file_ = {};
    pong_en_file_ = false;
    decide = ouverture_decidee_;
    if (!decide) {
      ouverture_decidee_ = true;
      echec_ouverture_ = texte.empty() ? "connexion abandonnée" : texte;
    }
  }
  minuteur_ping_.cancel();
  cv_ouverture_.notify_all();
  std::string dernier = dessus_.fin(genre, texte, decide && genre != Fin::Locale);
  // A close we decided writes, ahead of the layer's last packet, what was
  // handed over before it: the caller counted it as sent (an emission made
  // inside a callback waits for that callback to return before it reaches
  // the session, and the close may come in between). It goes on while the
  // link moves; what the server is not known to have got by the end goes
  // back to its callers (the layer above, once the loop has stopped).
  bool poli = genre == Fin::Locale && avant == Etat::Ouverte;
  if (poli && !dernier.empty()) remis.push_back(std::move(dernier));
  transport_->fermer(std::move(remis), poli);
}

}  // namespace kaldo::sio
