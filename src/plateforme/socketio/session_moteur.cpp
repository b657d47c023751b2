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
  const ContexteTransport contexte{ioc_, ssl_, *cfg_, *this};
  if (cfg_->websocket) websocket_ = std::make_unique<TransportWebSocket>(contexte);
  else polling_ = std::make_unique<TransportPolling>(contexte);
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

// ---- send queue: counted from the hand-over until out of the transport's queue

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

Resultat<uint64_t> SessionMoteur::mettre_en_file(std::string paquet) {
  bool reveiller;
  uint64_t numero;
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ == Etat::Vidange || etat_ == Etat::Fermee) return erreur("socket fermée");
    if (paquet.size() > charge_max_)
      return erreur("paquet trop grand (" + std::to_string(paquet.size()) + " octets, maxPayload " +
                    std::to_string(charge_max_) + ")");
    if (file_pleine())
      return erreur("file d'envoi pleine (" + std::to_string(file_.paquets) + " paquets, " +
                    std::to_string(file_.octets) + " octets en attente)");
    ++file_.paquets;
    file_.octets += paquet.size();
    numero = suivi_.confier();
    sortants_.push_back({std::move(paquet), numero});
    reveiller = !sortants_prevus_;
    sortants_prevus_ = true;
  }
  // One wake-up of the receiving thread for a whole burst.
  if (reveiller) asio::post(ioc_, [this] { sortants_envoyer(); });
  return numero;
}

void SessionMoteur::sortants_envoyer() {
  std::deque<Sortant> lot;
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ != Etat::Ouverte) return;  // a close took them
    lot.swap(sortants_);
    sortants_prevus_ = false;
  }
  for (auto& paquet : lot) transport_->envoyer(std::move(paquet), false);
}

void SessionMoteur::envoyer_connexion(std::string paquet) {
  Sortant s{std::move(paquet), 0};
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ != Etat::Ouverte) return;
    ++file_.paquets;
    file_.octets += s.texte.size();
    s.numero = suivi_.confier();
  }
  transport_->envoyer(std::move(s), false);
}

// A pong already waiting answers every ping: a peer that pings without
// reading gets no more than one. The pong goes ahead of the packets still
// waiting: behind a long queue it would reach the server after its ping's
// delay, and the server would drop a busy connection.
void SessionMoteur::pong_envoyer(std::string paquet) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (pong_en_file_) return;
    pong_en_file_ = true;
    ++file_.paquets;
    file_.octets += paquet.size();
  }
  transport_->envoyer({std::move(paquet), 0}, true);
}

void SessionMoteur::ecrits(uint64_t paquets, uint64_t octets, bool pong, uint64_t dernier) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ == Etat::Fermee) return;
    file_.paquets -= std::min(paquets, file_.paquets);
    file_.octets -= std::min(octets, file_.octets);
    if (pong) pong_en_file_ = false;
    if (dernier) suivi_.ecrit(dernier);
  }
  if (lecture_ != Lecture::Libre && file_allegee()) asio::post(ioc_, [this] { retenus_livrer(); });
}

