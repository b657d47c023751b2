#include "bureau/boucle.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "bureau/lien.h"
#include "bureau/rapports.h"
#include "bureau/recus.h"
#include "plateforme/diagnostic.h"
#include "plateforme/socketio/client_socketio.h"
#include "plateforme/unicode.h"
#include "whatsapp/moteur.h"

namespace kaldo {

std::pair<EtatWa, std::optional<std::string>> etat_moteur_lire(MoteurWa& moteur) {
  std::lock_guard v(moteur.donnees_verrou);
  return {moteur.donnees.etat_effectif(), moteur.donnees.wa_raison()};
}

nlohmann::json etat_appareil_construire(EtatWa etat, const std::optional<std::string>& raison) {
  return {{"hasSms", false},
          {"whatsappPackage", "wa-web"},
          {"whatsappReady", etat == EtatWa::pret},
          {"permissions", nlohmann::json::object()},
          {"etat", std::string(etat_wa_nom(etat))},
          {"raison", raison ? nlohmann::json(*raison) : nlohmann::json(nullptr)},
          {"capacites", {"wa.sync.v1", "wa.media.v1"}}};
}

nlohmann::json authentification_construire(const std::string& jeton, const std::string& version) {
  return {{"token", jeton}, {"protocol", 3}, {"appVersion", version}, {"kind", "bureau"}};
}

Perte refus_detecter(const std::optional<std::string>& texte, bool fermee) {
  if (texte) {
    std::string bas = texte_minuscules(*texte);
    if (bas.find("invalid token") != std::string::npos || bas.find("kind incoh") != std::string::npos)
      return Perte::refusee;
  }
  return fermee ? Perte::fermee : Perte::autre;
}

uint64_t attente_calculer(uint32_t n, uint64_t aleatoire) {
  uint64_t base = std::min<uint64_t>(1000ull << std::min<uint32_t>(n, 6), 60'000);
  return base + aleatoire % (base / 4 + 1);
}

uint32_t compteur_apres_perte(uint32_t n, Perte perte, uint64_t duree_ms) {
  if (perte == Perte::fermee) return duree_ms < 10'000 ? n : 0;
  return duree_ms > 60'000 ? 0 : n;
}

namespace {

// What one connection attempt shares with the client's handlers.
struct Tentative {
  std::atomic<bool> echec_signale{false};
  std::atomic<bool> fermee{false};
  std::atomic<bool> connexion_ouverte{false};
  std::mutex erreur_verrou;
  std::optional<std::string> derniere_erreur;

  std::optional<std::string> erreur() {
    std::lock_guard v(erreur_verrou);
    return derniere_erreur;
  }
};

ConstructeurSocketIo client_preparer(const std::shared_ptr<LienBureau>& lien, const Identite& identite,
                                     const std::string& version, const std::shared_ptr<Tentative>& t,
                                     const CrochetsBureau& crochets) {
  ConstructeurSocketIo b(identite.u);
  b.espace("/").authentification(authentification_construire(identite.token, version));
  b.sur_connexion([t](const Charge&, ClientSocketIo&) { t->connexion_ouverte = true; });
  b.sur_fermeture([t, pause = crochets.fermeture_pause](const Charge&, ClientSocketIo&) {
    if (pause) pause();
    t->fermee = true;
    t->echec_signale = true;
  });
  b.sur_erreur([t](const Charge& charge, ClientSocketIo&) {
    nlohmann::json v = payload_valeur(charge);
    std::string texte = v.is_string() ? v.get<std::string>()
                                      : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
      std::lock_guard g(t->erreur_verrou);
      t->derniere_erreur = std::move(texte);
    }
    t->echec_signale = true;
  });
  using Gestion = void (*)(LienBureau&, const Charge&, ClientSocketIo&);
  const std::pair<const char*, Gestion> evenements[] = {{"message.send", bureau_ordre_recevoir},
                                                        {"wa.sync.request", bureau_sync_demander},
                                                        {"wa.media.request", bureau_media_demander},
                                                        {"sync.request", bureau_statuts_repondre}};
  for (auto [nom, gestion] : evenements)
    b.sur(nom, [lien, gestion](const Charge& c, ClientSocketIo& s) { gestion(*lien, c, s); });
  if (!crochets.ancre_pem.empty()) b.ancre_pem(crochets.ancre_pem);
  if (crochets.delai_accuse_ms) b.delai_accuse_max_ms(*crochets.delai_accuse_ms);
  return b;
}

bool pret(const std::shared_ptr<MoteurWa>& moteur) {
  return moteur && etat_moteur_lire(*moteur).first == EtatWa::pret;
}

// The waits of the loop: the link's hook (tests move a fake clock with it),
// else the real sleep.
struct Attentes {
  std::function<void(std::chrono::milliseconds)> crochet;

  void dormir(std::chrono::milliseconds d) const {
    if (crochet) crochet(d);
    else std::this_thread::sleep_for(d);
  }
  // A connected turn's rest: over as soon as an emission is queued after
  // `vu`, or the link stops.
  void reposer(LienBureau& lien, uint64_t vu, std::chrono::milliseconds d) const {
    if (!crochet) {
      (void)emission_attendre(lien, vu, d);
      return;
    }
    // The hook's time in short steps, looking for the wake-up between them.
    constexpr std::chrono::milliseconds pas{10};
    for (std::chrono::milliseconds fait{0}; fait < d; fait += pas) {
      if (emission_ajouts(lien) != vu || lien.arret.load() || lien.coupure.load() != Coupure::aucune) return;
      crochet(std::min(pas, d - fait));
    }
  }
};

// The connected turns; returns when the connection is to be taken as lost.
void tours(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client, Tentative& t,
           Application& app, const Attentes& attentes) {
  for (;;) {
    // Emissions queued from here on end the rest of this turn.
    const uint64_t vu = emission_ajouts(*lien);
    // 1.
    if (t.echec_signale.load() || lien->arret.load()) return;
    // The queue could not keep what the gateway is owed: the connection gives
    // way, and the gateway sends again the orders it has no outcome for.
    // Or the registry is full of outcomes whose acknowledgements are no
    // longer awaited on this connection (none queued, none awaited within
    // its bound): the next one sends them again.
    switch (lien->coupure.exchange(Coupure::aucune)) {
      case Coupure::aucune: break;
      case Coupure::rapports_dus:
        diagnostic("Bureau : trop de rapports dus en attente d'émission, connexion coupée");
        return;
      case Coupure::registre_bloque:
        diagnostic("Bureau : registre plein d'issues non acquittées, connexion coupée pour les renvoyer");
        return;
    }
    // 2.
    auto pas = emission_pas(lien, client);
    if (pas.echec) return;
    if (pas.emise) continue;
    {
      auto moteur = lien->moteur.lock();
      // 3.
      if (moteur) {
        medias_entretenir(app, *lien);
        if (pret(moteur)) media_lancer(app, *lien);
      }
      // 4.
      if (lien->sync_demandee.exchange(false) && pret(moteur)) synchronisation_lancer(app);
    }
    // 5.
    bool active;
    {
      std::lock_guard v(lien->boite_verrou);
      active = lien->boite.active;
    }
    if (active) {
      auto r = sync_lot_pas(lien, client);
      if (!r.ok()) {
        diagnostic("Bureau : wa.lot non émis (" + r.erreur() + ")");
        return;
      }
      if (*r) continue;
    }
    // 6. An emission waiting for a content on its way leaves as soon as it
    // lands, within the same rest.
    if (pas.attendue) (void)fichier_differe_attendre(*pas.attendue, std::chrono::milliseconds(TOUR_REPOS_MS));
    else attentes.reposer(*lien, vu, std::chrono::milliseconds(TOUR_REPOS_MS));
  }
}

void boite_couper(LienBureau& lien) {
  std::lock_guard v(lien.boite_verrou);
  lien.boite.active = false;
  lien.boite.lot_en_vol.reset();
  sync_reinitialiser(lien.boite);
}

// Declared first in the thread's body, so destroyed last: the connection is
// closed by the time the link says its thread has ended.
class FinDuFil {
 public:
  explicit FinDuFil(LienBureau& lien) : lien_(lien) {}
  ~FinDuFil() {
    std::lock_guard l(lien_.fil_verrou);
    lien_.fil_termine = true;
    lien_.fil_fin.notify_all();
  }
  FinDuFil(const FinDuFil&) = delete;
  FinDuFil& operator=(const FinDuFil&) = delete;

 private:
  LienBureau& lien_;
};

}  // namespace

void bureau_boucler(std::shared_ptr<LienBureau> lien, Identite identite, std::string version,
                    std::shared_ptr<Application> app) {
  const FinDuFil fin(*lien);
  if (lien->arret.load()) return;
  auto crochets = crochets_bureau(*app);
  const Attentes attentes{crochets->dormir};
  auto dormir = [&attentes](std::chrono::milliseconds d) { attentes.dormir(d); };
  std::shared_ptr<Aleatoire> aleatoire;
  if (auto moteur = lien->moteur.lock()) aleatoire = moteur->aleatoire;
  if (!aleatoire) aleatoire = aleatoire_systeme();
  const Horloge& horloge = *lien->horloge;

  uint32_t n = 0;
  for (;;) {
    // 1, 2.
    auto t = std::make_shared<Tentative>();
    auto constructeur = client_preparer(lien, identite, version, t, *crochets);
    // 3.
    std::optional<std::string> echec;
    std::optional<ClientSocketIo> client;
    if (auto r = constructeur.connecter(); !r.ok()) {
      echec = "connexion impossible : " + r.erreur();
    } else {
      client.emplace(std::move(*r));
      // 4.
      uint64_t debut = horloge.monotone_ms();
      while (!t->connexion_ouverte.load()) {
        // A connection opened and closed at once counts as opened: the
        // loss that follows is classified as such.
        if (t->echec_signale.load() && !t->connexion_ouverte.load()) {
          (void)client->deconnecter();
          echec = t->erreur().value_or("fermée à l'ouverture");
          break;
        }
        if (horloge.monotone_ms() - debut > ATTENTE_CONNEXION_MS) {
          (void)client->deconnecter();
          echec = "délai de connexion dépassé";
          break;
        }
        if (lien->arret.load()) {
          (void)client->deconnecter();
          return;
        }
        dormir(std::chrono::milliseconds(SONDAGE_CONNEXION_MS));
      }
    }

    Perte perte;
    if (echec) {
      // 5. The gateway's text is quoted; the classification reads it whole.
      diagnostic("Bureau : " + citation(*echec));
      perte = refus_detecter(echec, false);
      client.reset();
    } else {
      // 6.
      diagnostic("Bureau : connecté à la passerelle");
      uint64_t connexion = horloge.monotone_ms();
      lien->connectee = true;
      // What overflowed before this connection is sent again by it.
      lien->coupure = Coupure::aucune;
      boite_couper(*lien);
      {
        std::lock_guard v(lien->medias->verrou);
        lien->medias->etat.attente.clear();
      }
      bool emis = connexion_emettre(lien, *client);
      // 7.
      if (emis) tours(lien, *client, *t, *app, attentes);
      // 8.
      boite_couper(*lien);
      lien->connectee = false;
      (void)client->deconnecter();
      // Read once the socket is closed: a close the server began before ours
      // (the socket refused an emission for it) has had its handler run by
      // now, where before the disconnect it may still be on its way; ours
      // runs no handler.
      bool fermee = t->fermee.load();
      auto texte = t->erreur();
      if (texte) diagnostic("Bureau : connexion perdue (" + citation(*texte) + ")");
      perte = refus_detecter(texte, fermee);
      // 9.
      if (perte == Perte::fermee && !lien->arret.load())
        diagnostic("Bureau : socket fermée par le serveur, vérification de l'appareil");
      if (perte != Perte::refusee) n = compteur_apres_perte(n, perte, horloge.monotone_ms() - connexion);
      client.reset();
    }
    // 10.
    if (perte == Perte::refusee) {
      if (!lien->arret.load()) {
        diagnostic(
            "Bureau : appareil refusé par la passerelle (jeton inconnu ou type incohérent), poste détaché");
        bureau_detacher_si_courant(*app, lien);
      }
      return;
    }
    // 11.
    uint64_t attente = attente_calculer(n, aleatoire->entre(0, std::numeric_limits<uint64_t>::max()));
    lien->derniere_attente_ms = attente;
    if (n < std::numeric_limits<uint32_t>::max()) ++n;
    for (uint64_t dormi = 0; dormi < attente && !lien->arret.load();) {
      uint64_t pas = std::min(PAS_ATTENTE_MS, attente - dormi);
      dormir(std::chrono::milliseconds(pas));
      dormi += pas;
    }
    if (lien->arret.load()) return;
  }
}

}  // namespace kaldo
