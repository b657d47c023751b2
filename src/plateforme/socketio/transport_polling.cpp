#include "plateforme/socketio/transport_polling.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <chrono>
#include <system_error>

#include "plateforme/fil.h"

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
  return "https://" + c_.cfg.hote_entete + c_.cfg.chemin + "?EIO=4&transport=polling";
}

template <class F>
void TransportPolling::signaler(F f) {
  asio::post(c_.ioc, [this, f = std::move(f)]() mutable {
    if (!fini_) f();
  });
}

void TransportPolling::finir(Issue issue, const std::string& texte) {
  if (fini_) return;
  abandonner();
  c_.ecoute.fini(issue, texte);
}

void TransportPolling::ouvrir() {
  OptionsHttp o;
  o.delai_total_ms = c_.cfg.delai_ouverture_ms;
  o.suivre_redirections = false;
  o.ancre_pem = c_.cfg.ancre;
  auto client = ClientHttp::creer(o);
  if (!client.ok()) return finir(Issue::Echec, "long-polling : " + client.erreur());
  try {
    fil_get_ = std::thread([this, client = *client] {
      fil_nommer("socketio-get");
      lecture(client);
    });
  } catch (const std::system_error& e) {
    finir(Issue::Echec, std::string("long-polling : fil non lancé (") + e.what() + ")");
  }
}

// Thread "socketio-get": the handshake, then one long GET after another, all
// over one connection while the server keeps it, while the session reads.
void TransportPolling::lecture(ClientHttp client) {
  SessionHttp session;
  const auto& cfg = c_.cfg;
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
  if (!echec.empty()) return signaler([this, echec] { finir(Issue::Echec, "long-polling : " + echec); });
  const auto livrer = [this](std::vector<PaquetMoteur> lus) {
    signaler([this, lus = std::move(lus)]() mutable {
      for (auto& p : lus) {
        if (fini_) return;
        c_.ecoute.lu(std::move(p.donnees), p.binaire);
      }
    });
  };
  livrer(std::move(paquets));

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
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return lecture_ || annulation_get_->load(); });
    }
    if (annulation_get_->load()) return;
    auto q = RequeteHttp::get(adresse);
    q.taille_max = cfg.taille_max_entree;
    q.annulation = annulation_get_;
    q.inactivite_max_ms = silence;
    auto rep = session.executer(*longue, q);
    if (annulation_get_->load()) return;
    if (!rep.ok()) return signaler([this, t = "long-polling : " + rep.erreur()] { finir(Issue::Erreur, t); });
    if (rep->statut != 200) {
      return signaler([this, t = "session refusée par le serveur (HTTP " + std::to_string(rep->statut) + ")"] {
        finir(Issue::Fermeture, t);
      });
    }
    livrer(charge_polling_lire(rep->corps));
  }
}

void TransportPolling::lire(bool oui) {
  {
    std::lock_guard<std::mutex> g(m_);
    lecture_ = oui;
  }
  cv_.notify_all();
}

void TransportPolling::ouverte(const Ouverture& o) {
  OptionsHttp opt;
  // A POST is bounded by its progress (`ecriture`); this only ends one that
  // trickles for ever.
  opt.delai_total_ms = std::max<uint32_t>(c_.cfg.delai_ouverture_ms, POST_DUREE_MAX_MS);
  opt.suivre_redirections = false;
  opt.ancre_pem = c_.cfg.ancre;
  auto client = ClientHttp::creer(opt);
  if (!client.ok()) return finir(Issue::Erreur, "long-polling : " + client.erreur());
  std::string adresse = url() + "&sid=" + o.sid;
  uint64_t max = o.charge_max;
  auto silence = static_cast<uint32_t>(std::min<uint64_t>(2 * (uint64_t{o.intervalle_ping_ms} + o.delai_ping_ms), UINT32_MAX));
  try {
    fil_post_ = std::thread([this, client = *client, adresse, max, silence] {
      fil_nommer("socketio-post");
      ecriture(client, adresse, max, silence);
    });
  } catch (const std::system_error& e) {
    finir(Issue::Erreur, std::string("long-polling : fil non lancé (") + e.what() + ")");
  }
}

void TransportPolling::envoyer(Sortant paquet, bool en_tete) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (envois_ == Envois::Finis || envois_ == Envois::Abandonnes) return;
    if (en_tete) file_.push_front(std::move(paquet));
    else file_.push_back(std::move(paquet));
  }
  cv_.notify_all();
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
  uint64_t borne = std::min<uint64_t>(max, POST_OCTETS_DEPART);
  const uint32_t ouverture_ms = c_.cfg.delai_ouverture_ms;
  for (;;) {
    std::string corps;
    uint64_t pris = 1, dernier = 0;
    bool pong, fermeture;
    {
      std::unique_lock<std::mutex> g(m_);
      cv_.wait(g, [this] { return !file_.empty() || envois_ == Envois::Finis || envois_ == Envois::Abandonnes; });
      if (file_.empty() || envois_ == Envois::Abandonnes) return;
      // Packets joined by the record separator, within maxPayload.
      Sortant premier = std::move(file_.front());
      file_.pop_front();
      corps = std::move(premier.texte);
      dernier = premier.numero;
      pong = !corps.empty() && corps[0] == '3';
      // The engine.io close goes alone, after what precedes it has been read.
      fermeture = corps == "1";
      // So does a pong: the server reads a POST once its whole body is in,
      // and a pong joined to a full body would reach it that much later (on
      // a slow line, the time of one more POST against the 20 s it waits).
      while (!fermeture && !pong && !file_.empty() && file_.front().texte != "1" &&
             corps.size() + 1 + file_.front().texte.size() <= borne) {
        const Sortant& p = file_.front();
        pong = pong || (!p.texte.empty() && p.texte[0] == '3');
        dernier = std::max(dernier, p.numero);
        corps.push_back('\x1e');
        corps += p.texte;
        file_.pop_front();
        ++pris;
      }
    }
    // Taken out of the queue: what they weigh now is this one body. The
    // close is the transport's own, never the session's.
    if (!fermeture) {
      signaler([this, pris, octets = corps.size() + 1 - pris, pong, dernier] {
        c_.ecoute.ecrits(pris, octets, pong, dernier);
      });
    }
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
      return signaler([this, t = "long-polling : " + t] { finir(Issue::Erreur, t); });
    }
    // Answered: the server read every message of this POST.
    if (dernier) signaler([this, dernier] { c_.ecoute.lus_par_le_serveur(dernier); });
    if (fermeture) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (envois_ == Envois::Fermeture) envois_ = Envois::Finis;
      }
      return signaler([this] { finir(Issue::Fermee, ""); });
    }
  }
}

// A close we decided: what waits, then the engine.io close, each in its POST
// while the GETs go on (the server's pings are read and answered); its
// answer ends the transport.
void TransportPolling::fermer() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (envois_ != Envois::Ouverts) return;
    file_.push_back({"1", 0});
    envois_ = Envois::Fermeture;
  }
  cv_.notify_all();
}

void TransportPolling::abandonner() {
  fini_ = true;
  {
    std::lock_guard<std::mutex> g(m_);
    envois_ = Envois::Abandonnes;
    file_.clear();
    annulation_post_->store(true);
    annulation_get_->store(true);
  }
  cv_.notify_all();
}

void TransportPolling::apres_boucle() {
  abandonner();
  if (fil_post_.joinable()) fil_post_.join();
  if (fil_get_.joinable()) fil_get_.join();
}

}  // namespace kaldo::sio
