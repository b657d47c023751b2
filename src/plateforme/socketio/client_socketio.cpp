#include "plateforme/socketio/client_socketio.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "plateforme/fil.h"
#include "plateforme/horloge.h"
#include "plateforme/http.h"
#include "plateforme/socketio/ecriture_groupee.h"
#include "plateforme/socketio/file_noyau.h"
#include "plateforme/socketio/paquets.h"

namespace kaldo {

struct ConstructeurSocketIo::Config {
  std::string adresse;
  std::string hote;  // without brackets
  std::string port = "443";
  std::string hote_entete;  // Host header: host[:port]
  std::string espace = "/";
  nlohmann::json auth;
  std::map<std::string, RappelSocketIo, std::less<>> evenements;
  RappelSocketIo connexion, fermeture, erreur;
  std::string ancre;
  std::string chemin = "/socket.io/";
  uint32_t delai_ouverture_ms = 10'000;
  uint64_t taille_max_entree = 16u << 20;
  bool websocket = true;
  uint64_t file_paquets_max = FILE_ENVOI_PAQUETS_MAX;
  uint64_t file_octets_max = FILE_ENVOI_OCTETS_MAX;
  uint64_t accuses_max = ACCUSES_EN_ATTENTE_MAX;
  uint32_t delai_accuse_max_ms = UINT32_MAX;
  std::shared_ptr<const Horloge> horloge = horloge_systeme();
};

nlohmann::json Charge::premiere() const {
  if (binaire || valeurs.empty()) return nullptr;
  return valeurs.front();
}

namespace sio {

// Long-polling POSTs: the bytes the first one may carry, the least any
// carries (one packet bigger than that still goes, alone), and the longest
// one may last while it keeps moving.
inline constexpr uint64_t POST_OCTETS_DEPART = 16 * 1024;
inline constexpr uint64_t POST_OCTETS_MIN = 4 * 1024;
inline constexpr uint32_t POST_DUREE_MAX_MS = 600'000;
// WebSocket: the least and the most that may be below the WebSocket layer
// at once, how often a frame held back looks again, the stretch of time
// over which the link's rate is taken, the least of it that makes a measure,
// and the longest gap between two looks that still counts as a busy link
// throughout.
inline constexpr uint64_t WS_DESSOUS_MIN = 4 * 1024;
inline constexpr uint64_t WS_DESSOUS_MAX = 512 * 1024;
inline constexpr std::chrono::milliseconds WS_RYTHME{10};
inline constexpr std::chrono::milliseconds WS_FENETRE{4000};
inline constexpr std::chrono::milliseconds WS_MESURE_MIN{500};
inline constexpr std::chrono::milliseconds WS_SUIVI{150};
// WebSocket: the bytes of messages read and kept from the program while the
// send queue is loaded, past which reading stops.
inline constexpr uint64_t WS_RETENUS_MAX = 1u << 20;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using Config = ConstructeurSocketIo::Config;
using FluxWs = ws::stream<EcritureGroupee<beast::ssl_stream<beast::tcp_stream>>>;
using Stable = std::chrono::steady_clock;  // acknowledgement deadlines

struct Proprietaire;

enum class Etat { Ouverture, Ouvert, Connecte, Ferme };
enum class Fin { Locale, Fermeture, Erreur };

struct Attente {
  RappelAccuse rappel;
  Stable::time_point echeance;
  bool garder = false;     // kept past its deadline for a late answer
  bool en_retard = false;  // kept, and its deadline has passed (no longer among the deadlines)
};

class Noyau : public std::enable_shared_from_this<Noyau> {
 public:
  explicit Noyau(std::shared_ptr<const Config> c)
      : cfg_(std::move(c)),
        ssl_(ssl::context::tls_client),
        resolveur_(ioc_),
        minuteur_ping_(ioc_),
        minuteur_ouverture_(ioc_),
        minuteur_arret_(ioc_),
        minuteur_accuses_(ioc_),
        minuteur_rythme_(ioc_) {}

  ~Noyau() {
    if (fil_.joinable()) {
      if (fil_.get_id() == std::this_thread::get_id()) {
        fil_.detach();
      } else {
        asio::post(ioc_, [this] { fin(Fin::Locale, ""); });
        fil_.join();
      }
    }
  }

  std::weak_ptr<Proprietaire> proprietaire;

  Resultat<void> preparer_tls() {
    ssl_.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (cfg_->ancre.empty()) ssl_.set_default_verify_paths(ec);
    else ssl_.add_certificate_authority(asio::buffer(cfg_->ancre), ec);
    if (ec) return erreur("ancre de confiance illisible (" + ec.message() + ")");
    return {};
  }

  Resultat<void> ouvrir() {
    garde_.emplace(asio::make_work_guard(ioc_));
    fil_ = std::thread([self = shared_from_this()] {
      fil_nommer("socketio");
      for (;;) {
        try {
          self->ioc_.run();
          break;
        } catch (const std::exception& e) {
          // Nothing may take the receiving thread down: the connection ends.
          self->fin(Fin::Erreur, std::string("erreur interne (") + e.what() + ")");
        } catch (...) {
          self->fin(Fin::Erreur, "erreur interne");
        }
      }
      self->apres_boucle();
    });
    id_fil_.store(fil_.get_id());
    asio::post(ioc_, [this] {
      if (cfg_->websocket) ws_demarrer();
      else polling_demarrer();
    });
    std::unique_lock<std::mutex> g(m_);
    auto borne = std::chrono::milliseconds(2ull * cfg_->delai_ouverture_ms + 5000);
    bool decide = cv_ouverture_.wait_for(g, borne, [this] { return ouverture_decidee_; });
    if (decide && !echec_ouverture_) return {};
    std::string texte = decide ? *echec_ouverture_ : "délai d'ouverture dépassé";
    g.unlock();
    arreter();
    return erreur(texte);
  }

  // `accuse`: the packet asks for an acknowledgement; `rappel` (when set) is
  // kept to wait for it, else the answer is ignored when it comes.
  Resultat<void> emettre(std::string_view nom, const nlohmann::json& donnee, bool accuse, uint32_t delai_ms,
                         RappelAccuse rappel, Retard retard = Retard::abandon, RappelNonEcrit non_ecrit = {}) {
    nlohmann::json tableau = nlohmann::json::array({nom, donnee});
    RappelAccuse evince;  // destroyed once the lock is released
    bool reveiller;
    {
      std::lock_guard<std::mutex> g(m_);
      if (etat_ != Etat::Connecte) return erreur(etat_ == Etat::Ferme ? "socket fermée" : "socket non connectée");
      std::optional<uint64_t> id;
      if (accuse) id = prochain_id_;
      std::string paquet = "4" + paquet_ecrire(TypePaquet::Evenement, id, &tableau);
      if (paquet.size() > charge_max_)
        return erreur("paquet trop grand (" + std::to_string(paquet.size()) + " octets, maxPayload " +
                      std::to_string(charge_max_) + ")");
      if (file_pleine())
        return erreur("file d'envoi pleine (" + std::to_string(file_.paquets) + " paquets, " +
                      std::to_string(file_.octets) + " octets en attente)");
      if (accuse) ++prochain_id_;
      if (rappel) {
        if (accuses_.size() >= cfg_->accuses_max) evince = accuse_retirer(accuses_.begin());
        auto echeance = Stable::now() + std::chrono::milliseconds(std::min(delai_ms, cfg_->delai_accuse_max_ms));
        accuses_.emplace(*id, Attente{std::move(rappel), echeance, retard == Retard::garde});
        echeances_.emplace(echeance, *id);
      }
      file_entree(paquet.size());
      if (non_ecrit) non_ecrits_.emplace_back(emissions_, std::move(non_ecrit));
      ++emissions_;
      sortants_.push_back(std::move(paquet));
      reveiller = !sortants_prevus_;
      sortants_prevus_ = true;
    }
    // One wake-up of the receiving thread for a whole burst of emits.
    if (reveiller) asio::post(ioc_, [this] { sortants_envoyer(); });
    return {};
  }

