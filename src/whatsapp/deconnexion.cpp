/*
 * Ends the WhatsApp session in two stages. wa_deconnecter, on the caller's thread, takes the
 * deconnexion_en_cours flag, drops the previous answer, evaluates the logout script in the view
 * and starts a thread. On that thread wa_deconnexion_finir polls for the answer, clears the view
 * or the profile folder, then resets the engine data under donnees_verrou and publishes the
 * resulting events. The flag is held until the end of that sequence, which keeps two logouts from
 * overlapping. A cleaning step that fails is logged and the sequence goes on.
 */
#include "whatsapp/deconnexion.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "coquille/coquille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "whatsapp/moteur.h"
#include "whatsapp/reglages.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

// Longest wait for the page's answer; past it the view is blanked and cleared without one.
constexpr uint64_t ATTENTE_PAGE_MS = 10'000;
// The web engine clears a profile in well under a second; past this the
// logout goes on and says so.
constexpr uint64_t ATTENTE_EFFACEMENT_MS = 30'000;
// Pause between two looks in both waits: about 50 looks fit in the page's 10 s.
constexpr auto SONDAGE = std::chrono::milliseconds(200);

// None means no answer has been stored since wa_deconnecter reset the field; false is an answer
// too, and ends the wait.
std::optional<bool> reponse_lire(MoteurWa& moteur) {
  std::lock_guard verrou(moteur.donnees_verrou);
  return moteur.donnees.fin_deconnexion;
}

// Clears the view's browsing data and waits until the shell is done.
Resultat<void> vue_effacer_attendre(VueWeb& vue, MoteurWa& moteur, const CrochetsVueWa& c) {
  // Held by shared_ptr because the callback may run after the wait below has timed out and
  // returned; a local on the stack would be gone by then.
  struct Fin {
    std::mutex m;
    bool finie = false;
    Resultat<void> resultat;
  };
  auto fin = std::make_shared<Fin>();
  auto lancee = vue.donnees_effacer([fin](Resultat<void> r) {
    std::lock_guard verrou(fin->m);
    // The first result stands; a repeated callback changes nothing.
    if (fin->finie) return;
    fin->finie = true;
    fin->resultat = std::move(r);
  });
  if (!lancee.ok()) return lancee;
  uint64_t limite = moteur.horloge->monotone_ms() + ATTENTE_EFFACEMENT_MS;
  for (;;) {
    {
      std::lock_guard verrou(fin->m);
      if (fin->finie) return fin->resultat;
    }
    // Tested after the look at `finie`, so a result that lands during the last sleep is still
    // taken.
    if (moteur.horloge->monotone_ms() >= limite) return erreur("effacement sans réponse");
    c.dormir(SONDAGE);
  }
}

// Without a view in this process the profile is wiped on disk: everything in
// the profile folder goes, the folder itself stays.
Resultat<void> profil_effacer_sans_vue(const Application& app) {
  auto local = dossier_donnees_localiser(app.description().identifiant);
  if (!local.ok()) return erreur(local.erreur());
  auto profil = *local / std::string(DOSSIER_PROFIL_WA);
  std::error_code ec;
  // exists() answers false both for a missing folder and for a failed look; `ec` tells them apart.
  // A missing folder counts as already wiped.
  if (!std::filesystem::exists(profil, ec)) {
    if (ec) return erreur(ec.message());
    return {};
  }
  for (auto it = std::filesystem::directory_iterator(profil, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, which drives the loop condition and must hold iteration errors alone.
    std::error_code ec_suppression;
    std::filesystem::remove_all(it->path(), ec_suppression);
    // Stops at the first entry that can't be removed; the entries not yet visited stay on disk.
    if (ec_suppression) return erreur(it->path().filename().string() + " : " + ec_suppression.message());
  }
  // An iteration error also ends the loop, so it has to be told apart from a normal end here.
  if (ec) return erreur(ec.message());
  return {};
}

}  // namespace

std::string script_deconnexion() {
  // The fallback answers ok:false through the bridge when the page script is absent. With neither
  // object present the script does nothing, and the wait ends at its deadline.
  return "(function(){if(window.__kaldoWa&&window.__kaldoWa.deconnecter){window.__kaldoWa."
         "deconnecter();}else if(window.__KALDO_INTERNE__&&window.__KALDO_INTERNE__.invoke){"
         "window.__KALDO_INTERNE__.invoke('wa_evenement',{payload:{type:'fin_deconnexion',ok:"
         "false,detail:'amorcage_absent'}});}})();";
}

