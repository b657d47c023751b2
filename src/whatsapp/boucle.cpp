// The sender thread "wa-moteur": watchdogs, pacing, caps and the hand-over of
// one send at a time to the page.
#include <chrono>
#include <thread>

#include "coquille/coquille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "whatsapp/moteur.h"

namespace kaldo {
namespace {

constexpr uint64_t SILENCE_MAX_MS = 60'000;
constexpr uint64_t RECHARGEMENT_ESPACEMENT_MS = 180'000;
constexpr uint64_t REPONSE_MAX_MS = 150'000;
constexpr auto PERIODE = std::chrono::milliseconds(500);

// The page-side command bridge of the shell, as the page sees it.
constexpr const char* PONT_TEST = "window.__KALDO_INTERNE__&&window.__KALDO_INTERNE__.invoke";
constexpr const char* PONT_APPEL = "window.__KALDO_INTERNE__.invoke";

// One step of the loop counted as under way while it may hand a send over;
// once the hand-overs are stopped, a step takes no send.
class RemiseEnCours {
 public:
  explicit RemiseEnCours(MoteurWa& moteur) : moteur_(moteur) {
    std::lock_guard<std::mutex> g(moteur_.remises_verrou);
    permise_ = !moteur_.remises_arretees;
    if (permise_) ++moteur_.remises_en_cours;
  }
  ~RemiseEnCours() {
    if (!permise_) return;
    std::lock_guard<std::mutex> g(moteur_.remises_verrou);
    --moteur_.remises_en_cours;
    moteur_.remises_changees.notify_all();
  }
  RemiseEnCours(const RemiseEnCours&) = delete;
  RemiseEnCours& operator=(const RemiseEnCours&) = delete;
  bool permise() const { return permise_; }

 private:
  MoteurWa& moteur_;
  bool permise_ = false;
};

}  // namespace

nlohmann::json envoi_objet(const Envoi& envoi) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = envoi.id;
  o["to"] = envoi.to;
  o["texte"] = envoi.texte;
  if (envoi.fichier) {
    nlohmann::json f = nlohmann::json::object();
    f["nom"] = envoi.fichier->nom;
    f["mimetype"] = envoi.fichier->mimetype;
    f["base64"] = envoi.fichier->base64;
    o["fichier"] = std::move(f);
  } else {
    o["fichier"] = nullptr;
  }
  return o;
}

std::string script_envoi(const Envoi& envoi) {
  std::string s = "(function(){var c=";
  s += json_pour_script(envoi_objet(envoi));
  s += ";if(window.__kaldoWa&&window.__kaldoWa.envoyer){window.__kaldoWa.envoyer(c);}else if(";
  s += PONT_TEST;
  s += "){";
  s += PONT_APPEL;
  s += "('wa_evenement',{payload:{type:'echec',id:c.id,code:'pas_amorce',detail:'amorçage absent'}});";
  s += "}})();";
  return s;
}

