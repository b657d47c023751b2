// Applying one page event to the engine.
#include <type_traits>

#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {
namespace {

// Counted in characters, not bytes, so an incoming text may take more than 4096 bytes.
constexpr size_t TEXTE_ENTRANT_MAX = 4096;
// This limit and the next are in seconds, while the engine clock counts milliseconds;
// `secondes_depuis` converts before the comparison.
constexpr uint64_t SERVICE_RECENT_S = 120;
constexpr uint64_t ALERTE_LOGOUT_ESPACEMENT_S = 30;

bool en_service(EtatWa e) { return e == EtatWa::connecte || e == EtatWa::pret; }

// What one call gathers under the mutex and does after releasing it.
struct Suites {
  ListeEvenements evenements;
  std::optional<CopieHistorique> historique;
  std::optional<std::pair<std::string, std::vector<nlohmann::json>>> lot;
  std::optional<EvenementMedia> media;
  std::vector<std::string> diagnostics;
};

// One handler for each kind of page event, chosen by `std::visit`. Handlers change the engine data
// directly and leave publishing, disk writes and gateway calls in Suites. An Applicateur keeps
// references to locked data, so it must not outlive the lock. The event is received as non-const
// so that its strings can be moved out.
class Applicateur {
 public:
  Applicateur(MoteurWa& m, DonneesMoteur& d, uint64_t maintenant, Suites& s)
      : m_(m), d_(d), maintenant_(maintenant), s_(s) {}

  void operator()(web::Etat& e) {
    const auto avant = d_.evenement_etat();
    // Noted from the old state, before it is overwritten: a Deconnexion that comes after the state
    // has changed can still tell that the session was serving shortly before.
    if (en_service(d_.etat)) d_.dernier_service = maintenant_;
    d_.etat = e.etat;
    d_.detail = std::move(e.raison);
    if (e.etat == EtatWa::restreint)
      restriction_poser(d_, d_.detail.value_or("restreint"), s_.evenements);
    // During a logout, a page showing the QR code again means the session is gone, which completes
    // the logout.
    if (e.etat == EtatWa::qr && m_.deconnexion_en_cours.load()) d_.fin_deconnexion = true;
    // An engine that is not ready can't carry out the sends it holds, so they are failed now with
    // a reason that tells a restriction from a plain lack of readiness.
    if (!d_.pret())
      envois_echouer(d_, d_.etat_effectif() == EtatWa::restreint ? "restreint" : "pas_pret",
                     s_.evenements);
    auto apres = d_.evenement_etat();
    // The state event goes ahead of the events gathered above, so subscribers learn the new state
    // before the failures it caused. An unchanged state adds no state event.
    if (!(apres == avant)) evenements_inserer_tete(s_.evenements, std::move(apres));
  }

  // Raises the logout alert only if the session was in service now or less than 120 s ago, no
  // alert went out in the last 30 s, and the logout was not requested here. A state lost at 10,000
  // ms and a Deconnexion at 70,000 ms are 60 s apart, so the alert goes out.
  void operator()(web::Deconnexion& e) {
    const bool servait =
        en_service(d_.etat) ||
        (d_.dernier_service && secondes_depuis(*d_.dernier_service) < SERVICE_RECENT_S);
    const bool espacee = !d_.derniere_alerte_logout ||
                         secondes_depuis(*d_.derniere_alerte_logout) >= ALERTE_LOGOUT_ESPACEMENT_S;
    if (servait && espacee && !m_.deconnexion_en_cours.load()) {
      s_.evenements.push_back(evt::Alerte{"logout", std::move(e.raison)});
      d_.derniere_alerte_logout = maintenant_;
    }
  }

  void operator()(web::Battement& e) {
    // A heartbeat corrects a state that differs but never brings in a restriction: that must come
    // through web::Etat, which also records it with `restriction_poser`.
    if (!e.etat || *e.etat == EtatWa::restreint || *e.etat == d_.etat) return;
    d_.etat = *e.etat;
    d_.detail.reset();
    s_.evenements.push_back(d_.evenement_etat());
  }

  void operator()(web::Info& e) {
    auto texte = [](std::optional<std::string>& t) {
      return t ? nlohmann::json(std::move(*t)) : nlohmann::json(nullptr);
    };
    // The three keys are present whatever the page sent, with null for a value it did not give.
    nlohmann::json info = nlohmann::json::object();
    info["wajs"] = texte(e.wajs);
    info["waweb"] = texte(e.waweb);
    info["ua"] = texte(e.ua);
    d_.info = std::move(info);
  }

  void operator()(web::Accuse& e) {
    // Only the answer to the send in progress closes it. An acknowledgement for another id is
    // still published but leaves the pacing and the failure count alone.
    if (d_.en_cours && d_.en_cours->id == e.id) {
      d_.en_cours.reset();
      d_.echecs_consecutifs = 0;
      rythme_tirer(m_, d_, maintenant_);
    }
    s_.evenements.push_back(evt::Accuse{std::move(e.id), std::move(e.wa_id), e.ack.value_or(1)});
  }