  // Local disconnect; joins the receiving thread unless called from it.
  void arreter() {
    if (std::this_thread::get_id() == fil_id()) {
      fin(Fin::Locale, "");
      return;
    }
    std::lock_guard<std::mutex> g(m_join_);
    if (!fil_.joinable()) return;
    asio::post(ioc_, [this] { fin(Fin::Locale, ""); });
    fil_.join();
  }

  bool connecte() const {
    std::lock_guard<std::mutex> g(m_);
    return etat_ == Etat::Connecte;
  }
  std::string transport() const {
    std::lock_guard<std::mutex> g(m_);
    return polling_ ? "polling" : "websocket";
  }
  bool file_envoi_disponible() const {
    std::lock_guard<std::mutex> g(m_);
    return !file_pleine();
  }
  FileEnvoi file_envoi() const {
    std::lock_guard<std::mutex> g(m_);
    return file_;
  }
  uint64_t accuses_en_attente() const {
    std::lock_guard<std::mutex> g(m_);
    return accuses_.size();
  }
  uint64_t accuses_en_retard() const {
    std::lock_guard<std::mutex> g(m_);
    return en_retard_;
  }
  Battement battement() const {
    std::lock_guard<std::mutex> g(m_);
    return {entendu_ms_, silence_max_, controles_};
  }

 private:
  std::thread::id fil_id() const { return id_fil_.load(); }

  // ---- send queue: counted from the emission until written to the transport
  bool file_pleine() const {  // under m_
    return file_.paquets >= cfg_->file_paquets_max || file_.octets >= cfg_->file_octets_max;
  }
  // Half of either bound: reading stops (WebSocket), until a quarter.
  bool file_chargee() const {  // under m_
    return file_.paquets >= cfg_->file_paquets_max / 2 || file_.octets >= cfg_->file_octets_max / 2;
  }
  bool file_allegee() const {  // under m_
    return file_.paquets <= cfg_->file_paquets_max / 4 && file_.octets <= cfg_->file_octets_max / 4;
  }
  void file_entree(size_t octets) {  // under m_
    ++file_.paquets;
    file_.octets += octets;
  }
  // A packet has been written (any thread). Nothing after the close, which
  // empties the counts. Whether some emission may still come back.
  bool file_sortie(uint64_t paquets, uint64_t octets, bool pong) {
    std::lock_guard<std::mutex> g(m_);
    if (etat_ != Etat::Ferme) {
      file_.paquets -= std::min(paquets, file_.paquets);
      file_.octets -= std::min(octets, file_.octets);
      if (pong) pong_en_file_ = false;
    }
    return !non_ecrits_.empty();
  }
  static bool est_pong(const std::string& paquet) { return !paquet.empty() && paquet[0] == '3'; }
  // An event of `emettre` (the client's own packets are CONNECT, DISCONNECT,
  // pong and the engine.io close).
  static bool est_emission(const std::string& paquet) { return paquet.rfind("42", 0) == 0; }

  // ---- emissions handed back ------------------------------------------
  // Emissions reach the server in the order they were made (only the
  // client's own packets go ahead of them), so the first `recues_` of them
  // are those the client knows the server got: their callbacks are dropped,
  // the others' are still held. Any thread.
  void recues(uint64_t n) {
    std::deque<std::pair<uint64_t, RappelNonEcrit>> finis;  // destroyed once the lock is released
    std::lock_guard<std::mutex> g(m_);
    if (n <= recues_) return;
    recues_ = n;
    while (!non_ecrits_.empty() && non_ecrits_.front().first < recues_) {
      finis.push_back(std::move(non_ecrits_.front()));
      non_ecrits_.pop_front();
    }
  }
  // Once nothing more can be written (both helpers joined): every emission
  // not known to have reached the server goes back to its caller.
  void non_ecrits_rendre() {
    std::deque<std::pair<uint64_t, RappelNonEcrit>> rendus;
    {
      std::lock_guard<std::mutex> g(m_);
      rendus.swap(non_ecrits_);
    }
    for (auto& [n, rappel] : rendus) {
      try {
        rappel();
      } catch (...) {
      }
    }
  }

  // ---- acknowledgement waits ---------------------------------------------
  // Under m_: takes a wait out of both orders; its callback is returned, to
  // be dropped once the lock is released.
  RappelAccuse accuse_retirer(std::map<uint64_t, Attente>::iterator it) {
    if (it->second.en_retard) --en_retard_;
    else echeances_.erase({it->second.echeance, it->first});
    RappelAccuse r = std::move(it->second.rappel);
    accuses_.erase(it);
    return r;
  }

  // One timer for every wait, set for the earliest deadline (receiving
  // thread).
  void accuses_armer() {
    Stable::time_point prochaine;
    {
      std::lock_guard<std::mutex> g(m_);
      if (echeances_.empty()) return;
      prochaine = echeances_.begin()->first;
    }
    if (termine_ || (accuses_arme_ && *accuses_arme_ <= prochaine)) return;
    accuses_arme_ = prochaine;
    minuteur_accuses_.expires_at(prochaine);
    minuteur_accuses_.async_wait([this](boost::system::error_code ec) {
      if (ec || termine_) return;
      accuses_arme_.reset();
      std::vector<RappelAccuse> expires;
      {
        std::lock_guard<std::mutex> g(m_);
        auto maintenant = Stable::now();
        while (!echeances_.empty() && echeances_.begin()->first <= maintenant) {
          auto it = accuses_.find(echeances_.begin()->second);
          if (it->second.garder) {
            // Run out, kept: a late answer still counts.
            echeances_.erase(echeances_.begin());
            it->second.en_retard = true;
            ++en_retard_;
          } else {
            expires.push_back(accuse_retirer(it));
          }
        }
      }
      expires.clear();  // timed out: dropped, never called
      accuses_armer();
    });
  }

  // ---- callbacks -------------------------------------------------------
  void appeler(const RappelSocketIo& rappel, const Charge& charge);
  void appeler_accuse(const RappelAccuse& rappel, const Charge& charge) {
    if (!rappel || rappels_coupes_ || proprietaire.expired()) return;
    try {
      rappel(charge);
    } catch (...) {
    }
  }
  static Charge texte_charge(std::string texte) {
    Charge c;
    c.valeurs.emplace_back(std::move(texte));
    return c;
  }

  // ---- end of the connection (receiving thread) --------------------------
  void fin(Fin genre, const std::string& texte) {
    if (termine_) return;
    termine_ = true;
    // Read before the connection shows closed: a close that waits for the
    // link counts from here (a test moves its clock once it sees the close).
    fin_ms_ = cfg_->horloge->monotone_ms();
    if (genre == Fin::Locale) rappels_coupes_ = true;
    Etat avant;
    std::map<uint64_t, Attente> abandonnes;
    std::deque<std::string> remis;  // handed to `emettre`, not yet to the transport
    {
      std::lock_guard<std::mutex> g(m_);
      avant = etat_;
      etat_ = Etat::Ferme;
      remis.swap(sortants_);
      abandonnes.swap(accuses_);
      echeances_.clear();
      en_retard_ = 0;
      file_ = {};
      pong_en_file_ = false;
    }
    abandonnes.clear();  // pending acknowledgements are dropped, never called
    minuteur_ping_.cancel();
    minuteur_ouverture_.cancel();
    minuteur_accuses_.cancel();
    // A close we decided writes, ahead of DISCONNECT, what was handed to
    // `emettre` before it: the caller counted it as sent (an emission made
    // inside a callback waits for that callback to return before it reaches
    // the transport, and the close may come in between). It goes on while
    // the link moves (`vidange_suivre`, `apres_boucle`); what the server is
    // not known to have got by the end goes back to its callers
    // (`non_ecrits_rendre`).
    bool poli = genre == Fin::Locale && (avant == Etat::Ouvert || avant == Etat::Connecte);
    // A polite close lets DISCONNECT go out before the pending GET is dropped.
    if (!(polling_ && poli)) annulation_get_->store(true);
    bool decide;
    {
      std::lock_guard<std::mutex> g(m_);
      decide = ouverture_decidee_;
      if (!decide) {
        ouverture_decidee_ = true;
        echec_ouverture_ = texte.empty() ? "connexion abandonnée" : texte;
      }
    }
    cv_ouverture_.notify_all();
    if (decide && genre != Fin::Locale) {
      appeler(genre == Fin::Fermeture ? cfg_->fermeture : cfg_->erreur, texte_charge(texte));
    }
    rappels_coupes_ = true;

    if (polling_) {
      {
        std::lock_guard<std::mutex> g(m_post_);
        if (poli) {
          for (auto& p : remis) file_post_.push_back(std::move(p));
          file_post_.push_back("4" + paquet_ecrire(TypePaquet::Deconnexion, std::nullopt, nullptr, cfg_->espace));
          file_post_.push_back("1");
        } else {
          annulation_post_->store(true);
        }
        post_fin_ = true;
      }
      cv_post_.notify_all();
      arreter_boucle();
    } else if (ws_ && poli) {
      fermeture_locale_ = true;
      for (auto& p : remis) file_ws_.push_back(std::move(p));
      file_ws_.push_back("4" + paquet_ecrire(TypePaquet::Deconnexion, std::nullopt, nullptr, cfg_->espace));
      vidange_acquittes_ = vidange_trace();
      vidange_suivre(fin_ms_);
      if (lecture_arretee_) {
        lecture_arretee_ = false;
        ws_lire();
      }
      ecrire_suivant();
    } else {
      if (ws_) {
        ws_confirmer();
        boost::system::error_code ec;
        beast::get_lowest_layer(*ws_).socket().close(ec);
      }
      arreter_boucle();
    }
  }

