#include "plateforme/socketio/transport_polling.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <system_error>

#include "plateforme/fil.h"
#include "plateforme/socketio/session_moteur.h"

namespace kaldo::sio {

namespace asio = boost::asio;
using Stable = std::chrono::steady_clock;

// POSTs: the bytes the first one may carry, the least any carries (one
// packet bigger than that still goes, alone), and the longest one may last
// while it keeps moving.
inline constexpr uint64_t POST_OCTETS_DEPART = 16 * 1024;
inline constexpr uint64_t POST_OCTETS_MIN = 4 * 1024;
inline constexpr uint32_t POST_DUREE_MAX_MS = 600'000;

std::string TransportPolling::url() const {
  return "https://" + s_.cfg().hote_entete + s_.cfg().chemin + "?EIO=4&transport=polling";
}

std::string TransportPolling::prefixe_echec() const {
  return s_.erreur_ws().empty() ? "long-polling : " : "WebSocket : " + s_.erreur_ws() + " ; long-polling : ";
}

void TransportPolling::ouvrir() {
  OptionsHttp o;
  o.delai_total_ms = s_.cfg().delai_ouverture_ms;
  o.suivre_redirections = false;
  o.ancre_pem = s_.cfg().ancre;
  auto client = ClientHttp::creer(o);
  if (!client.ok()) return s_.fin(Fin::Erreur, prefixe_echec() + client.erreur());
  try {
    fil_get_ = std::thread([this, client = *client] {
      fil_nommer("socketio-get");
      lecture(client);
    });
  } catch (const std::system_error& e) {
    s_.fin(Fin::Erreur, prefixe_echec() + "fil non lancé (" + e.what() + ")");
  }
}

void TransportPolling::ouverture_invalide(const std::string& texte) { s_.fin(Fin::Erreur, "long-polling : " + texte); }

// Thread "socketio-get": the handshake, then one long GET after another, all
// over one connection while the server keeps it.
void TransportPolling::lecture(ClientHttp client) {
  SessionHttp session;
  const auto& cfg = s_.cfg();
  auto rq = RequeteHttp::get(url() + "&t=" + std::to_string(Stable::now().time_since_epoch().count()));
  rq.taille_max = cfg.taille_max_entree;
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
    asio::post(s_.ioc(), [this, texte = prefixe_echec() + echec] { s_.fin(Fin::Erreur, texte); });
    return;
  }
  asio::post(s_.ioc(), [this, paquets = std::move(paquets)] { livrer(paquets); });

  // A GET waits for the server's next packet, a ping's interval at most, then
  // brings it as fast as the link does: like a POST, it is given up by the
  // heartbeat, its own bound of progress (twice the heartbeat's) only ending
  // what the heartbeat cannot see.
  const uint32_t silence = 2 * (o.intervalle_ping_ms + o.delai_ping_ms);
  OptionsHttp opt = client.options();
  opt.delai_total_ms = std::max<uint32_t>(POST_DUREE_MAX_MS, silence + 5000);
  auto longue = ClientHttp::creer(opt);
  if (!longue.ok()) return;
  std::string adresse = url() + "&sid=" + o.sid;
  while (!annulation_get_->load()) {
    auto q = RequeteHttp::get(adresse);
    q.taille_max = cfg.taille_max_entree;
    q.annulation = annulation_get_;
    q.inactivite_max_ms = silence;
    auto rep = session.executer(*longue, q);
    if (annulation_get_->load()) return;
    if (!rep.ok()) {
      asio::post(s_.ioc(), [this, t = "long-polling : " + rep.erreur()] { s_.fin(Fin::Erreur, t); });
      return;
    }
    if (rep->statut != 200) {
      asio::post(s_.ioc(), [this, t = "session refusée par le serveur (HTTP " + std::to_string(rep->statut) + ")"] {
        s_.fin(Fin::Fermeture, t);
      });
      return;
    }
    asio::post(s_.ioc(), [this, p = charge_polling_lire(rep->corps)] { livrer(p); });
  }
}

void TransportPolling::livrer(const std::vector<PaquetMoteur>& paquets) {
  for (const auto& p : paquets) {
    if (s_.termine()) return;
    if (p.binaire) s_.paquet_binaire();
    else s_.paquet_texte(p.donnees);
  }
}

void TransportPolling::ouverte(const Ouverture& o) {
  OptionsHttp opt;
  // A POST is bounded by its progress (`ecriture`); this only ends one that
  // trickles for ever.
  opt.delai_total_ms = std::max<uint32_t>(s_.cfg().delai_ouverture_ms, POST_DUREE_MAX_MS);
  opt.suivre_redirections = false;
  opt.ancre_pem = s_.cfg().ancre;
  auto client = ClientHttp::creer(opt);
  if (!client.ok()) return s_.fin(Fin::Erreur, "long-polling : " + client.erreur());
  std::string adresse = url() + "&sid=" + o.sid;
  uint64_t max = o.charge_max;
  auto silence = static_cast<uint32_t>(std::min<uint64_t>(2 * (uint64_t{o.intervalle_ping_ms} + o.delai_ping_ms), UINT32_MAX));
  try {
    fil_post_ = std::thread([this, client = *client, adresse, max, silence] {
      fil_nommer("socketio-post");
      ecriture(client, adresse, max, silence);
      {
        std::lock_guard<std::mutex> g(m_);
        termine_ = true;
      }
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    s_.fin(Fin::Erreur, std::string("long-polling : fil non lancé (") + e.what() + ")");
  }
}

void TransportPolling::envoyer(std::string paquet, bool en_tete) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (fin_) return;
    if (en_tete) file_.push_front(std::move(paquet));
    else file_.push_back(std::move(paquet));
  }
  cv_.notify_one();
}