  void operator()(web::Echec& e) {
    if (d_.en_cours && d_.en_cours->id == e.id) {
      // Copied before the reset, which destroys the send it belongs to; the value is needed below
      // to find its history entry.
      const int64_t t = d_.en_cours->t;
      d_.en_cours.reset();
      if (code_non_envoye(e.code)) {
        // Given back as never sent: the same send may be asked again.
        envoi_oublier(d_, e.id);
        // Removes one matching entry only: another send recorded at the same instant must still
        // count.
        for (auto it = d_.historique.begin(); it != d_.historique.end(); ++it)
          if (*it == t) {
            d_.historique.erase(it);
            break;
          }
        // Copied under the lock so that the write, done after release, works on a consistent
        // state.
        s_.historique = historique_copier(d_);
      } else {
        rythme_tirer(m_, d_, maintenant_);
      }
      if (e.code == "pas_whatsapp") {
        d_.echecs_consecutifs = 0;
      } else if (e.code == "erreur_wa" || e.code == "incertain") {
        // The third such failure in a row poses a restriction, for instance erreur_wa, incertain,
        // erreur_wa. An acknowledgement or "pas_whatsapp" sets the count back to zero; other codes
        // leave it as it is.
        if (++d_.echecs_consecutifs >= 3) {
          restriction_poser(d_, "erreurs_repetees", s_.evenements);
          s_.evenements.push_back(d_.evenement_etat());
        }
      }
    }
    // Placed at the head so the failure is published before any restriction or state event it
    // triggered. It comes last in the code because it moves out `e.id` and `e.code`, which the
    // tests above read.
    evenements_inserer_tete(s_.evenements,
                            evt::Echec{std::move(e.id), std::move(e.code), std::move(e.detail)});
  }

  void operator()(web::Entrant& e) {
    s_.evenements.push_back(evt::Entrant{std::move(e.id), std::move(e.de), std::move(e.nom),
                                         caracteres_premiers(e.texte, TEXTE_ENTRANT_MAX),
                                         e.horodatage, std::move(e.type_message)});
  }

  void operator()(web::StatutMessage& e) {
    if (e.statut == "read" || e.statut == "delivered")
      s_.evenements.push_back(evt::StatutMessage{std::move(e.wa_id), std::move(e.statut)});
  }

  void operator()(web::Sync& e) {
    s_.lot.emplace(e.source.value_or("direct"), std::move(e.items));
  }

  void operator()(web::MediaDebut& e) {
    s_.media = media::Debut{std::move(e.request_id), std::move(e.nom), std::move(e.mime), e.taille};
  }
  void operator()(web::MediaMorceau& e) {
    s_.media = media::Morceau{std::move(e.request_id), e.index, std::move(e.base64)};
  }
  void operator()(web::MediaFin& e) { s_.media = media::Fin{std::move(e.request_id)}; }
  void operator()(web::MediaEchec& e) {
    // The diagnostic line is built before the moves below empty `request_id` and `erreur`.
    if (e.detail)
      s_.diagnostics.push_back("WhatsApp : média " + citation(e.request_id) + " en échec (" +
                               citation(e.erreur.value_or("?")) + ") : " + citation(*e.detail));
    s_.media = media::Echec{std::move(e.request_id), std::move(e.erreur)};
  }

  void operator()(web::FinDeconnexion& e) {
    // Without a logout in progress the report is ignored, so a late one can't mark a later logout
    // as finished.
    if (!m_.deconnexion_en_cours.load()) return;
    s_.diagnostics.push_back(std::string("WhatsApp : déconnexion de la session ") +
                             (e.ok ? "faite" : "en échec") + " (" + citation(e.detail.value_or("-")) + ")");
    d_.fin_deconnexion = e.ok;
  }

 private:
  uint64_t secondes_depuis(uint64_t instant) const {
    // Whole seconds, rounded down, and 0 for an instant not yet passed, which avoids unsigned
    // wrap-around. From 2,000 to 31,999 ms gives 29, still under the 30 s alert spacing.
    return maintenant_ > instant ? (maintenant_ - instant) / 1000 : 0;
  }

  MoteurWa& m_;
  DonneesMoteur& d_;
  uint64_t maintenant_;
  Suites& s_;
};

}  // namespace

// Returns true only when this event took the engine from not ready to ready, not when it was ready
// already.
bool wa_evenement_traiter(MoteurWa& moteur, EvenementWeb evenement) {
  Suites suites;
  bool devenu_pret = false;
  {
    std::lock_guard<std::mutex> g(moteur.donnees_verrou);
    auto& d = moteur.donnees;
    const uint64_t maintenant = moteur.horloge->monotone_ms();
    const bool pret_avant = d.pret();
    // Set before the dispatch, so even an event whose handler returns at once counts as a sign of
    // life from the page.
    d.dernier_evenement = maintenant;
    std::visit(Applicateur(moteur, d, maintenant, suites), evenement);
    devenu_pret = !pret_avant && d.pret();
  }
  // In this order, with no engine lock held: history, events, shared-inbox
  // batch, media event.
  for (const auto& ligne : suites.diagnostics) diagnostic(ligne);
  if (suites.historique) moteur.historique_ecrire(*suites.historique);
  evenements_publier(moteur, std::move(suites.evenements));
  if (suites.lot)
    moteur.passerelle_lire()->sync_recevoir(std::move(suites.lot->first),
                                            std::move(suites.lot->second));
  if (suites.media) moteur.passerelle_lire()->media_recevoir(std::move(*suites.media));
  return devenu_pret;
}

}  // namespace kaldo