  void arreter_boucle() {
    garde_.reset();
    ioc_.stop();
  }

  void apres_boucle() {
    {
      std::lock_guard<std::mutex> g(m_post_);
      post_fin_ = true;
    }
    cv_post_.notify_all();
    if (fil_post_.joinable()) {
      // The last POSTs go out while they move: given up once none has been
      // answered for the heartbeat's bound, on the client's clock (a frozen
      // server must not hold a disconnect for ever).
      const auto pas = pas_battement();
      std::chrono::milliseconds borne;
      {
        std::lock_guard<std::mutex> g(m_);
        borne = silence_max_;
      }
      uint64_t progres = fin_ms_;
      std::unique_lock<std::mutex> g(m_post_);
      uint64_t vus = post_repondus_;
      while (!post_termine_) {
        cv_post_.wait_for(g, pas, [this] { return post_termine_; });
        if (post_termine_) break;
        g.unlock();
        const uint64_t maintenant = cfg_->horloge->monotone_ms();
        {
          std::lock_guard<std::mutex> gm(m_);
          ++controles_;
        }
        g.lock();
        if (post_repondus_ != vus) {
          vus = post_repondus_;
          progres = maintenant;
        }
        if (maintenant - std::min(maintenant, progres) >= static_cast<uint64_t>(borne.count())) {
          annulation_post_->store(true);
          annulation_get_->store(true);
          break;
        }
      }
      g.unlock();
      fil_post_.join();
    }
    annulation_get_->store(true);
    if (fil_get_.joinable()) fil_get_.join();
    non_ecrits_rendre();
  }

  void echec_ouverture(const std::string& texte) { fin(Fin::Erreur, texte); }

