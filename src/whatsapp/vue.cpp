/*
 * Runs the WhatsApp webview from creation to display. `wa_demarrer` creates or reloads the view,
 * resets the page clocks and starts the engine thread once; `wa_activer` saves the setting, calls
 * it, then refreshes the menu and tabs. The show and hide functions share the `visible` flag,
 * guarded by the engine mutex, which they release before notifying the tab bar. Shell actions go
 * through optional hooks, so each one is tested before the call. The navigation filters keep the
 * main document on WhatsApp and pass other web addresses to the browser hook.
 */
#include "whatsapp/vue.h"

#include <mutex>
#include <thread>

#include "contexte/constantes.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/fil.h"
#include "plateforme/url.h"
#include "whatsapp/moteur.h"
#include "whatsapp/reglages.h"

namespace incorpore {
std::string_view wa_js();
std::string_view wa_page();
}  // namespace incorpore

namespace kaldo {

namespace {

std::shared_ptr<const CrochetsVueWa> crochets_par_defaut() {
  // Built once, on first use; later calls share the same constant object.
  static const auto defauts = [] {
    auto c = std::make_shared<CrochetsVueWa>();
    c->fil_lancer = [](const std::string& nom, std::function<void()> travail) {
      return kaldo::fil_lancer(nom, std::move(travail));
    };
    c->dormir = [](std::chrono::milliseconds duree) { std::this_thread::sleep_for(duree); };
    return std::shared_ptr<const CrochetsVueWa>(c);
  }();
  return defauts;
}

void publier_onglets(Application& app, MoteurWa& moteur) {
  if (moteur.crochets.onglets_publier) moteur.crochets.onglets_publier(app);
}

ZoneContenu zone_contenu(Application& app, const CrochetsVueWa& c) {
  if (c.zone_contenu_calculer) return c.zone_contenu_calculer(app);
  // Used as it stands when the main window can't be found, and its size also when the window's
  // size can't be read.
  ZoneContenu z{{0, 0}, {1280, 800}};
  auto f = app.fenetre(FENETRE_PRINCIPALE_WA);
  if (!f) return z;
  auto echelle = f->facteur_echelle();
  // The inner size is divided by the scale to get logical units: 1600 by 1000 at a scale of 1.25
  // gives 1280 by 800. An unreadable or non-positive scale counts as 1, which rules out a division
  // by zero.
  double e = echelle.ok() && *echelle > 0 ? *echelle : 1.0;
  auto taille = f->taille_interieure();
  if (taille.ok()) z.taille = {taille->largeur / e, taille->hauteur / e};
  return z;
}

// The mutex guards only the pointer. Readers copy it under the lock and then use the hooks without
// it.
struct CrochetsProcessus {
  std::mutex m;
  std::shared_ptr<const CrochetsVueWa> crochets;
};

CrochetsProcessus& crochets_processus() {
  static CrochetsProcessus p;
  return p;
}

// The silence watchdog then gives a fresh page its full 60 s.
void horloges_page_remettre(MoteurWa& moteur) {
  uint64_t maintenant = moteur.horloge->monotone_ms();
  std::lock_guard verrou(moteur.donnees_verrou);
  moteur.donnees.debut = maintenant;
  moteur.donnees.dernier_evenement.reset();
  moteur.donnees.dernier_rechargement.reset();
}

}  // namespace

void crochets_vue_wa_installer(std::shared_ptr<const CrochetsVueWa> crochets) {
  auto& p = crochets_processus();
  std::lock_guard verrou(p.m);
  p.crochets = std::move(crochets);
}

// Hooks registered in the application win over those of the process, so a test can substitute its
// own without touching the shared ones.
std::shared_ptr<const CrochetsVueWa> crochets_vue_wa(const Application& app) {
  std::shared_ptr<const CrochetsVueWa> c = app.etat<CrochetsVueWa>();
  if (!c) {
    auto& p = crochets_processus();
    std::lock_guard verrou(p.m);
    c = p.crochets;
  }
  if (!c) return crochets_par_defaut();
  if (c->fil_lancer && c->dormir) return c;
  // Fill the thread tools a caller left empty, keeping its other hooks.
  auto complet = std::make_shared<CrochetsVueWa>(*c);
  if (!complet->fil_lancer) complet->fil_lancer = crochets_par_defaut()->fil_lancer;
  if (!complet->dormir) complet->dormir = crochets_par_defaut()->dormir;
  return complet;
}

std::string script_initial_wa(std::string_view hote, std::string_view wa_js,
                              std::string_view amorcage) {
  std::string s;
  s.reserve(wa_js.size() + amorcage.size() + 300);
  // Everything that follows sits inside this host test, so a document on another host runs neither
  // WA-JS nor the page script.
  s += "if (location.hostname === '";
  s += hote;
  s += "') {\n";
  s += "window.WPPConfig = { disableGoogleAnalytics: true, linkPreviewApiServers: [], "
       "syncAllStatus: false, sendStatusToDevice: false, deviceName: false };";
  s += '\n';
  s += wa_js;
  // The newline ends a possible trailing line comment in WA-JS, and the semicolon after it closes
  // its last statement; otherwise a page script opening with a parenthesis could be parsed as a
  // call on that statement's value.
  s += '\n';
  s += ";\n";
  // The page script checks the host again by itself: with the same value.
  const std::string_view jeton = "\"__HOTE_WHATSAPP__\"";
  const std::string litteral = json_pour_script(Json(std::string(hote)));
  // Replaces each occurrence of the token and copies the text between them unchanged. The search
  // resumes after the token in the source, so inserted text is never scanned again.
  for (size_t debut = 0;;) {
    size_t p = amorcage.find(jeton, debut);
    s += amorcage.substr(debut, p == std::string_view::npos ? std::string_view::npos : p - debut);
    if (p == std::string_view::npos) break;
    s += litteral;
    debut = p + jeton.size();
  }
  s += "\n}";
  return s;
}

// ---------------------------------------------------------------------------
// Engine start

bool wa_demarrer(Application& app, Fenetre& principale, MoteurWa& moteur_ref) {
  // The threads hold the registered engine; one not registered (never so at
  // run time) is referenced without ownership: it outlives them as well.
  std::shared_ptr<MoteurWa> moteur = app.etat<MoteurWa>();
  if (moteur.get() != &moteur_ref) moteur = std::shared_ptr<MoteurWa>(std::shared_ptr<MoteurWa>(), &moteur_ref);
  auto c = crochets_vue_wa(app);
  // Stays true when a page is about to load, whether the view is new or reloaded after a logout. A
  // page already running keeps its clocks.
  bool remettre_horloges = true;
  if (!app.vue(VUE_WHATSAPP)) {
    ZoneContenu zone = zone_contenu(app, *c);
    // A failure here returns before the engine is marked active or its thread is started.
    auto local = dossier_donnees_localiser(app.description().identifiant);
    if (!local.ok()) {
      diagnostic("WhatsApp : webview non créée (" + local.erreur() + ")");
      return false;
    }
    auto profil = *local / std::string(DOSSIER_PROFIL_WA);
    // A failure to create the profile folder is only reported; the creation of the view is still
    // attempted.
    if (auto r = dossier_creer(profil); !r.ok())
      diagnostic("WhatsApp : dossier de profil non créé (" + r.erreur() + ")");

    OptionsVue o;
    o.label = std::string(VUE_WHATSAPP);
    o.adresse = AdresseVue::distante(adresse_whatsapp_web());
    o.position = zone.position;
    o.taille = zone.taille;
    o.scripts.push_back(
        {script_initial_wa(hote_whatsapp, incorpore::wa_js(), incorpore::wa_page()), true});
    o.dossier_donnees = profil.string();
    o.id_magasin_donnees = std::string(MAGASIN_DONNEES_WA);
    o.navigation = navigation_wa_filtrer;
    o.nouvelle_fenetre = fenetre_wa_refuser;
    auto vue = principale.vue_ajouter(std::move(o));
    if (!vue.ok()) {
      diagnostic("WhatsApp : webview non créée (" + vue.erreur() + ")");
      return false;
    }
    if (auto r = (*vue)->cacher(); !r.ok()) {
      diagnostic("WhatsApp : webview non créée (" + r.erreur() + ")");
      // Reads and clears the flag in one step, so one emptied view leads to a single reload even
      // if two calls overlap.
      return false;
    }
  } else if (moteur->vue_videe.exchange(false)) {
    // A logout emptied the view: WhatsApp Web again, from a clean profile.
    if (auto vue = app.vue(VUE_WHATSAPP)) {
      if (auto r = vue->naviguer(adresse_whatsapp_web()); !r.ok())
        diagnostic("WhatsApp : rechargement impossible (" + r.erreur() + ")");
    }
  } else {
    remettre_horloges = false;
  }

  // Done before the thread is started below, so its loop begins with the clocks of the new page.
  if (remettre_horloges) horloges_page_remettre(*moteur);

  moteur->actif = true;
  if (c->veille_empecher) c->veille_empecher(app, true);

  // The atomic exchange lets only the first caller start the thread. If the launch fails, the flag
  // is put back so that a later call can try again.
  if (!moteur->moteur_lance.exchange(true)) {
    // The thread holds shared ownership of the application, so the object can't be destroyed while
    // the loop still uses it.
    auto appli = app.shared_from_this();
    auto r = c->fil_lancer("wa-moteur", [appli, moteur] { moteur_boucler(appli, moteur); });
    if (!r.ok()) {
      diagnostic("WhatsApp : fil du moteur non lancé (" + r.erreur() + ")");
      moteur->moteur_lance = false;
      return false;
    }
  }

  // Also reached when the thread was running already, so this hook may be called more than once in
  // a process.
  if (c->lien_demarrer) c->lien_demarrer(app, moteur);
  return true;
}

// Needs a registered engine and the main window; both are checked before the settings file is
// touched.
Resultat<void> wa_activer(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return erreur("moteur absent");
  auto principale = app.fenetre(FENETRE_PRINCIPALE_WA);
  if (!principale) return erreur("fenêtre absente");
  auto c = crochets_vue_wa(app);

  // The configuration folder is created when missing, as at start-up.
  std::optional<std::filesystem::path> configuration = reglages_dossier(app);
  // Written before the start, so a failed write returns an error with the engine left as it was.
  if (auto r = reglages_ecrire(configuration, true); !r.ok())
    return erreur("réglages non écrits : " + r.erreur());

  if (!wa_demarrer(app, *principale, *moteur)) return erreur("webview WhatsApp non créée");

  if (c->menu_appliquer) {
    // The engine is running by this point, so a menu failure is reported without failing the
    // activation.
    if (auto r = c->menu_appliquer(app, true); !r.ok())
      diagnostic("WhatsApp : menu non mis à jour (" + r.erreur() + ")");
  }
  if (c->vues_disposer) c->vues_disposer(app);
  publier_onglets(app, *moteur);
  if (c->demarrage_auto_appliquer) c->demarrage_auto_appliquer(app);
  return {};
}

void wa_vue_revenue(MoteurWa& moteur) {
  // Called before the lock is taken below: it locks the same non-recursive mutex, and calling it
  // inside would deadlock.
  horloges_page_remettre(moteur);
  ListeEvenements evenements;
  {
    std::lock_guard verrou(moteur.donnees_verrou);
    auto& d = moteur.donnees;
    // An absent detail differs from "demarrage" too, so it is also corrected. When both values are
    // already in place, no event is published.
    if (d.etat != EtatWa::deconnecte || d.detail != "demarrage") {
      d.etat = EtatWa::deconnecte;
      d.detail = "demarrage";
      evenements.push_back(d.evenement_etat());
    }
  }
  evenements_publier(moteur, std::move(evenements));
}

// ---------------------------------------------------------------------------
// Showing and hiding

void vue_wa_montrer(Application& app) {
  auto vue = app.vue(VUE_WHATSAPP);
  auto moteur = app.etat<MoteurWa>();
  auto principale = app.fenetre(FENETRE_PRINCIPALE_WA);
  if (!vue || !moteur || !principale) return;
  auto c = crochets_vue_wa(app);

  std::vector<std::string> onglets;
  if (c->onglets_labels) {
    onglets = c->onglets_labels(app);
  } else {
    for (auto& label : app.vues_labels())
      if (label.starts_with("onglet")) onglets.push_back(std::move(label));
  }
  // The labels are a snapshot, so each view is looked up again and a tab closed meanwhile is
  // skipped.
  for (const auto& label : onglets)
    if (auto onglet = app.vue(label)) (void)onglet->cacher();

  // Computed at each showing, because the window may have changed size while the view was hidden.
  ZoneContenu zone = zone_contenu(app, *c);
  (void)vue->deplacer(zone.position);
  (void)vue->redimensionner(zone.taille);
  (void)vue->montrer();
  (void)vue->focaliser();
  {
    std::lock_guard verrou(moteur->donnees_verrou);
    moteur->donnees.visible = true;
  }
  publier_onglets(app, *moteur);
}

void vue_wa_cacher(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return;
  bool etait;
  {
    std::lock_guard verrou(moteur->donnees_verrou);
    // Reading and clearing under one lock means that, of two overlapping calls, only one hides the
    // view and notifies the tab bar.
    etait = moteur->donnees.visible;
    moteur->donnees.visible = false;
  }
  if (!etait) return;
  if (auto vue = app.vue(VUE_WHATSAPP)) (void)vue->cacher();
  publier_onglets(app, *moteur);
}

namespace {

bool visible(MoteurWa& moteur) {
  std::lock_guard verrou(moteur.donnees_verrou);
  return moteur.donnees.visible;
}

}  // namespace

// Showing the view hid all the tabs, so leaving it must activate one again. If the view was not
// visible, the tabs are left alone.
void vue_wa_quitter(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur || !visible(*moteur)) return;
  vue_wa_cacher(app);
  auto c = crochets_vue_wa(app);
  if (!c->onglet_actif_lire) return;
  if (auto actif = c->onglet_actif_lire(app); actif && c->onglet_activer)
    c->onglet_activer(app, *actif);
}