// Thread "socketio-post": queued packets, one POST at a time. A POST fails
// only once nothing of it has moved for twice the heartbeat's bound
// (`silence_ms`; the heartbeat decides first), so a slow link is kept as long
// as it carries and a stall that the server outlives costs nothing; and each
// carries what the link took, lately, a quarter of the opening's bound to
// carry (engine.io lets the packets of a backlog go over several POSTs), so
// that every POST gets its answer soon and the pong behind it goes soon. The
// emissions of a POST answered are known to have reached the server.
void TransportPolling::ecriture(const ClientHttp& client, const std::string& adresse, uint64_t max,
                                uint32_t silence_ms) {
  SessionHttp session;  // one connection for every POST, while the server keeps it
  uint64_t postees = 0;  // emissions in the POSTs answered
  uint64_t borne = std::min<uint64_t>(max, POST_OCTETS_DEPART);
  const uint32_t ouverture_ms = s_.cfg().delai_ouverture_ms;
  for (;;) {
    std::string corps;
    uint64_t pris = 1, emissions = 0;
    bool pong;
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return !file_.empty() || fin_; });
      if (file_.empty()) return;
      if (annulation_post_->load()) return;
      // Packets joined by the record separator, within maxPayload.
      corps = std::move(file_.front());
      file_.pop_front();
      pong = est_pong(corps);
      emissions = est_emission(corps);
      // The engine.io close goes alone, after what precedes it has been read.
      while (!file_.empty() && corps != "1" && file_.front() != "1" &&
             corps.size() + 1 + file_.front().size() <= borne) {
        pong = pong || est_pong(file_.front());
        emissions += est_emission(file_.front());
        corps.push_back('\x1e');
        corps += file_.front();
        file_.pop_front();
        ++pris;
      }
    }
    // Taken out of the queue: what they weigh now is this one body.
    s_.file_sortie(pris, corps.size() + 1 - pris, pong);
    auto rq = RequeteHttp::envoi("POST", adresse, std::move(corps), "text/plain;charset=UTF-8");
    rq.annulation = annulation_post_;
    rq.taille_max = 64 * 1024;
    rq.inactivite_max_ms = silence_ms;
    const uint64_t octets = rq.corps.size();
    const auto debut = Stable::now();
    // Its answer carries no packet: no sign of life for the heartbeat, which
    // hears the server through the GETs only.
    auto r = session.executer(client, rq);
    if (annulation_post_->load()) return;
    // Only a body that filled half its bound says what the link carries, and
    // the bound at most doubles from one to the next: a small body (a pong, a
    // lone report), or one that a line's buffers took in a burst after a
    // pause, is answered at once however slow the line, and a rate raised by
    // it let the next POST take more than the server gives a body (30 s, at
    // 16 kbit/s: answered "408").
    auto ms = std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(Stable::now() - debut).count());
    if (octets * 2 >= borne) {
      const uint64_t debit = octets * 1000 / ms;  // bytes a second
      borne = std::clamp<uint64_t>(std::min(debit * ouverture_ms / 4000, 2 * borne), POST_OCTETS_MIN,
                                   std::max<uint64_t>(max, POST_OCTETS_MIN));
    }
    if (!r.ok() || r->statut != 200) {
      std::string t = r.ok() ? "envoi refusé (HTTP " + std::to_string(r->statut) + ")" : r.erreur();
      asio::post(s_.ioc(), [this, t = "long-polling : " + t] { s_.fin(Fin::Erreur, t); });
      return;
    }
    postees += emissions;
    s_.dessus().recues(postees);
    {
      std::lock_guard<std::mutex> g(m_);
      ++repondus_;
    }
    cv_.notify_all();
  }
}

// A close we decided lets DISCONNECT and the engine.io close go out, after
// what waits, before the pending GET is dropped.
void TransportPolling::fermer(std::deque<std::string> derniers, bool poli) {
  if (!poli) annulation_get_->store(true);
  {
    std::lock_guard<std::mutex> g(m_);
    if (poli) {
      for (auto& p : derniers) file_.push_back(std::move(p));
      file_.push_back("1");
    } else {
      annulation_post_->store(true);
    }
    fin_ = true;
  }
  cv_.notify_all();
  s_.arreter_boucle();
}

void TransportPolling::apres_boucle() {
  {
    std::lock_guard<std::mutex> g(m_);
    fin_ = true;
  }
  cv_.notify_all();
  if (fil_post_.joinable()) {
    // The last POSTs go out while they move: given up once none has been
    // answered for the heartbeat's bound, on the client's clock (a frozen
    // server must not hold a disconnect for ever).
    const auto pas = s_.pas_battement();
    const auto borne = static_cast<uint64_t>(s_.silence_max().count());
    uint64_t progres = s_.fin_ms();
    std::unique_lock<std::mutex> g(m_);
    uint64_t vus = repondus_;
    while (!termine_) {
      cv_.wait_for(g, pas, [this] { return termine_; });
      if (termine_) break;
      g.unlock();
      const uint64_t maintenant = s_.cfg().horloge->monotone_ms();
      s_.controle();
      g.lock();
      if (repondus_ != vus) {
        vus = repondus_;
        progres = maintenant;
      }
      if (maintenant - std::min(maintenant, progres) >= borne) {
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
}

}  // namespace kaldo::sio