  // ---- engine.io -----------------------------------------------------------
  // The server is taken as lost once it has said nothing for a ping's
  // interval and delay. Only what it says is a sign of life: any packet read
  // from it (a ping, a message, an acknowledgement), so a server whose ping
  // waits behind a burst of its own is busy, not gone. Nothing the client
  // writes is one: a write completes once the layers below have taken it,
  // which says nothing of a host that has vanished with the connection open.
  // The silence is measured on the client's clock, checked every
  // `pas_battement()`: the decision comes at the check that first sees the
  // bound reached since the last read, never before.
  std::chrono::milliseconds pas_battement() const {
    std::lock_guard<std::mutex> g(m_);
    return std::clamp(silence_max_ / 20, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
  }
  void armer_ping() {
    minuteur_ping_.expires_after(pas_battement());
    minuteur_ping_.async_wait([this](boost::system::error_code ec) {
      if (ec || termine_) return;
      if (!polling_) ws_confirmer();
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
  void entendu() {  // a packet was read from the server; under m_
    entendu_ms_ = cfg_->horloge->monotone_ms();
  }

  void sortants_envoyer() {
    std::deque<std::string> lot;
    {
      std::lock_guard<std::mutex> g(m_);
      lot.swap(sortants_);
      sortants_prevus_ = false;
    }
    for (auto& paquet : lot) {
      if (termine_) return;
      envoyer_brut(std::move(paquet));
    }
    accuses_armer();
  }

  // A packet of the protocol's own (CONNECT, pong), counted in the queue like
  // an emission. A pong already waiting answers every ping: a peer that
  // pings without reading gets no more than one. The pong goes ahead of the
  // emissions still waiting: behind a long queue it would reach the server
  // after its ping's delay, and the server would drop a busy connection.
  void envoyer_protocole(std::string paquet) {
    bool pong = est_pong(paquet);
    {
      std::lock_guard<std::mutex> g(m_);
      if (etat_ == Etat::Ferme) return;
      if (pong) {
        if (pong_en_file_) return;
        pong_en_file_ = true;
      }
      file_entree(paquet.size());
    }
    envoyer_brut(std::move(paquet), pong);
  }

  // Both queues hold only packets still waiting (the one being written or
  // posted is out of them), so the head is the next to leave.
  void envoyer_brut(std::string paquet, bool en_tete = false) {
    auto placer = [&](std::deque<std::string>& file) {
      if (en_tete) file.push_front(std::move(paquet));
      else file.push_back(std::move(paquet));
    };
    if (polling_) {
      {
        std::lock_guard<std::mutex> g(m_post_);
        if (post_fin_) return;
        placer(file_post_);
      }
      cv_post_.notify_one();
    } else {
      placer(file_ws_);
      ecrire_suivant();
    }
  }

  // `lu`: the packet has just been read (a sign of life); a message kept
  // for a while was heard when it was read.
  void paquet_texte(const std::string& t, bool lu = true) {
    if (termine_ || t.empty()) return;
    Etat etat;
    {
      std::lock_guard<std::mutex> g(m_);
      if (lu) entendu();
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
        if (etat != Etat::Ouverture) sio_traiter(std::string_view(t).substr(1));
        return;
      default:
        return;  // pong, upgrade, noop, unknown: nothing to do
    }
  }

  void paquet_binaire(bool lu = true) {
    if (lu) {
      std::lock_guard<std::mutex> g(m_);
      entendu();
    }
    if (pieces_a_ignorer_ > 0) --pieces_a_ignorer_;
  }

  void ouverture_traiter(std::string_view json) {
    auto o = ouverture_lire(json);
    if (!o.ok()) {
      if (!polling_ && cfg_->websocket) ws_echec(o.erreur());
      else echec_ouverture("long-polling : " + o.erreur());
      return;
    }
    minuteur_ouverture_.cancel();
    {
      std::lock_guard<std::mutex> g(m_);
      silence_max_ = std::chrono::milliseconds(uint64_t{o->intervalle_ping_ms} + o->delai_ping_ms);
      delai_ping_ms_ = o->delai_ping_ms;
      etat_ = Etat::Ouvert;
      charge_max_ = o->charge_max;
      sid_ = o->sid;
    }
    armer_ping();
    if (polling_) polling_ecriture_demarrer();
    const nlohmann::json* auth = cfg_->auth.is_null() ? nullptr : &cfg_->auth;
    envoyer_protocole("4" + paquet_ecrire(TypePaquet::Connexion, std::nullopt, auth, cfg_->espace));
    {
      std::lock_guard<std::mutex> g(m_);
      ouverture_decidee_ = true;
    }
    cv_ouverture_.notify_all();
  }

  // ---- socket.io -----------------------------------------------------------
  void sio_traiter(std::string_view texte) {
    auto lu = paquet_lire(texte);
    if (!lu.ok()) return;  // malformed: ignored
    Paquet& p = *lu;
    if (p.espace != cfg_->espace) return;
    if (p.pieces > 0) pieces_a_ignorer_ = std::min<uint64_t>(pieces_a_ignorer_ + p.pieces, 100'000);
    switch (p.type) {
      case TypePaquet::Connexion: {
        bool nouveau = false;
        {
          std::lock_guard<std::mutex> g(m_);
          if (etat_ == Etat::Ouvert) {
            etat_ = Etat::Connecte;
            nouveau = true;
          }
        }
        if (nouveau) {
          Charge c;
          c.valeurs.push_back(std::move(p.donnees));
          appeler(cfg_->connexion, c);
        }
        return;
      }
      case TypePaquet::Deconnexion:
        fin(Fin::Fermeture, "déconnectée par le serveur");
        return;
      case TypePaquet::Evenement:
      case TypePaquet::EvenementBinaire: {
        auto it = cfg_->evenements.find(p.donnees[0].get_ref<const std::string&>());
        if (it == cfg_->evenements.end()) return;
        Charge c;
        if (p.type == TypePaquet::EvenementBinaire) {
          c.binaire = true;
        } else {
          for (size_t i = 1; i < p.donnees.size(); ++i) c.valeurs.push_back(std::move(p.donnees[i]));
        }
        appeler(it->second, c);
        return;
      }
      case TypePaquet::Accuse:
      case TypePaquet::AccuseBinaire: {
        RappelAccuse rappel;
        {
          std::lock_guard<std::mutex> g(m_);
          auto it = accuses_.find(*p.id);
          if (it == accuses_.end()) return;  // unknown, expired or pushed out: ignored
          bool a_temps = it->second.garder || Stable::now() <= it->second.echeance;
          auto r = accuse_retirer(it);
          if (a_temps) rappel = std::move(r);
        }
        Charge c;
        if (p.type == TypePaquet::AccuseBinaire) c.binaire = true;
        else
          for (auto& v : p.donnees) c.valeurs.push_back(std::move(v));
        appeler_accuse(rappel, c);
        return;
      }
      case TypePaquet::ErreurConnexion: {
        {
          std::lock_guard<std::mutex> g(m_);
          if (etat_ != Etat::Ouvert) return;  // only an answer to our CONNECT counts
        }
        std::string message;
        if (p.donnees.is_object() && p.donnees.contains("message") && p.donnees["message"].is_string())
          message = p.donnees["message"].get<std::string>();
        else if (p.donnees.is_string())
          message = p.donnees.get<std::string>();
        else
          message = json_ecrire(p.donnees);
        fin(Fin::Erreur, message);
        return;
      }
    }
  }

  // ---- WebSocket -----------------------------------------------------------
  void ws_demarrer() {
    ws_ = std::make_unique<FluxWs>(ioc_, ssl_);
    SSL* s = ws_->next_layer().next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ec;
    asio::ip::make_address(cfg_->hote, ec);
    if (!ec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg_->hote.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, cfg_->hote.c_str(), 0);
      SSL_set_tlsext_host_name(s, cfg_->hote.c_str());
    }
    ws_->read_message_max(0);  // the size is checked slice by slice in ws_lire
    ws_->next_layer().apres_envoi([this] { ws_marquer(); });
    // The server's close frame ends the connection as soon as it is read.
    // Left to itself, the read that found it would complete only once the
    // answering close frame had gone out, behind all that was still below
    // the WebSocket layer (on a slow link, past the server's own patience).
    ws_->control_callback([this](ws::frame_type genre, beast::string_view) {
      if (genre != ws::frame_type::close) return;
      asio::post(ioc_, [this] {
        if (!polling_ && !termine_) ws_erreur_lecture(ws::error::closed);
      });
    });
    minuteur_ouverture_.expires_after(std::chrono::milliseconds(cfg_->delai_ouverture_ms));
    minuteur_ouverture_.async_wait([this](boost::system::error_code e) {
      if (e || polling_ || termine_) return;
      ws_echec("délai d'ouverture dépassé");
    });
    resolveur_.async_resolve(cfg_->hote, cfg_->port, [this](boost::system::error_code e, asio::ip::tcp::resolver::results_type r) {
      if (polling_ || termine_) return;
      if (e) return ws_echec("hôte introuvable (" + e.message() + ")");
      beast::get_lowest_layer(*ws_).async_connect(r, [this](boost::system::error_code e2, auto) {
        if (polling_ || termine_) return;
        if (e2) return ws_echec("connexion impossible (" + e2.message() + ")");
        beast::get_lowest_layer(*ws_).socket().set_option(asio::ip::tcp::no_delay(true));
        ws_->next_layer().next_layer().async_handshake(ssl::stream_base::client, [this](boost::system::error_code e3) {
          if (polling_ || termine_) return;
          if (e3) return ws_echec("échec TLS (" + e3.message() + ")");
          ws::stream_base::timeout t{};
          t.handshake_timeout = std::chrono::milliseconds(cfg_->delai_ouverture_ms);
          t.idle_timeout = ws::stream_base::none();
          t.keep_alive_pings = false;
          ws_->set_option(t);
          std::string cible = cfg_->chemin + "?EIO=4&transport=websocket";
          ws_->async_handshake(cfg_->hote_entete, cible, [this](boost::system::error_code e4) {
            if (polling_ || termine_) return;
            if (e4) return ws_echec("mise à niveau refusée (" + e4.message() + ")");
            ws_lire();
          });
        });
      });
    });
  }

  void ws_echec(const std::string& texte) {
    if (polling_ || termine_) return;
    bool ouvert;
    {
      std::lock_guard<std::mutex> g(m_);
      ouvert = ouverture_decidee_;
    }
    if (ouvert) return fin(Fin::Erreur, "WebSocket : " + texte);
    erreur_ws_ = texte;
    minuteur_ouverture_.cancel();
    resolveur_.cancel();
    if (ws_) {
      boost::system::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
    polling_demarrer();
  }

  void ws_lire() {
    // Read in slices so an oversized message is refused by its size so far,
    // before it is all in memory.
    ws_->async_read_some(tampon_, 64 * 1024, [this](boost::system::error_code ec, size_t) {
      if (polling_) return;
      if (termine_) return ws_lire_en_fermeture(ec);
      if (ec) return ws_erreur_lecture(ec);
      if (tampon_.size() > cfg_->taille_max_entree)
        return fin(Fin::Erreur, "message trop grand (plus de " + std::to_string(cfg_->taille_max_entree) + " octets)");
      if (!ws_->is_message_done()) return ws_lire();
      Lu lu{ws_->got_text(), beast::buffers_to_string(tampon_.data())};
      tampon_.consume(tampon_.size());
      if (ws_garder(lu)) {
        {
          std::lock_guard<std::mutex> g(m_);
          entendu();
        }
        retenus_octets_ += lu.donnees.size();
        retenus_.push_back(std::move(lu));
      } else if (lu.texte) {
        paquet_texte(lu.donnees);
      } else {
        paquet_binaire();
      }
      if (termine_) return;
      {
        std::lock_guard<std::mutex> g(m_);
        lecture_suspendue_ = lecture_suspendue_ || file_chargee();
      }
      if (retenus_octets_ < WS_RETENUS_MAX) ws_lire();
      else lecture_arretee_ = true;
    });
  }

  // While a close we decided drains, the server is still read until our
  // close frame goes (beast's closing handshake reads the rest): its pings
  // are answered, the pong ahead of what waits, and what it says is a sign
  // of life that goes no further. Its end of the connection ends the drain.
  void ws_lire_en_fermeture(boost::system::error_code ec) {
    if (!fermeture_locale_ || ws_fin_envoyee_) return;
    if (ec) {
      ws_confirmer();
      return arreter_boucle();
    }
    if (tampon_.size() > cfg_->taille_max_entree) tampon_.consume(tampon_.size());
    if (!ws_->is_message_done()) return ws_lire();
    const bool texte = ws_->got_text();
    std::string t = beast::buffers_to_string(tampon_.data());
    tampon_.consume(tampon_.size());
    {
      std::lock_guard<std::mutex> g(m_);
      entendu();
    }
    if (texte && t == "1") {
      ws_confirmer();
      return arreter_boucle();
    }
    if (texte && !t.empty() && t[0] == '2' && (file_ws_.empty() || !est_pong(file_ws_.front()))) {
      file_ws_.push_front("3" + t.substr(1));
      ecrire_suivant();
    }
    ws_lire();
  }

  // A peer that sends faster than it reads what we answer: once half the
  // send queue waits, the messages read are kept from the program, in order,
  // until a quarter, so that the answers never pile up past the bound;
  // reading goes on meanwhile (a ping is answered, a close is seen, the
  // server is heard), up to WS_RETENUS_MAX kept, where TCP itself slows the
  // peer. The engine.io ping and close go through at once: they ask nothing
  // of the queue (one pong answers every ping) and the close ends it all.
  struct Lu {
    bool texte = true;
    std::string donnees;
  };
  bool ws_garder(const Lu& lu) const {
    if (!lecture_suspendue_ && retenus_.empty()) return false;
    return !(lu.texte && (lu.donnees == "1" || lu.donnees.rfind('2', 0) == 0));
  }
  // What was kept reaches the program while the queue allows; reading starts
  // again if it had stopped.
  void ws_retenus_livrer() {
    while (!retenus_.empty() && !termine_) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (file_chargee()) {
          lecture_suspendue_ = true;
          break;
        }
      }
      Lu lu = std::move(retenus_.front());
      retenus_.pop_front();
      retenus_octets_ -= lu.donnees.size();
      if (lu.texte) paquet_texte(lu.donnees, false);
      else paquet_binaire(false);
    }
    if (!termine_ && lecture_arretee_ && retenus_octets_ < WS_RETENUS_MAX) {
      lecture_arretee_ = false;
      ws_lire();
    }
  }

  void ws_erreur_lecture(boost::system::error_code ec) {
    bool ouvert;
    {
      std::lock_guard<std::mutex> g(m_);
      ouvert = ouverture_decidee_;
    }
    if (!ouvert) return ws_echec("fermée avant l'ouverture (" + ec.message() + ")");
    if (ec == ws::error::closed) {
      return fin(Fin::Fermeture, "WebSocket fermée par le serveur (code " + std::to_string(ws_->reason().code) + ")");
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream)
      return fin(Fin::Fermeture, "connexion fermée par le serveur");
    if (ec == ws::error::message_too_big || ec == beast::http::error::buffer_overflow)
      return fin(Fin::Erreur, "message trop grand (plus de " + std::to_string(cfg_->taille_max_entree) + " octets)");
    fin(Fin::Erreur, "WebSocket : " + ec.message());
  }

  // What goes below the WebSocket layer (the grouped writer, TLS, the
  // kernel's buffers) leaves in order, and nothing overtakes it: a pong
  // queued behind it reaches the server once all of it has. So no more goes
  // below than the link carries in a quarter of the server's ping delay; the
  // rest waits in `file_ws_`, where a pong goes to the head.
  //
  // The link's rate is what the peer acknowledged, as the kernel counts it,
  // while the link set the pace: over the stretches in which the kernel held
  // bytes it could not send yet, within the last WS_FENETRE. How fast the
  // kernel takes writes says nothing of it (it takes hundreds of kilobytes at
  // once, growing its buffer as it goes). An average over seconds of such
  // stretches: acknowledgements that come in a burst (buffers along the way
  // emptying at once) move it little, and it falls as soon as the link
  // slows. Until there is such a measure, a kernel that holds unsent bytes
  // gets the least; and a link whose kernel sends at once all it is given is
  // as fast as the program writes: nothing is held then but by
  // WS_DESSOUS_MAX, so a fast link has its full rate from the first frame.
  struct Echantillon {
    Stable::time_point quand;
    uint64_t octets = 0;  // acknowledged over the stretch
    uint64_t us = 0;      // its length
  };
  std::deque<Echantillon> ws_echantillons_;
  uint64_t ws_fenetre_octets_ = 0, ws_fenetre_us_ = 0;
  std::optional<FileNoyau> ws_vu_noyau_;  // the kernel at the last look
  Stable::time_point ws_vu_{};
  bool ws_rythme_arme_ = false;

  void ws_mesurer(const FileNoyau& k) {
    const auto maintenant = Stable::now();
    if (ws_vu_noyau_ && ws_vu_noyau_->non_envoyes > 0 && k.non_envoyes > 0 && maintenant - ws_vu_ <= WS_SUIVI) {
      Echantillon e{maintenant, k.acquittes - std::min(k.acquittes, ws_vu_noyau_->acquittes),
                    static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(maintenant - ws_vu_).count())};
      ws_fenetre_octets_ += e.octets;
      ws_fenetre_us_ += e.us;
      ws_echantillons_.push_back(e);
    }
    ws_vu_ = maintenant;
    ws_vu_noyau_ = k;
    while (!ws_echantillons_.empty() && maintenant - ws_echantillons_.front().quand > WS_FENETRE) {
      ws_fenetre_octets_ -= ws_echantillons_.front().octets;
      ws_fenetre_us_ -= ws_echantillons_.front().us;
      ws_echantillons_.pop_front();
    }
  }

  uint64_t ws_budget(const FileNoyau& k) const {
    if (ws_fenetre_us_ < static_cast<uint64_t>(std::chrono::microseconds(WS_MESURE_MIN).count()))
      return k.non_envoyes > 0 ? WS_DESSOUS_MIN : WS_DESSOUS_MAX;
    const uint64_t debit = ws_fenetre_octets_ * 1'000'000 / ws_fenetre_us_;  // bytes per second
    return std::clamp<uint64_t>(debit * delai_ping_ms_ / 4000, WS_DESSOUS_MIN, WS_DESSOUS_MAX);
  }

  int ws_prise() const { return ws_ ? beast::get_lowest_layer(*ws_).socket().native_handle() : -1; }

  // True when the next frame is to wait for what is below to drain.
  bool ws_retenir() {
    uint64_t dessous = ws_->next_layer().en_attente();
    auto k = file_noyau_lire(ws_prise());
    if (!k) return dessous >= WS_DESSOUS_MIN;
    ws_mesurer(*k);
    return dessous + k->en_file >= ws_budget(*k);
  }

  // What the server got, on WebSocket: a frame whose every byte the peer's
  // kernel has acknowledged. A frame is followed from the grouped writer's
  // count once it was in it; once the writer has handed that far to the
  // kernel, from the kernel's count of bytes written then (TLS included),
  // until the peer's acknowledgements reach it.
  struct Suivi {
    uint64_t groupee = 0;    // the grouped writer's count with the frame in it
    uint64_t emissions = 0;  // emissions written, this one included
    uint64_t noyau = 0;      // the kernel's count with the frame in it, once known
  };
  std::deque<Suivi> ws_suivis_;
  size_t ws_suivis_marques_ = 0;  // the first ones have their `noyau`
  uint64_t ws_ecrites_ = 0;       // emissions written to the grouped writer

  // Right after a write to the kernel: the frames it completed get the
  // kernel's count of bytes written.
  void ws_marquer() {
    if (ws_suivis_marques_ == ws_suivis_.size()) return;
    auto k = file_noyau_lire(ws_prise());
    if (!k) return;
    const uint64_t partis = ws_->next_layer().partis();
    for (; ws_suivis_marques_ < ws_suivis_.size() && ws_suivis_[ws_suivis_marques_].groupee <= partis;
         ++ws_suivis_marques_)
      ws_suivis_[ws_suivis_marques_].noyau = k->acquittes + k->en_file;
  }
  void ws_confirmer() {
    if (!ws_ || ws_suivis_.empty()) return;
    ws_marquer();
    auto k = file_noyau_lire(ws_prise());
    if (!k) return;
    uint64_t n = 0;
    while (ws_suivis_marques_ > 0 && ws_suivis_.front().noyau <= k->acquittes) {
      n = ws_suivis_.front().emissions;
      ws_suivis_.pop_front();
      --ws_suivis_marques_;
    }
    if (n > 0) recues(n);
  }

  // A close we decided, on WebSocket: it goes on while the link moves (the
  // peer acknowledging bytes: what the program writes to the kernel, a pong
  // among them, is no progress of the link) and gives up once that has not
  // happened for the heartbeat's bound, or once the server has said nothing
  // for as long, on the client's clock.
  uint64_t vidange_acquittes_ = 0;
  uint64_t vidange_trace() {
    auto k = file_noyau_lire(ws_prise());
    return k ? k->acquittes : 0;
  }
  void vidange_suivre(uint64_t progres_ms) {
    minuteur_arret_.expires_after(pas_battement());
    minuteur_arret_.async_wait([this, progres_ms](boost::system::error_code ec) mutable {
      if (ec) return;
      ws_confirmer();
      const uint64_t maintenant = cfg_->horloge->monotone_ms();
      std::chrono::milliseconds borne;
      uint64_t entendu;
      {
        std::lock_guard<std::mutex> g(m_);
        ++controles_;
        borne = silence_max_;
        entendu = entendu_ms_;
      }
      if (auto t = vidange_trace(); t != vidange_acquittes_) {
        vidange_acquittes_ = t;
        progres_ms = maintenant;
      }
      const auto depuis = [maintenant](uint64_t t) { return maintenant - std::min(maintenant, t); };
      const auto b = static_cast<uint64_t>(borne.count());
      if (depuis(progres_ms) >= b || depuis(entendu) >= b) return arreter_boucle();
      vidange_suivre(progres_ms);
    });
  }

  void ecrire_suivant() {
    if (ecriture_en_cours_ || file_ws_.empty() || !ws_) return;
    if (termine_ && !fermeture_locale_) return;
    if (ws_rythme_arme_) return;
    if (ws_retenir()) {
      ws_rythme_arme_ = true;
      // What waits in the grouped writer is looked at again once it has all
      // gone to the kernel (at once, on a fast link); what waits in the
      // kernel, a little later.
      if (ws_->next_layer().en_attente() > 0) {
        ws_->next_layer().quand_vide([this] {
          ws_rythme_arme_ = false;
          ecrire_suivant();
        });
        return;
      }
      minuteur_rythme_.expires_after(WS_RYTHME);
      minuteur_rythme_.async_wait([this](boost::system::error_code ec) {
        ws_rythme_arme_ = false;
        if (!ec) ecrire_suivant();
      });
      return;
    }
    ecriture_en_cours_ = true;
    // Out of the queue while it is written: the buffer must not move, and
    // a pong may go to the queue's head meanwhile.
    en_vol_ = std::move(file_ws_.front());
    file_ws_.pop_front();
    const bool emission = est_emission(en_vol_);
    ws_->text(true);
    ws_->async_write(asio::buffer(en_vol_), [this, emission](boost::system::error_code ec, size_t) {
      ecriture_en_cours_ = false;
      if (ec) {
        if (fermeture_locale_) {
          ws_confirmer();
          return arreter_boucle();
        }
        if (!termine_) fin(Fin::Erreur, "WebSocket : écriture impossible (" + ec.message() + ")");
        return;
      }
      const bool a_suivre = file_sortie(1, en_vol_.size(), est_pong(en_vol_));
      en_vol_ = std::string();  // its memory too
      // Followed only while some emission may come back.
      if (emission && ++ws_ecrites_ && a_suivre) ws_suivis_.push_back({ws_->next_layer().pris(), ws_ecrites_, 0});
      if (lecture_suspendue_ && !termine_) {
        bool reprendre;
        {
          std::lock_guard<std::mutex> g(m_);
          reprendre = file_allegee();
        }
        if (reprendre) {
          lecture_suspendue_ = false;
          asio::post(ioc_, [this] { ws_retenus_livrer(); });
        }
      }
      if (fermeture_locale_ && file_ws_.empty()) {
        ws_fin_envoyee_ = true;
        // The closing handshake waits behind what is still below: the
        // drain bounds it, not beast's handshake time-out.
        ws::stream_base::timeout t{};
        t.handshake_timeout = ws::stream_base::none();
        t.idle_timeout = ws::stream_base::none();
        t.keep_alive_pings = false;
        ws_->set_option(t);
        ws_->async_close(ws::close_code::normal, [this](boost::system::error_code e) {
          // The server answered our close: it had read every frame before it.
          if (!e) recues(ws_ecrites_);
          else ws_confirmer();
          arreter_boucle();
        });
        return;
      }
      ecrire_suivant();
    });
  }

  // ---- long-polling --------------------------------------------------------
  std::string url_polling() const {
    return "https://" + cfg_->hote_entete + cfg_->chemin + "?EIO=4&transport=polling";
  }

  void polling_demarrer() {
    {
      std::lock_guard<std::mutex> g(m_);
      polling_ = true;
    }
    OptionsHttp o;
    o.delai_total_ms = cfg_->delai_ouverture_ms;
    o.suivre_redirections = false;
    o.ancre_pem = cfg_->ancre;
    auto client = ClientHttp::creer(o);
    if (!client.ok()) return echec_ouverture(prefixe_echec() + client.erreur());
    fil_get_ = std::thread([this, client = *client] {
      fil_nommer("socketio-get");
      polling_lecture(client);
    });
  }

  std::string prefixe_echec() const {
    return erreur_ws_.empty() ? "long-polling : " : "WebSocket : " + erreur_ws_ + " ; long-polling : ";
  }

  // Thread "socketio-get": the handshake, then one long GET after another,
  // all over one connection while the server keeps it.
  void polling_lecture(ClientHttp client) {
    SessionHttp session;
    auto rq = RequeteHttp::get(url_polling() + "&t=" + std::to_string(Stable::now().time_since_epoch().count()));
    rq.taille_max = cfg_->taille_max_entree;
    rq.annulation = annulation_get_;
    auto r = session.executer(client, rq);
    if (annulation_get_->load()) return;
    std::string echec;
    std::vector<PaquetMoteur> paquets;
    Ouverture o;
    if (!r.ok()) {
      echec = r.erreur();
    } else if (r->statut != 200) {
      echec = "HTTP " + std::to_string(r->statut);
    } else {
      paquets = charge_polling_lire(r->corps);
      if (paquets.empty() || paquets[0].binaire || paquets[0].donnees.empty() || paquets[0].donnees[0] != '0') {
        echec = "réponse d'ouverture invalide";
      } else {
        auto lu = ouverture_lire(std::string_view(paquets[0].donnees).substr(1));
        if (!lu.ok()) echec = lu.erreur();
        else o = *lu;
      }
    }
    if (!echec.empty()) {
      asio::post(ioc_, [this, texte = prefixe_echec() + echec] { echec_ouverture(texte); });
      return;
    }
    asio::post(ioc_, [this, paquets = std::move(paquets)] { polling_livrer(paquets); });

    // A GET waits for the server's next packet, a ping's interval at most,
    // then brings it as fast as the link does: like a POST, it is given up
    // by the heartbeat, its own bound of progress (twice the heartbeat's)
    // only ending what the heartbeat cannot see.
    const uint32_t silence = 2 * (o.intervalle_ping_ms + o.delai_ping_ms);
    OptionsHttp opt = client.options();
    opt.delai_total_ms = std::max<uint32_t>(POST_DUREE_MAX_MS, silence + 5000);
    auto longue = ClientHttp::creer(opt);
    if (!longue.ok()) return;
    std::string url = url_polling() + "&sid=" + o.sid;
    while (!annulation_get_->load()) {
      auto q = RequeteHttp::get(url);
      q.taille_max = cfg_->taille_max_entree;
      q.annulation = annulation_get_;
      q.inactivite_max_ms = silence;
      auto rep = session.executer(*longue, q);
      if (annulation_get_->load()) return;
      if (!rep.ok()) {
        asio::post(ioc_, [this, t = "long-polling : " + rep.erreur()] { fin(Fin::Erreur, t); });
        return;
      }
      if (rep->statut != 200) {
        asio::post(ioc_, [this, t = "session refusée par le serveur (HTTP " + std::to_string(rep->statut) + ")"] {
          fin(Fin::Fermeture, t);
        });
        return;
      }
      asio::post(ioc_, [this, p = charge_polling_lire(rep->corps)] { polling_livrer(p); });
    }
  }

  void polling_livrer(const std::vector<PaquetMoteur>& paquets) {
    for (const auto& p : paquets) {
      if (termine_) return;
      if (p.binaire) paquet_binaire();
      else paquet_texte(p.donnees);
    }
  }

  void polling_ecriture_demarrer() {
    OptionsHttp o;
    // A POST is bounded by its progress (`polling_ecriture`); this only ends
    // one that trickles for ever.
    o.delai_total_ms = std::max<uint32_t>(cfg_->delai_ouverture_ms, POST_DUREE_MAX_MS);
    o.suivre_redirections = false;
    o.ancre_pem = cfg_->ancre;
    auto client = ClientHttp::creer(o);
    if (!client.ok()) return fin(Fin::Erreur, "long-polling : " + client.erreur());
    std::string url = url_polling() + "&sid=" + sid_;
    uint64_t max = charge_max_;
    auto silence = static_cast<uint32_t>(std::min<uint64_t>(2 * silence_max_.count(), UINT32_MAX));
    fil_post_ = std::thread([this, client = *client, url, max, silence] {
      fil_nommer("socketio-post");
      polling_ecriture(client, url, max, silence);
      {
        std::lock_guard<std::mutex> g(m_post_);
        post_termine_ = true;
      }
      cv_post_.notify_all();
    });
  }

  // Thread "socketio-post": queued packets, one POST at a time. A POST
  // fails only once nothing of it has moved for twice the heartbeat's bound
  // (`silence_ms`; the heartbeat decides first), so a slow link is kept as
  // long as it carries and a stall that the server outlives costs nothing; and each carries what the link
  // took, lately, a quarter of the opening's bound to carry (engine.io lets
  // the packets of a backlog go over several POSTs), so that every POST gets
  // its answer soon and the pong behind it goes soon. The emissions of a
  // POST answered are known to have reached the server.
  void polling_ecriture(const ClientHttp& client, const std::string& url, uint64_t max, uint32_t silence_ms) {
      SessionHttp session;  // one connection for every POST, while the server keeps it
      uint64_t debit = 0;  // bytes per second, from the POSTs made so far
      uint64_t postees = 0;  // emissions in the POSTs answered
      uint64_t borne = std::min<uint64_t>(max, POST_OCTETS_DEPART);
      for (;;) {
        std::string corps;
        uint64_t pris = 1, emissions = 0;
        bool pong;
        {
          std::unique_lock<std::mutex> g(m_post_);
          cv_post_.wait(g, [this] { return !file_post_.empty() || post_fin_; });
          if (file_post_.empty()) return;
          if (annulation_post_->load()) return;
          // Packets joined by the record separator, within maxPayload.
          corps = std::move(file_post_.front());
          file_post_.pop_front();
          pong = est_pong(corps);
          emissions = est_emission(corps);
          // The engine.io close goes alone, after what precedes it has been read.
          while (!file_post_.empty() && corps != "1" && file_post_.front() != "1" &&
                 corps.size() + 1 + file_post_.front().size() <= borne) {
            pong = pong || est_pong(file_post_.front());
            emissions += est_emission(file_post_.front());
            corps.push_back('\x1e');
            corps += file_post_.front();
            file_post_.pop_front();
            ++pris;
          }
        }
        // Taken out of the queue: what they weigh now is this one body.
        file_sortie(pris, corps.size() + 1 - pris, pong);
        auto rq = RequeteHttp::envoi("POST", url, std::move(corps), "text/plain;charset=UTF-8");
        rq.annulation = annulation_post_;
        rq.taille_max = 64 * 1024;
        rq.inactivite_max_ms = silence_ms;
        const uint64_t octets = rq.corps.size();
        const auto debut = Stable::now();
        // Its answer carries no packet: no sign of life for the heartbeat,
        // which hears the server through the GETs only.
        auto r = session.executer(client, rq);
        if (annulation_post_->load()) return;
        // A small body says little of the link: it only ever raises the rate.
        auto ms = std::max<uint64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(Stable::now() - debut).count());
        uint64_t mesure = octets * 1000 / ms;
        if (octets * 2 >= borne || mesure > debit) debit = mesure;
        borne = std::clamp<uint64_t>(debit * cfg_->delai_ouverture_ms / 4000, POST_OCTETS_MIN,
                                     std::max<uint64_t>(max, POST_OCTETS_MIN));
        if (!r.ok() || r->statut != 200) {
          std::string t = r.ok() ? "envoi refusé (HTTP " + std::to_string(r->statut) + ")" : r.erreur();
          asio::post(ioc_, [this, t = "long-polling : " + t] { fin(Fin::Erreur, t); });
          return;
        }
        postees += emissions;
        recues(postees);
        {
          std::lock_guard<std::mutex> g(m_post_);
          ++post_repondus_;
        }
        cv_post_.notify_all();
      }
  }

  // Declared first: destroyed last, after every object that uses it.
  asio::io_context ioc_{1};  // one thread runs it
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> garde_;
  std::shared_ptr<const Config> cfg_;
  ssl::context ssl_;
  asio::ip::tcp::resolver resolveur_;
  asio::steady_timer minuteur_ping_, minuteur_ouverture_, minuteur_arret_, minuteur_accuses_, minuteur_rythme_;
  std::unique_ptr<FluxWs> ws_;
  beast::flat_buffer tampon_;
  std::deque<std::string> file_ws_;  // waiting to be written
  std::string en_vol_;                // being written
  bool ecriture_en_cours_ = false;
  bool fermeture_locale_ = false;  // a close we decided is draining
  bool ws_fin_envoyee_ = false;    // and its close frame has gone to beast
  uint64_t fin_ms_ = 0;            // when the connection ended, on the client's clock
  bool lecture_suspendue_ = false;  // the send queue is too full to hand messages to the program
  bool lecture_arretee_ = false;    // too much is kept to read on
  std::deque<Lu> retenus_;          // read while the send queue was loaded, not yet handed over
  uint64_t retenus_octets_ = 0;
  std::string erreur_ws_;

  // Receiving thread only.
  bool termine_ = false;
  bool rappels_coupes_ = false;
  std::optional<Stable::time_point> accuses_arme_;  // the timer's expiry, while set
  uint64_t pieces_a_ignorer_ = 0;

  // Long-polling helpers.
  std::thread fil_get_, fil_post_;
  std::mutex m_post_;
  std::condition_variable cv_post_;
  std::deque<std::string> file_post_;
  bool post_fin_ = false;
  bool post_termine_ = false;
  uint64_t post_repondus_ = 0;  // POSTs answered
  std::shared_ptr<std::atomic<bool>> annulation_get_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> annulation_post_ = std::make_shared<std::atomic<bool>>(false);

  // Shared with the emitting threads.
  mutable std::mutex m_;
  Etat etat_ = Etat::Ouverture;
  bool polling_ = false;
  uint64_t charge_max_ = 1'000'000;
  uint64_t prochain_id_ = 0;
  std::string sid_;
  // The heartbeat: when the server was last heard, and the silence that
  // gives it up (its ping's interval and delay, once it announced them).
  uint64_t entendu_ms_ = cfg_->horloge->monotone_ms();
  std::chrono::milliseconds silence_max_{45'000};
  uint64_t controles_ = 0;
  uint64_t delai_ping_ms_ = 20'000;
  // Acknowledgement waits, by id (the oldest first) and by deadline: about
  // 160 bytes a wait with a small callback (bench_socketio retenus).
  // The waits kept past their deadline are in `accuses_` only.
  std::map<uint64_t, Attente> accuses_;
  std::set<std::pair<Stable::time_point, uint64_t>> echeances_;
  uint64_t en_retard_ = 0;
  FileEnvoi file_;  // emitted and not yet written to the transport
  bool pong_en_file_ = false;
  std::deque<std::string> sortants_;  // emitted, not yet handed to the transport
  bool sortants_prevus_ = false;
  // Emissions made, and known to have reached the server; the callbacks of
  // the others, by number.
  uint64_t emissions_ = 0, recues_ = 0;
  std::deque<std::pair<uint64_t, RappelNonEcrit>> non_ecrits_;
  std::condition_variable cv_ouverture_;
  bool ouverture_decidee_ = false;
  std::optional<std::string> echec_ouverture_;

  std::mutex m_join_;
  std::thread fil_;
  std::atomic<std::thread::id> id_fil_{};
};

// What the user's handles share: dropping the last one disconnects.
struct Proprietaire {
  std::shared_ptr<Noyau> noyau;
  ~Proprietaire() { noyau->arreter(); }
};

void Noyau::appeler(const RappelSocketIo& rappel, const Charge& charge) {
  if (!rappel || rappels_coupes_ || proprietaire.expired()) return;
  // The handle lent to the callback owns nothing: the last outside handle,
  // dropped meanwhile, must close the client and wait for this callback,
  // not leave the closing to this thread once the callback has returned.
  ClientSocketIo poignee(shared_from_this(), proprietaire);
  try {
    rappel(charge, poignee);
  } catch (...) {
    // A failing handler never takes the receiving thread down.
  }
}

}  // namespace sio

// ---- handles -------------------------------------------------------------

ClientSocketIo::ClientSocketIo(std::shared_ptr<sio::Noyau> n, std::shared_ptr<sio::Proprietaire> p)
    : n_(std::move(n)), p_(std::move(p)) {}
ClientSocketIo::ClientSocketIo(std::shared_ptr<sio::Noyau> n, std::weak_ptr<sio::Proprietaire> w)
    : n_(std::move(n)), w_(std::move(w)) {}
ClientSocketIo::ClientSocketIo(const ClientSocketIo& autre) { prendre(autre); }
ClientSocketIo::ClientSocketIo(ClientSocketIo&& autre) noexcept
    : n_(std::move(autre.n_)), p_(std::move(autre.p_)), w_(std::move(autre.w_)) {
  if (!p_) p_ = w_.lock();
}
ClientSocketIo& ClientSocketIo::operator=(const ClientSocketIo& autre) {
  if (this != &autre) {
    ClientSocketIo copie(autre);
    *this = std::move(copie);
  }
  return *this;
}
ClientSocketIo& ClientSocketIo::operator=(ClientSocketIo&& autre) noexcept {
  if (this != &autre) {
    auto ancien = std::move(p_);  // released last: it may close the client
    n_ = std::move(autre.n_);
    p_ = autre.p_ ? std::move(autre.p_) : autre.w_.lock();
    w_ = std::move(autre.w_);
  }
  return *this;
}
ClientSocketIo::~ClientSocketIo() = default;

void ClientSocketIo::prendre(const ClientSocketIo& autre) {
  n_ = autre.n_;
  p_ = autre.p_ ? autre.p_ : autre.w_.lock();
  w_ = autre.w_;
}

Resultat<void> ClientSocketIo::emettre(std::string_view evenement, const nlohmann::json& donnee,
                                       RappelNonEcrit non_ecrit) {
  return n_->emettre(evenement, donnee, false, 0, nullptr, Retard::abandon, std::move(non_ecrit));
}

Resultat<void> ClientSocketIo::emettre_accuse_ignore(std::string_view evenement, const nlohmann::json& donnee,
                                                     RappelNonEcrit non_ecrit) {
  return n_->emettre(evenement, donnee, true, 0, nullptr, Retard::abandon, std::move(non_ecrit));
}

Resultat<void> ClientSocketIo::emettre_avec_accuse(std::string_view evenement, const nlohmann::json& donnee,
                                                   uint32_t delai_ms, RappelAccuse accuse, Retard retard) {
  if (!accuse) return erreur("rappel d'accusé vide");
  return n_->emettre(evenement, donnee, true, delai_ms, std::move(accuse), retard);
}

Resultat<void> ClientSocketIo::deconnecter() {
  n_->arreter();
  return {};
}

bool ClientSocketIo::connecte() const { return n_->connecte(); }
std::string ClientSocketIo::transport() const { return n_->transport(); }
bool ClientSocketIo::file_envoi_disponible() const { return n_->file_envoi_disponible(); }
FileEnvoi ClientSocketIo::file_envoi() const { return n_->file_envoi(); }
uint64_t ClientSocketIo::accuses_en_attente() const { return n_->accuses_en_attente(); }
uint64_t ClientSocketIo::accuses_en_retard() const { return n_->accuses_en_retard(); }
Battement ClientSocketIo::battement() const { return n_->battement(); }

// ---- builder -------------------------------------------------------------

ConstructeurSocketIo::ConstructeurSocketIo(std::string adresse) : c_(std::make_shared<Config>()) {
  c_->adresse = std::move(adresse);
}
ConstructeurSocketIo& ConstructeurSocketIo::espace(std::string e) {
  c_->espace = e.empty() ? "/" : std::move(e);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::authentification(nlohmann::json objet) {
  c_->auth = std::move(objet);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::sur(std::string evenement, RappelSocketIo rappel) {
  c_->evenements[std::move(evenement)] = std::move(rappel);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::sur_connexion(RappelSocketIo r) {
  c_->connexion = std::move(r);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::sur_fermeture(RappelSocketIo r) {
  c_->fermeture = std::move(r);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::sur_erreur(RappelSocketIo r) {
  c_->erreur = std::move(r);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::ancre_pem(std::string pem) {
  c_->ancre = std::move(pem);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::chemin(std::string chemin) {
  if (chemin.empty() || chemin.front() != '/') chemin.insert(chemin.begin(), '/');
  if (chemin.back() != '/') chemin.push_back('/');
  c_->chemin = std::move(chemin);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::delai_ouverture_ms(uint32_t ms) {
  c_->delai_ouverture_ms = ms == 0 ? 1 : ms;
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::taille_max_entree(uint64_t octets) {
  c_->taille_max_entree = octets == 0 ? 1 : octets;
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::websocket(bool oui) {
  c_->websocket = oui;
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::file_envoi_max(uint64_t paquets, uint64_t octets) {
  c_->file_paquets_max = paquets == 0 ? 1 : paquets;
  c_->file_octets_max = octets == 0 ? 1 : octets;
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::accuses_max(uint64_t attentes) {
  c_->accuses_max = attentes == 0 ? 1 : attentes;
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::horloge(std::shared_ptr<const Horloge> h) {
  if (h) c_->horloge = std::move(h);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::delai_accuse_max_ms(uint32_t ms) {
  c_->delai_accuse_max_ms = ms == 0 ? 1 : ms;
  return *this;
}

Resultat<ClientSocketIo> ConstructeurSocketIo::connecter() {
  auto cfg = std::make_shared<Config>(*c_);
  std::string a = cfg->adresse;
  while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(a.begin());
  while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.pop_back();
  std::string debut = a.substr(0, 8);
  for (char& ch : debut)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (debut != "https://") return erreur("adresse refusée (https attendu) : " + cfg->adresse);
  std::string autorite = a.substr(8, a.find_first_of("/?#", 8) == std::string::npos ? std::string::npos
                                                                                      : a.find_first_of("/?#", 8) - 8);
  if (autorite.empty() || autorite.find('@') != std::string::npos)
    return erreur("adresse refusée : " + cfg->adresse);
  std::string hote = autorite, port = "443";
  if (autorite.front() == '[') {
    auto ferme = autorite.find(']');
    if (ferme == std::string::npos) return erreur("adresse refusée : " + cfg->adresse);
    hote = autorite.substr(1, ferme - 1);
    if (ferme + 1 < autorite.size()) {
      if (autorite[ferme + 1] != ':') return erreur("adresse refusée : " + cfg->adresse);
      port = autorite.substr(ferme + 2);
    }
  } else if (auto dp = autorite.rfind(':'); dp != std::string::npos) {
    hote = autorite.substr(0, dp);
    port = autorite.substr(dp + 1);
  }
  if (hote.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 || std::stoul(port) > 65535)
    return erreur("adresse refusée : " + cfg->adresse);
  cfg->hote = hote;
  cfg->port = port;
  cfg->hote_entete = autorite;
  if (port == "443" && autorite.size() > 4 && autorite.compare(autorite.size() - 4, 4, ":443") == 0)
    cfg->hote_entete = autorite.substr(0, autorite.size() - 4);

  auto noyau = std::make_shared<sio::Noyau>(cfg);
  if (auto r = noyau->preparer_tls(); !r.ok()) return erreur(r.erreur());
  auto proprietaire = std::make_shared<sio::Proprietaire>();
  proprietaire->noyau = noyau;
  noyau->proprietaire = proprietaire;
  if (auto r = noyau->ouvrir(); !r.ok()) return erreur(r.erreur());
  return ClientSocketIo(noyau, proprietaire);
}

}  // namespace kaldo