void onglet_whatsapp_basculer(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur || !moteur->actif) return;
  if (visible(*moteur))
    vue_wa_quitter(app);
  else
    vue_wa_montrer(app);
}

// True means the id was recognised, not that the action took effect: without an engine, for
// instance, "wa_reprendre" does nothing and still returns true.
bool wa_menu_traiter(Application& app, std::string_view id) {
  if (id == "wa_afficher") {
    vue_wa_montrer(app);
  } else if (id == "wa_masquer") {
    vue_wa_quitter(app);
  } else if (id == "wa_console") {
    auto c = crochets_vue_wa(app);
    if (c->onglet_local_creer) c->onglet_local_creer(app, std::string(page_whatsapp_test));
  } else if (id == "wa_reprendre") {
    if (auto moteur = app.etat<MoteurWa>()) wa_reprendre(*moteur);
  } else {
    return false;
  }
  return true;
}

bool wa_action_vue(Application& app, std::string_view action) {
  if (action == "afficher") return wa_menu_traiter(app, "wa_afficher");
  if (action == "masquer") return wa_menu_traiter(app, "wa_masquer");
  if (action == "console") return wa_menu_traiter(app, "wa_console");
  return false;
}

// ---------------------------------------------------------------------------
// Navigation filters

bool adresse_wa_autorisee(std::string_view adresse) {
  auto url = url_analyser(adresse);
  if (!url.ok()) return false;
  const auto& schema = url->schema;
  // These schemes are accepted without looking at a host; beyond them, only https can pass.
  if (schema == "blob" || schema == "data" || schema == "about") return true;
  if (schema != "https") return false;
  std::string_view hote = url->hote;
  for (std::string_view domaine : DOMAINES_WHATSAPP) {
    if (hote == domaine) return true;
    // A subdomain needs at least one character and a dot before the domain. For
    // "web.whatsapp.com", 16 - 12 - 1 gives index 3, a dot, so it passes; for "notwhatsapp.com",
    // index 2 is a "t", so it is refused.
    if (hote.size() > domaine.size() + 1 && hote.ends_with(domaine) &&
        hote[hote.size() - domaine.size() - 1] == '.')
      return true;
  }
  return false;
}

Decision navigation_wa_filtrer(Application& app, const DemandeNavigation& demande) {
  // Frames are WhatsApp Web's own business (its service frames must load);
  // only the top-level document is kept on WhatsApp.
  if (!demande.cadre_principal) return Decision::Autoriser;
  if (adresse_wa_autorisee(demande.adresse)) return Decision::Autoriser;
  ouvrir_si_web(app, demande.adresse);
  return Decision::Bloquer;
}

Decision fenetre_wa_refuser(Application& app, const std::string& adresse) {
  ouvrir_si_web(app, adresse);
  // Blocked for WhatsApp's own addresses too: they go to the browser hook like any other web
  // address.
  return Decision::Bloquer;
}

void ouvrir_si_web(Application& app, std::string_view adresse) {
  auto url = url_analyser(adresse);
  if (!url.ok() || (url->schema != "http" && url->schema != "https")) return;
  auto c = crochets_vue_wa(app);
  // Passes on the text rebuilt from the parsed address, not the string received, so what is opened
  // is what the scheme test examined.
  if (c->url_ouvrir_externe) c->url_ouvrir_externe(url->texte());
}

}  // namespace kaldo
