#include "plateforme/socketio/socket.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <vector>

#include "plateforme/socketio/paquets.h"

namespace kaldo::sio {

namespace asio = boost::asio;

Socket::Socket(std::shared_ptr<const Config> c)
    : cfg_(std::move(c)), session_(cfg_, *this), minuteur_accuses_(session_.ioc()) {}

Resultat<void> Socket::emettre(std::string_view nom, const nlohmann::json& donnee, bool accuse, uint32_t delai_ms,
                               RappelAccuse rappel, Retard retard, RappelNonEcrit non_ecrit) {
  nlohmann::json tableau = nlohmann::json::array({nom, donnee});
  RappelAccuse evince;  // destroyed once the lock is released
  bool armer = false;
  {
    // Held over the hand-over to the session: emissions reach it in the
    // order of their numbers.
    std::lock_guard<std::mutex> g(m_);
    if (session_.fermee()) return erreur("socket fermée");
    if (!connecte_) return erreur("socket non connectée");
    std::optional<uint64_t> id;
    if (accuse) id = prochain_id_;
    auto numero = session_.mettre_en_file("4" + paquet_ecrire(TypePaquet::Evenement, id, &tableau));
    if (!numero.ok()) return erreur(numero.erreur());
    if (accuse) ++prochain_id_;
    if (rappel) {
      if (accuses_.size() >= cfg_->accuses_max) evince = accuse_retirer(accuses_.begin());
      auto echeance = Stable::now() + std::chrono::milliseconds(std::min(delai_ms, cfg_->delai_accuse_max_ms));
      accuses_.emplace(*id, Attente{std::move(rappel), echeance, retard == Retard::garde});
      echeances_.emplace(echeance, *id);
      armer = !armement_prevu_;
      armement_prevu_ = true;
    }
    if (non_ecrit) non_ecrits_.emplace_back(*numero, std::move(non_ecrit));
    if (accuse && !non_ecrits_.empty()) numeros_.emplace_back(*id, *numero);
  }
  // One look at the deadlines for a whole burst of waits.
  if (armer) asio::post(session_.ioc(), [this] { accuses_armer(); });
  return {};
}

bool Socket::connecte() const {
  std::lock_guard<std::mutex> g(m_);
  return connecte_;
}
uint64_t Socket::accuses_en_attente() const {
  std::lock_guard<std::mutex> g(m_);
  return accuses_.size();
}
uint64_t Socket::accuses_en_retard() const {
  std::lock_guard<std::mutex> g(m_);
  return en_retard_;
}

// ---- acknowledgement waits -------------------------------------------------

// Takes a wait out of both orders; its callback is returned, to be dropped
// once the lock is released.
RappelAccuse Socket::accuse_retirer(std::map<uint64_t, Attente>::iterator it) {
  if (it->second.en_retard) --en_retard_;
  else echeances_.erase({it->second.echeance, it->first});
  RappelAccuse r = std::move(it->second.rappel);
  accuses_.erase(it);
  return r;
}

// One timer for every wait, set for the earliest deadline (receiving thread).
void Socket::accuses_armer() {
  Stable::time_point prochaine;
  {
    std::lock_guard<std::mutex> g(m_);
    armement_prevu_ = false;
    if (echeances_.empty()) return;
    prochaine = echeances_.begin()->first;
  }
  if (fini_ || (accuses_arme_ && *accuses_arme_ <= prochaine)) return;
  accuses_arme_ = prochaine;
  minuteur_accuses_.expires_at(prochaine);
  minuteur_accuses_.async_wait([this](boost::system::error_code ec) {
    if (ec || fini_) return;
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

// ---- emissions handed back -------------------------------------------------
// Emissions reach the server in the order they were made (only the
// protocol's own packets go ahead of them), and the server reads them in that
// order: once it is known to have read message n, the callbacks of the
// emissions up to n are dropped, the others' are still held.

void Socket::lus(uint64_t n) {
  std::deque<std::pair<uint64_t, RappelNonEcrit>> finis;  // destroyed once the lock is released
  std::lock_guard<std::mutex> g(m_);
  while (!non_ecrits_.empty() && non_ecrits_.front().first <= n) {
    finis.push_back(std::move(non_ecrits_.front()));
    non_ecrits_.pop_front();
  }
  while (!numeros_.empty() && numeros_.front().second <= n) numeros_.pop_front();
  // No emission left to hand back: what an answer says is no longer needed.
  if (non_ecrits_.empty()) numeros_.clear();
}

// Once nothing more can be written: every emission not known to have been
// read by the server goes back to its caller, in order.
void Socket::apres() {
  std::deque<std::pair<uint64_t, RappelNonEcrit>> rendus;
  {
    std::lock_guard<std::mutex> g(m_);
    rendus.swap(non_ecrits_);
    numeros_.clear();
  }
  for (auto& [n, rappel] : rendus) {
    try {
      rappel();
    } catch (...) {
    }
  }
}

// ---- callbacks ---------------------------------------------------------------

void Socket::appeler(const RappelSocketIo& rappel, const Charge& charge) {
  if (!rappel || rappels_coupes_ || proprietaire.expired()) return;
  // The handle lent to the callback owns nothing: the last outside handle,
  // dropped meanwhile, must close the client and wait for this callback, not
  // leave the closing to this thread once the callback has returned.
  ClientSocketIo poignee(shared_from_this(), proprietaire);
  try {
    rappel(charge, poignee);
  } catch (...) {
    // A failing handler never takes the receiving thread down.
  }
}

void Socket::appeler_accuse(const RappelAccuse& rappel, const Charge& charge) {
  if (!rappel || rappels_coupes_ || proprietaire.expired()) return;
  try {
    rappel(charge);
  } catch (...) {
  }
}

namespace {
Charge texte_charge(std::string texte) {
  Charge c;
  c.valeurs.emplace_back(std::move(texte));
  return c;
}
}  // namespace

// ---- the session's side --------------------------------------------------------

void Socket::ouverte() {
  const nlohmann::json* auth = cfg_->auth.is_null() ? nullptr : &cfg_->auth;
  session_.envoyer_connexion("4" + paquet_ecrire(TypePaquet::Connexion, std::nullopt, auth, cfg_->espace));
}

void Socket::binaire() {
  if (pieces_a_ignorer_ > 0) --pieces_a_ignorer_;
}

void Socket::message(std::string_view texte) {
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
        if (!connecte_ && !fini_) {
          connecte_ = true;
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
      session_.fin(Fin::Fermeture, "déconnectée par le serveur");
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
      // The answer to an emission: the server read it, and every message
      // before it. Its wait, if it still has one, gets it.
      RappelAccuse rappel;
      uint64_t numero = 0;
      {
        std::lock_guard<std::mutex> g(m_);
        auto n = std::lower_bound(numeros_.begin(), numeros_.end(), std::make_pair(*p.id, uint64_t{0}));
        if (n != numeros_.end() && n->first == *p.id) numero = n->second;
        if (auto it = accuses_.find(*p.id); it != accuses_.end()) {
          bool a_temps = it->second.garder || Stable::now() <= it->second.echeance;
          auto r = accuse_retirer(it);
          if (a_temps) rappel = std::move(r);
        }
      }
      if (numero) session_.repondu(numero);
      if (!rappel) return;  // unknown, expired or pushed out: nothing to call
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
        if (connecte_ || fini_) return;  // only an answer to our CONNECT counts
      }
      std::string message;
      if (p.donnees.is_object() && p.donnees.contains("message") && p.donnees["message"].is_string())
        message = p.donnees["message"].get<std::string>();
      else if (p.donnees.is_string())
        message = p.donnees.get<std::string>();
      else
        message = json_ecrire(p.donnees);
      session_.fin(Fin::Erreur, message);
      return;
    }
  }
}

std::string Socket::fin(Fin genre, const std::string& texte, bool signaler) {
  fini_ = true;
  if (genre == Fin::Locale) rappels_coupes_ = true;
  std::map<uint64_t, Attente> abandonnes;
  {
    std::lock_guard<std::mutex> g(m_);
    connecte_ = false;
    abandonnes.swap(accuses_);
    echeances_.clear();
    en_retard_ = 0;
  }
  abandonnes.clear();  // pending acknowledgements are dropped, never called
  minuteur_accuses_.cancel();
  if (signaler) appeler(genre == Fin::Fermeture ? cfg_->fermeture : cfg_->erreur, texte_charge(texte));
  rappels_coupes_ = true;
  return "4" + paquet_ecrire(TypePaquet::Deconnexion, std::nullopt, nullptr, cfg_->espace);
}

}  // namespace kaldo::sio