bool SessionMoteur::fermee() const {
  std::lock_guard<std::mutex> g(m_);
  return etat_ == Etat::Vidange || etat_ == Etat::Fermee;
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

// ---- what the server is known to have read --------------------------------

uint64_t SessionMoteur::lus() const {
  std::lock_guard<std::mutex> g(m_);
  return suivi_.lus();
}

void SessionMoteur::lus_annoncer(bool bouge) {
  if (bouge) dessus_.lus(lus());
}

void SessionMoteur::repondu(uint64_t n) {
  bool bouge;
  {
    std::lock_guard<std::mutex> g(m_);
    bouge = suivi_.lu(n);
  }
  lus_annoncer(bouge);
}

void SessionMoteur::lus_par_le_serveur(uint64_t n) { repondu(n); }

// ---- the heartbeat -------------------------------------------------------
// The server is taken as lost once it has said nothing for a ping's interval
// and delay. Only what it says is a sign of life: any packet read from it (a
// ping, a message, an acknowledgement), so a server whose ping waits behind a
// burst of its own is busy, not gone. Nothing the client writes is one: a
// write completes once the layers below have taken it, which says nothing of
// a host that has vanished with the connection open. The silence is measured
// on the client's clock, checked every `pas_battement()`: the decision comes
// at the check that first sees the bound reached since the last read, never
// before. A close we decided is checked at the same pace: it gives up on the
// same silence, or once it has drained for FERMETURE_MAX_MS.

std::chrono::milliseconds SessionMoteur::pas_battement() const {
  return std::clamp(silence_max_ / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
}

void SessionMoteur::entendu() {
  std::lock_guard<std::mutex> g(m_);
  entendu_ms_ = cfg_->horloge->monotone_ms();
}

void SessionMoteur::armer_ping() {
  {
    std::lock_guard<std::mutex> g(m_);
    minuteur_ping_.expires_after(pas_battement());
  }
  minuteur_ping_.async_wait([this](boost::system::error_code ec) {
    if (ec || etat_ == Etat::Fermee) return;
    transport_->suivre();
    const uint64_t maintenant = cfg_->horloge->monotone_ms();
    Battement b;
    {
      std::lock_guard<std::mutex> g(m_);
      ++controles_;
      b = {entendu_ms_, silence_max_, controles_};
    }
    const auto depuis = [maintenant](uint64_t t) { return maintenant - std::min(maintenant, t); };
    const uint64_t silence = depuis(b.entendu_ms);
    const bool muet = silence >= static_cast<uint64_t>(b.silence_max.count());
    if (etat_ == Etat::Vidange) {
      if (muet || depuis(vidange_depuis_ms_) >= FERMETURE_MAX_MS) return terminer();
      return armer_ping();
    }
    if (!muet) return armer_ping();
    fin(Fin::Erreur, "aucun signe du serveur depuis " + std::to_string(silence) + " ms (limite " +
                         std::to_string(b.silence_max.count()) + " ms)");
  });
}

// ---- packets read ----------------------------------------------------------

void SessionMoteur::lu(std::string p, bool binaire) {
  if (etat_ == Etat::Fermee) return;
  entendu();
  if (binaire) {
    if (etat_ != Etat::Ouverture) monter({std::move(p), true});
    return;
  }
  if (p.empty()) return;
  switch (p[0]) {
    case '0':
      if (etat_ == Etat::Ouverture) ouverture_traiter(std::string_view(p).substr(1));
      return;
    case '1':
      if (etat_ != Etat::Ouverture) fin(Fin::Fermeture, "session fermée par le serveur");
      return;
    case '2':
      if (etat_ != Etat::Ouverture) pong_envoyer("3" + p.substr(1));
      return;
    case '4':
      if (etat_ != Etat::Ouverture) monter({std::move(p), false});
      return;
    default:
      return;  // pong, upgrade, noop, unknown: nothing to do
  }
}

// A peer that sends faster than it reads what we answer: once half the send
// queue waits, the messages read are held from the layer above, in order,
// until a quarter, so that the answers never pile up past the bound; reading
// goes on meanwhile (a ping is answered, a close is seen, the server is
// heard), up to RETENUS_MAX held, where the transport stops reading and TCP
// itself slows the peer. The engine.io ping and close go through at once:
// they ask nothing of the queue (one pong answers every ping) and the close
// ends it all. A close we decided lets nothing be emitted any more: what is
// read then goes up at once.
void SessionMoteur::monter(Lu lu) {
  if (etat_ == Etat::Ouverte && (lecture_ != Lecture::Libre || file_chargee())) {
    if (lecture_ == Lecture::Libre) lecture_ = Lecture::Retenue;
    retenus_octets_ += lu.texte.size();
    retenus_.push_back(std::move(lu));
    if (lecture_ == Lecture::Retenue && retenus_octets_ >= RETENUS_MAX) {
      lecture_ = Lecture::Arretee;
      transport_->lire(false);
    }
    return;
  }
  if (lu.binaire) dessus_.binaire();
  else dessus_.message(std::string_view(lu.texte).substr(1));
}

// What was held reaches the layer above while the queue allows; reading
// starts again if it had stopped.
void SessionMoteur::retenus_livrer() {
  while (!retenus_.empty() && etat_ != Etat::Fermee) {
    if (etat_ == Etat::Ouverte && file_chargee()) break;
    Lu lu = std::move(retenus_.front());
    retenus_.pop_front();
    retenus_octets_ -= lu.texte.size();
    if (lu.binaire) dessus_.binaire();
    else dessus_.message(std::string_view(lu.texte).substr(1));
  }
  if (etat_ == Etat::Fermee || lecture_ == Lecture::Libre) return;
  if (lecture_ == Lecture::Arretee && retenus_octets_ < RETENUS_MAX) transport_->lire(true);
  lecture_ = retenus_.empty() ? Lecture::Libre : Lecture::Retenue;
}

void SessionMoteur::ouverture_traiter(std::string_view json) {
  auto o = ouverture_lire(json);
  if (!o.ok()) return fini(Issue::Echec, transport_ == websocket_.get() ? o.erreur() : "long-polling : " + o.erreur());
  {
    std::lock_guard<std::mutex> g(m_);
    silence_max_ = std::chrono::milliseconds(uint64_t{o->intervalle_ping_ms} + o->delai_ping_ms);
    etat_ = Etat::Ouverte;
    charge_max_ = o->charge_max;
  }
  armer_ping();
  transport_->ouverte(*o);
  if (etat_ == Etat::Fermee) return;  // the transport could not carry on
  dessus_.ouverte();
  {
    std::lock_guard<std::mutex> g(m_);
    ouverture_decidee_ = true;
  }
  cv_ouverture_.notify_all();
}

void SessionMoteur::basculer_polling(const std::string& erreur_ws) {
  transport_->abandonner();
  erreur_ws_ = erreur_ws;
  {
    std::lock_guard<std::mutex> g(m_);
    polling_actif_ = true;
  }
  polling_ = std::make_unique<TransportPolling>(ContexteTransport{ioc_, ssl_, *cfg_, *this});
  transport_ = polling_.get();
  transport_->ouvrir();
}

// ---- the end of the connection (receiving thread) ---------------------------

void SessionMoteur::fini(Issue issue, const std::string& texte) {
  if (etat_ == Etat::Fermee) return;
  if (etat_ == Etat::Vidange) {
    // Our close is over, answered or not.
    if (issue == Issue::Fermee) {
      bool bouge;
      {
        std::lock_guard<std::mutex> g(m_);
        bouge = suivi_.fermeture_repondue();
      }
      lus_annoncer(bouge);
    }
    return terminer();
  }
  if (etat_ == Etat::Ouverture && issue == Issue::Echec) {
    // Before the session is open, long-polling takes over from WebSocket.
    if (transport_ == websocket_.get()) return basculer_polling(texte);
    return fin(Fin::Erreur, erreur_ws_.empty() ? texte : "WebSocket : " + erreur_ws_ + " ; " + texte);
  }
  fin(issue == Issue::Fermeture || issue == Issue::Fermee ? Fin::Fermeture : Fin::Erreur, texte);
}

void SessionMoteur::fin(Fin genre, const std::string& texte) {
  if (etat_ == Etat::Fermee) return;
  // Whatever ends a close we decided ends it: nothing more is told.
  if (etat_ == Etat::Vidange) return terminer();
  const bool vidange = genre == Fin::Locale && etat_ == Etat::Ouverte;
  std::deque<Sortant> remis;  // handed to the session, not yet to the transport
  bool decide;
  {
    std::lock_guard<std::mutex> g(m_);
    etat_ = vidange ? Etat::Vidange : Etat::Fermee;
    remis.swap(sortants_);
    sortants_prevus_ = false;
    decide = ouverture_decidee_;
    if (!decide) {
      ouverture_decidee_ = true;
      echec_ouverture_ = texte.empty() ? "connexion abandonnée" : texte;
    }
  }
  cv_ouverture_.notify_all();
  std::string dernier = dessus_.fin(genre, texte, decide && genre != Fin::Locale);
  if (!vidange) return terminer();
  // A close we decided writes, ahead of the layer's last packet, what was
  // handed over before it: the caller counted it as sent (an emission made
  // inside a callback waits for that callback to return before it reaches
  // the session, and the close may come in between). It goes on, pings
  // answered, until the transport has closed or FERMETURE_MAX_MS has passed;
  // what the server is not known to have read by then goes back to its
  // callers (the layer above, once the loop has stopped).
  vidange_depuis_ms_ = cfg_->horloge->monotone_ms();
  if (!dernier.empty()) {
    std::lock_guard<std::mutex> g(m_);
    ++file_.paquets;
    file_.octets += dernier.size();
    remis.push_back({std::move(dernier), suivi_.confier()});
  }
  for (auto& p : remis) transport_->envoyer(std::move(p), false);
  transport_->fermer();
}

void SessionMoteur::terminer() {
  {
    std::lock_guard<std::mutex> g(m_);
    etat_ = Etat::Fermee;
    sortants_.clear();
    file_ = {};
    pong_en_file_ = false;
  }
  retenus_.clear();
  retenus_octets_ = 0;
  minuteur_ping_.cancel();
  transport_->abandonner();
  garde_.reset();
  ioc_.stop();
}

}  // namespace kaldo::sio