void wa_deconnecter(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return;
  // Test and set in one atomic step, so two simultaneous callers can't both pass.
  if (moteur->deconnexion_en_cours.exchange(true)) return;
  {
    std::lock_guard verrou(moteur->donnees_verrou);
    // Must come before the script is evaluated: a leftover answer would be taken for this
    // logout's, and a later reset could erase the new one.
    moteur->donnees.fin_deconnexion.reset();
  }
  bool envoye = false;
  auto vue = app.vue(VUE_WHATSAPP);
  if (vue && !moteur->vue_videe.load()) {
    diagnostic("WhatsApp : déconnexion de la session demandée");
    if (auto r = vue->evaluer(script_deconnexion()); !r.ok())
      diagnostic("WhatsApp : demande de déconnexion non transmise (" + r.erreur() + ")");
    // Set even when the evaluation was refused: it selects the branch that blanks and clears the
    // view.
    envoye = true;
  }
  auto c = crochets_vue_wa(app);
  auto appli = app.shared_from_this();
  // The lambda owns a share of the application and of the engine, which keeps both alive until the
  // thread is done.
  auto r = c->fil_lancer("wa-deconnexion", [appli, moteur, envoye] {
    wa_deconnexion_finir(*appli, moteur, envoye);
  });
  if (!r.ok()) {
    diagnostic("WhatsApp : fil de déconnexion non lancé (" + r.erreur() + ")");
    // No thread will release the flag, so it is released here; otherwise later requests would be
    // ignored.
    moteur->deconnexion_en_cours = false;
  }
}

void wa_deconnexion_finir(Application& app, std::shared_ptr<MoteurWa> moteur, bool script_envoye) {
  auto c = crochets_vue_wa(app);
  // Feeds just the closing diagnostic line; the reset further down is the same whichever branch
  // sets it.
  bool fermee;
  if (script_envoye) {
    uint64_t limite = moteur->horloge->monotone_ms() + ATTENTE_PAGE_MS;
    for (;;) {
      if (auto reponse = reponse_lire(*moteur)) {
        fermee = *reponse;
        break;
      }
      if (moteur->horloge->monotone_ms() >= limite) {
        diagnostic("WhatsApp : la page n'a pas confirmé la déconnexion, profil effacé quand même");
        fermee = false;
        break;
      }
      c->dormir(SONDAGE);
    }
    vue_wa_quitter(app);
    if (auto vue = app.vue(VUE_WHATSAPP)) {
      (void)vue->cacher();
      if (auto r = vue->naviguer("about:blank"); !r.ok())
        diagnostic("WhatsApp : vue non vidée (" + r.erreur() + ")");
      if (auto r = vue_effacer_attendre(*vue, *moteur, *c); !r.ok())
        diagnostic("WhatsApp : profil de la vue non effacé (" + r.erreur() + ")");
      // While this is set, wa_deconnecter evaluates no script in the view.
      moteur->vue_videe = true;
    }
  } else if (app.vue(VUE_WHATSAPP)) {
    // Blanked and wiped by an earlier logout: nothing of the session is left.
    fermee = true;
  } else {
    // No view in this process, yet the profile folder may hold a session
    // from an earlier run: it is closed only once that is wiped.
    auto r = profil_effacer_sans_vue(app);
    if (!r.ok()) diagnostic("WhatsApp : profil de la vue non effacé (" + r.erreur() + ")");
    fermee = r.ok();
  }

  moteur->actif = false;
  moteur->pret_publie = false;

  ListeEvenements evenements;
  {
    std::lock_guard verrou(moteur->donnees_verrou);
    auto& d = moteur->donnees;
    // The page already had this send, so its outcome is unknown: "incertain", whereas the queued
    // sends below get "pas_pret", one of the codes of code_non_envoye.
    if (d.en_cours) {
      evenements.push_back(
          evt::Echec{d.en_cours->id, "incertain", "WhatsApp déconnecté pendant l'envoi"});
      d.en_cours.reset();
    }
    envois_echouer(d, "pas_pret", evenements);
    d.restriction.reset();
    d.echecs_consecutifs = 0;
    d.etat = EtatWa::deconnecte;
    d.detail = "desactive";
    d.visible = false;
    d.info.reset();
    d.dernier_evenement.reset();
    d.dernier_service.reset();
    // Built last so that it carries the reset state, yet put first so that it is heard before the
    // failures. With one send at the page and two queued: state, "incertain", "pas_pret",
    // "pas_pret".
    evenements_inserer_tete(evenements, d.evenement_etat());
  }
  // Published once donnees_verrou is released, since the list is complete and needs no lock.
  evenements_publier(*moteur, std::move(evenements));

  if (c->veille_empecher) c->veille_empecher(app, false);

  // The configuration folder is created when missing, as at start-up.
  std::optional<std::filesystem::path> configuration = reglages_dossier(app);
  if (auto r = reglages_ecrire(configuration, false); !r.ok())
    diagnostic("WhatsApp : réglages non écrits (" + r.erreur() + ")");

  if (c->demarrage_auto_appliquer) c->demarrage_auto_appliquer(app);
  if (c->menu_appliquer) {
    if (auto r = c->menu_appliquer(app, false); !r.ok())
      diagnostic("WhatsApp : menu non mis à jour (" + r.erreur() + ")");
  }
  if (c->vues_disposer) c->vues_disposer(app);
  if (moteur->crochets.onglets_publier) moteur->crochets.onglets_publier(app);

  diagnostic(std::string("WhatsApp : désactivé (session ") + (fermee ? "fermée" : "non confirmée") +
             ")");
  // Released last, so a new logout can't start while the settings and the menu are still being
  // updated.
  moteur->deconnexion_en_cours = false;
}

}  // namespace kaldo
