/*
 * Gives the program its way to build and drive a client. The builder's setters fill one `Config`;
 * `connecter` copies it, splits the address into host, port and Host header, opens the socket and
 * returns a handle. The handle's calls are forwarded to the `sio::Socket` that its copies share.
 * Ownership rests on a second object, `Proprietaire`, held strongly by the program's handles and
 * weakly by the one a callback receives; copying or moving the latter tries to turn its weak hold
 * into a strong one.
 */
#include "plateforme/socketio/client_socketio.h"

#include "plateforme/socketio/config.h"
#include "plateforme/socketio/socket.h"

// The program's handles and the builder. The client itself is in layers: the
// socket.io layer (socket.h: the namespace, events, acknowledgements and
// hand-backs) over the engine.io session (session_moteur.h: the heartbeat,
// the send queue, the close's drain, what the server has read), which
// carries engine.io packets over one transport (transport.h: WebSocket in
// transport_websocket.h, else long-polling in transport_polling.h).

namespace kaldo {

nlohmann::json Charge::premiere() const {
  // A binary packet gives null even if `valeurs` holds something; the empty check keeps `front()`
  // from being called on nothing.
  if (binaire || valeurs.empty()) return nullptr;
  return valeurs.front();
}

// ---- handles -------------------------------------------------------------

ClientSocketIo::ClientSocketIo(std::shared_ptr<sio::Socket> n, std::shared_ptr<sio::Proprietaire> p)
    : n_(std::move(n)), p_(std::move(p)) {}
ClientSocketIo::ClientSocketIo(std::shared_ptr<sio::Socket> n, std::weak_ptr<sio::Proprietaire> w)
    : n_(std::move(n)), w_(std::move(w)) {}
ClientSocketIo::ClientSocketIo(const ClientSocketIo& autre) { prendre(autre); }
ClientSocketIo::ClientSocketIo(ClientSocketIo&& autre) noexcept
    : n_(std::move(autre.n_)), p_(std::move(autre.p_)), w_(std::move(autre.w_)) {
  // `w_` has been moved by now, so the lock reads this handle's own member and not the emptied
  // source. It gives null when the last owner is already gone.
  if (!p_) p_ = w_.lock();
}
ClientSocketIo& ClientSocketIo::operator=(const ClientSocketIo& autre) {
  if (this != &autre) {
    // The copy takes its hold on the client before anything here is let go, and the move
    // assignment keeps the order of release in one place.
    ClientSocketIo copie(autre);
    *this = std::move(copie);
  }
  return *this;
}
ClientSocketIo& ClientSocketIo::operator=(ClientSocketIo&& autre) noexcept {
  if (this != &autre) {
    auto ancien = std::move(p_);  // released last: it may close the client
    n_ = std::move(autre.n_);
    // `autre.w_` must be locked before the next line empties it. A callback's handle has no `p_`,
    // so its weak hold is what makes the new owner.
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
  // No answer is asked for, hence no delay and no callback to keep.
  return n_->emettre(evenement, donnee, false, 0, nullptr, Retard::abandon, std::move(non_ecrit));
}

Resultat<void> ClientSocketIo::emettre_accuse_ignore(std::string_view evenement, const nlohmann::json& donnee,
                                                     RappelNonEcrit non_ecrit) {
  return n_->emettre(evenement, donnee, true, 0, nullptr, Retard::abandon, std::move(non_ecrit));
}

Resultat<void> ClientSocketIo::emettre_avec_accuse(std::string_view evenement, const nlohmann::json& donnee,
                                                   uint32_t delai_ms, RappelAccuse accuse, Retard retard) {
  // Refused here because a null callback sent down along with `true` is how
  // `emettre_accuse_ignore` asks for an answer that nobody waits for.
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
  // A second handler given for the same event replaces the first.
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
  // The leading slash goes in first, so that `back()` below never meets an empty string: "" ends
  // as "/", "moteur" as "/moteur/".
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
  // A null clock is ignored and the one already set stays, so `Config` keeps a usable clock.
  if (h) c_->horloge = std::move(h);
  return *this;
}
ConstructeurSocketIo& ConstructeurSocketIo::delai_accuse_max_ms(uint32_t ms) {
  c_->delai_accuse_max_ms = ms == 0 ? 1 : ms;
  return *this;
}

Resultat<ClientSocketIo> ConstructeurSocketIo::connecter() {
  // From here on the client reads its own copy: the builder may be changed or used again without
  // touching a client already made.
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
    // For "[::1]:8443", `ferme` is 4: the host is "::1" and the port starts at index 6. With
    // nothing after the bracket the port stays 443.
    hote = autorite.substr(1, ferme - 1);
    if (ferme + 1 < autorite.size()) {
      if (autorite[ferme + 1] != ':') return erreur("adresse refusée : " + cfg->adresse);
      port = autorite.substr(ferme + 2);
    }
  } else if (auto dp = autorite.rfind(':'); dp != std::string::npos) {
    hote = autorite.substr(0, dp);
    port = autorite.substr(dp + 1);
  }
  // The order counts: `stoul` runs only on one to five digits, so it can neither throw nor
  // overflow. "host:" fails on the empty port, "host:65536" on the range.
  if (hote.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 || std::stoul(port) > 65535)
    return erreur("adresse refusée : " + cfg->adresse);
  cfg->hote = hote;
  cfg->port = port;
  cfg->hote_entete = autorite;
  // The default port is left out of the Host header: "a.example:443" becomes "a.example", while
  // "a.example:8443" stays whole. Brackets are kept, unlike in `hote`.
  if (port == "443" && autorite.size() > 4 && autorite.compare(autorite.size() - 4, 4, ":443") == 0)
    cfg->hote_entete = autorite.substr(0, autorite.size() - 4);

  auto noyau = std::make_shared<sio::Socket>(cfg);
  if (auto r = noyau->preparer_tls(); !r.ok()) return erreur(r.erreur());
  auto proprietaire = std::make_shared<sio::Proprietaire>();
  proprietaire->noyau = noyau;
  // Linked before `ouvrir`, since callbacks run on the receiving thread and may need the owner
  // before this function has returned.
  noyau->proprietaire = proprietaire;
  if (auto r = noyau->ouvrir(); !r.ok()) return erreur(r.erreur());
  return ClientSocketIo(noyau, proprietaire);
}

}  // namespace kaldo