void moteur_pas(Application& app, MoteurWa& moteur) {
  if (moteur.actif.load()) {
    const RemiseEnCours remise(moteur);
    ListeEvenements evenements;
    bool recharger = false;
    std::optional<Envoi> a_remettre;
    // The Passerelle that admitted the gateway order handed over: the current
    // one, read with the send under the mutex (the queue holds no send of an
    // older one, see passerelle_remplacer).
    std::shared_ptr<Passerelle> admise_par;
    std::optional<CopieHistorique> copie;
    {
      const uint64_t maintenant = moteur.horloge->monotone_ms();
      std::lock_guard<std::mutex> g(moteur.donnees_verrou);
      auto& d = moteur.donnees;

      const uint64_t reference = d.dernier_evenement.value_or(d.debut);
      if (maintenant > reference && maintenant - reference > SILENCE_MAX_MS) {
        if (!(d.etat == EtatWa::deconnecte && d.detail == "webview_muette")) {
          d.etat = EtatWa::deconnecte;
          d.detail = "webview_muette";
          envois_echouer(d, "pas_pret", evenements);
          evenements.push_back(d.evenement_etat());
        }
        if (!d.dernier_rechargement ||
            maintenant - *d.dernier_rechargement > RECHARGEMENT_ESPACEMENT_MS) {
          d.dernier_rechargement = maintenant;
          recharger = true;
        }
      }

      if (d.en_cours && maintenant > d.en_cours->remis &&
          maintenant - d.en_cours->remis > REPONSE_MAX_MS) {
        std::string id = std::move(d.en_cours->id);
        d.en_cours.reset();
        evenements.push_back(evt::Echec{std::move(id), "incertain", "aucune réponse de la page"});
        ++d.echecs_consecutifs;
        rythme_tirer(moteur, d, maintenant);
        if (d.echecs_consecutifs >= 3) {
          restriction_poser(d, "erreurs_repetees", evenements);
          evenements.push_back(d.evenement_etat());
        }
      }

      if (remise.permise() && !d.en_cours && d.pret() && maintenant >= d.prochain_envoi && !d.file.empty()) {
        const auto unix = static_cast<int64_t>(moteur.horloge->secondes_unix());
        if (!plafonds_verifier(moteur.reglages.plafond_heure, moteur.reglages.plafond_jour,
                               d.historique, 0, unix)) {
          a_remettre = std::move(d.file.front());
          d.file.pop_front();
          d.historique.push_back(unix);
          while (!d.historique.empty() && d.historique.front() <= unix - FENETRE_JOUR_S)
            d.historique.pop_front();
          copie = historique_copier(d);
          d.en_cours = EnvoiEnCours{a_remettre->id, maintenant, unix};
          evenements.push_back(evt::Depart{a_remettre->id});
          if (a_remettre->passerelle != 0) admise_par = moteur.passerelle_lire();
        }
      }
      // A history whose saves fail is saved again now and then, whether or
      // not a send leaves: the admission takes none until it lands.
      if (!copie && moteur.historique_relance_due(maintenant)) copie = historique_copier(d);
    }
    const bool historique_pose = !copie || moteur.historique_ecrire(*copie);
    // A gateway order's departure goes to the Passerelle that admitted it,
    // even if it was replaced since: that one, stopped, records nothing, and
    // the send goes no further.
    if (admise_par)
      evenements_publier(*admise_par, std::move(evenements));
    else
      evenements_publier(moteur, std::move(evenements));
    // Nothing reaches the page before the disk knows it may have been sent:
    // the history that counts it for the caps, and the order's hand-over in
    // the Passerelle that admitted it. Otherwise a crash in between would let
    // a restart take it for never sent, and send it again.
    std::optional<std::string> non_enregistre;
    if (a_remettre && (!historique_pose || (admise_par && !admise_par->depart_attendre(a_remettre->id))))
      non_enregistre = a_remettre->id;
    // Nor once that Passerelle stopped being current while the disk was
    // awaited: no one would hear the outcome.
    const bool remplacee = a_remettre && !non_enregistre && admise_par && !envoi_lie_courant(moteur, *a_remettre);

    if (recharger) {
      if (auto vue = app.vue(VUE_WHATSAPP); vue && vue->existe()) {
        if (auto r = vue->naviguer(adresse_whatsapp_web()); !r)
          diagnostic("WhatsApp : rechargement impossible (" + r.erreur() + ")");
      }
    }

    // Said once until a departure is recorded again: the file that could not
    // record it says why, once too, and its saves failing keep the intake
    // closed meanwhile; only what was queued before goes back this way.
    const bool deja_dit = a_remettre && moteur.departs_non_enregistres.exchange(non_enregistre.has_value());
    if (non_enregistre) {
      // Failed as a send that never left: no retry from here, the order goes
      // back to the gateway as not ready, its history entry is removed, and
      // the same send may be asked again.
      if (!deja_dit) diagnostic("WhatsApp : envoi non remis à la page, son départ n'a pas pu être enregistré");
      wa_evenement_traiter(moteur, web::Echec{*non_enregistre, std::string(CODE_NON_ENREGISTRE), "départ non enregistré"});
    } else if (remplacee) {
      wa_evenement_traiter(moteur, web::Echec{a_remettre->id, "pas_pret", std::string(DETAIL_PASSERELLE_REMPLACEE)});
    } else if (a_remettre) {
      auto vue = app.vue(VUE_WHATSAPP);
      if (!vue || !vue->existe()) {
        wa_evenement_traiter(moteur, web::Echec{a_remettre->id, "webview_absente", "webview absente"});
      } else if (auto r = vue->evaluer(script_envoi(*a_remettre)); !r) {
        wa_evenement_traiter(moteur, web::Echec{a_remettre->id, "webview_absente", r.erreur()});
      }
    }
  }

  const bool pret = wa_resume(moteur).pret;
  if (moteur.pret_publie.exchange(pret) != pret && moteur.crochets.onglets_publier)
    moteur.crochets.onglets_publier(app);
}

bool moteur_remises_arreter(MoteurWa& moteur, std::chrono::milliseconds limite) {
  std::unique_lock<std::mutex> g(moteur.remises_verrou);
  moteur.remises_arretees = true;
  return moteur.remises_changees.wait_for(g, limite, [&] { return moteur.remises_en_cours == 0; });
}

void moteur_remises_reprendre(MoteurWa& moteur) {
  std::lock_guard<std::mutex> g(moteur.remises_verrou);
  if (!moteur.remises_finies) moteur.remises_arretees = false;
}

void moteur_boucler(std::shared_ptr<Application> app, std::shared_ptr<MoteurWa> moteur) {
  for (;;) {
    std::this_thread::sleep_for(PERIODE);
    moteur_pas(*app, *moteur);
  }
}

}  // namespace kaldo
