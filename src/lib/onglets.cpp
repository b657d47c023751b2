/*
 * Creates, activates, titles and closes the tabs, and routes the addresses that pages want opened.
 * An operation changes `Onglets` under its mutex, releases it, then acts on the views and
 * publishes the new state. Creation ends in activation, which shows one view and hides the rest;
 * closing hands over to a neighbour or, after the last tab, closes the window. The commands at the
 * end are thin wrappers over these operations.
 */
#include "lib/onglets.h"

#include <algorithm>

#include "contexte/constantes.h"
#include "lib/commandes.h"
#include "lib/configuration.h"
#include "lib/disposition.h"
#include "lib/lancement.h"
#include "lib/navigation.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "plateforme/url.h"

namespace incorpore {
std::string_view onglets_pont();
std::string_view bureau_pont();
}

namespace kaldo {

// The WhatsApp view's own operation (whatsapp/vue.h, whose names clash with
// lancement.h's).
void vue_wa_cacher(Application& app);

namespace {

// Callers use the result unchecked, so `etats_onglets_enregistrer` must have run before any tab
// operation.
std::shared_ptr<Onglets> etat_onglets(Application& app) {
  auto o = app.etat<Onglets>();
  if (!o) invariant_rompu("Onglets : état non enregistré");
  return o;
}

// The search resumes after the inserted text, so a replacement that contains `quoi` is not
// expanded again. `quoi` must not be empty, since an empty string matches at every position.
std::string remplacer_tout(std::string texte, std::string_view quoi, std::string_view par) {
  size_t p = 0;
  while ((p = texte.find(quoi, p)) != std::string::npos) {
    texte.replace(p, quoi.size(), par);
    p += par.size();
  }
  return texte;
}

}  // namespace

size_t Onglets::hors_impression() const {
  if (!impression) return labels.size();
  return static_cast<size_t>(
      std::count_if(labels.begin(), labels.end(), [&](const std::string& l) { return l != *impression; }));
}

std::string label_onglet(uint64_t numero) { return "onglet" + std::to_string(numero); }

// Built once, on the first call; being static, it keeps the returned view valid afterwards. The
// version placeholder stays in it, and `scripts_onglet` fills that in on a copy.
std::string_view bureau_pont_modele() {
  static const std::string modele =
      remplacer_tout(std::string(incorpore::bureau_pont()), "__DOMAINE_WEB__", json_ecrire(Json(std::string(domaine_web))));
  return modele;
}

std::vector<ScriptInitial> scripts_onglet(Application& app) {
  std::string version = json_ecrire(Json(app.description().version));
  std::vector<ScriptInitial> s;
  s.push_back({std::string(incorpore::onglets_pont()), true});
  s.push_back({remplacer_tout(std::string(bureau_pont_modele()), "__VERSION_APP__", version), true});
  return s;
}

// The view is added before its label is registered, so a failed creation leaves no entry in the
// tab list, only a used number. Activation comes after registration because it ignores labels it
// does not find in the list.
void onglet_creer(Application& app, const AdresseVue& adresse, bool impression) {
  auto principale = app.fenetre(FENETRE_ONGLETS);
  if (!principale || !principale->existe()) return;
  auto onglets = etat_onglets(app);
  std::string label;
  bool premier = false;
  {
    std::unique_lock l(onglets->verrou);
    // The print tab neither counts towards the limit nor is stopped by it: with three ordinary
    // tabs and a print tab, `labels` holds four, `hors_impression` gives 3, and only another
    // ordinary tab is refused.
    if (!impression && onglets->hors_impression() >= ONGLETS_MAX) {
      l.unlock();
      (void)app.emettre_vers(VUE_BARRE_ONGLETS, "plafond-onglets", Json(ONGLETS_MAX));
      return;
    }
    // The counter only grows, so the label of a closed tab is not given out again. It also means
    // `premier` is true for a single creation, even if every tab is closed later.
    onglets->compteur += 1;
    label = label_onglet(onglets->compteur);
    premier = onglets->compteur == 1;
  }
  auto zone = zone_contenu_calculer(app);

  OptionsVue o;
  o.label = label;
  o.adresse = adresse;
  o.position = {zone.x, zone.y};
  o.taille = {zone.largeur, zone.hauteur};
  o.scripts = scripts_onglet(app);
  // The first tab shares the tab bar's web process, which spares a process
  // (some 30 MB) at every start; while it is the only tab the bar is hidden,
  // so its page's long scripts cannot be felt there. Later tabs and the print
  // tab get processes of their own: a crash or a long script of theirs never
  // reaches the bar.
  if (premier) o.processus_de = std::string(VUE_BARRE_ONGLETS);
  // The handlers receive the application as an argument and capture nothing, so the view's options
  // hold no reference to it.
  o.navigation = [](Application& a, const DemandeNavigation& d) { return navigation_onglet_filtrer(a, d); };
  // A new window the tab bridge did not catch (a frame's link, say): the
  // same routing as the bridge's, never a window.
  o.nouvelle_fenetre = [](Application& a, const std::string& url) {
    onglet_ouvrir_url(a, url);
    return Decision::Bloquer;
  };
  o.telechargement_debut = [](Application& a, DebutTelechargement& d) { return telechargement_debut(a, d); };
  o.telechargement_fin = [](Application& a, const FinTelechargement& f) { telechargement_fin(a, f); };
  auto vue = principale->vue_ajouter(std::move(o));
  if (!vue.ok()) {
    diagnostic("Ouverture d'onglet impossible: " + vue.erreur());
    return;
  }
  {
    std::lock_guard l(onglets->verrou);
    onglets->labels.push_back(label);
    onglets->titres[label] = "";
    if (impression) onglets->impression = label;
  }
  onglet_activer(app, label);
  // The zone given at creation was computed before this tab was in the list; the layout is redone
  // now that it counts.
  vues_disposer(app);
}

AdresseVue adresse_accueil(Application& app) {
  auto magasin = shop_config_lire(app);
  if (!magasin) return AdresseVue::page(std::string(page_choix_boutique));
  auto u = url_analyser("https://" + *magasin);
  // A stored shop that does not form a valid address is treated like no shop at all.
  if (!u.ok()) return AdresseVue::page(std::string(page_choix_boutique));
  return AdresseVue::distante(u->texte());
}

void onglet_ouvrir(Application& app, const std::optional<AdresseVue>& adresse) {
  onglet_creer(app, adresse ? *adresse : adresse_accueil(app), false);
}

void fenetre_montrer(Application& app) {
  if (auto p = app.fenetre(FENETRE_ONGLETS)) {
    (void)p->restaurer();
    (void)p->montrer();
    (void)p->focaliser();
  }
  fenetre_revenue(app);
}

void fenetre_revenue(Application& app) {
  // This opens the shop choice even when a shop is stored, unlike a new tab, which goes to the
  // home address.
  if (onglets_compter(app) == 0) onglet_creer(app, AdresseVue::page(std::string(page_choix_boutique)), false);
}

std::optional<std::string> onglet_actif_lire(Application& app) {
  auto o = etat_onglets(app);
  std::lock_guard l(o->verrou);
  if (o->actif) return o->actif;
  // No tab is marked active between the closing of the active one and the activation of its
  // neighbour; the first in bar order stands in.
  if (!o->labels.empty()) return o->labels.front();
  return std::nullopt;
}

// An unknown label changes nothing, not even a visible WhatsApp view. The labels are copied under
// the lock so that the views can be shown and hidden without it, and a label whose view is already
// gone is skipped.
void onglet_activer(Application& app, const std::string& label) {
  auto o = etat_onglets(app);
  {
    std::lock_guard l(o->verrou);
    if (std::find(o->labels.begin(), o->labels.end(), label) == o->labels.end()) return;
    o->actif = label;
  }
  if (wa_resume_app(app).visible) vue_wa_cacher(app);
  std::vector<std::string> labels;
  {
    std::lock_guard l(o->verrou);
    labels = o->labels;
  }
  for (const auto& l : labels) {
    auto v = app.vue(l);
    if (!v) continue;
    if (l == label) {
      (void)v->montrer();
      (void)v->focaliser();
    } else {
      (void)v->cacher();
    }
  }
  onglets_publier(app);
}

// The state is updated before the view is closed, so a second call for the same label finds
// nothing and returns.
void onglet_fermer(Application& app, const std::string& label) {
  auto o = etat_onglets(app);
  bool etait_actif = false;
  std::optional<std::string> voisin;
  size_t restants = 0;
  {
    std::lock_guard l(o->verrou);
    auto it = std::find(o->labels.begin(), o->labels.end(), label);
    if (it == o->labels.end()) return;
    size_t i = static_cast<size_t>(it - o->labels.begin());
    o->labels.erase(it);
    o->titres.erase(label);
    // With the print label forgotten, the next print address opens a new print tab.
    if (o->impression == label) o->impression.reset();
    if (o->actif == label) {
      etait_actif = true;
      o->actif.reset();
    }
    // After the erase, index i holds the former right-hand neighbour. Closing the second of three
    // tabs gives i = 1 and picks the third; closing the third gives i = 2, past the end, and picks
    // the second.
    if (i < o->labels.size())
      voisin = o->labels[i];
    else if (i > 0)
      voisin = o->labels[i - 1];
    restants = o->labels.size();
  }
  if (auto v = app.vue(label)) (void)v->fermer();
  if (restants > 0) {
    // Closing a background tab leaves the active one in place, so only the bar needs the news.
    if (etait_actif && voisin)
      onglet_activer(app, *voisin);
    else
      onglets_publier(app);
    vues_disposer(app);
    return;
  }
  // The bar shows no tab any more: the window may come back before a new
  // one opens (a minimized window the task bar restores).
  onglets_publier(app);
  if (auto p = app.fenetre(FENETRE_ONGLETS)) (void)p->fermer();
}

size_t onglets_compter(Application& app) {
  auto o = etat_onglets(app);
  std::lock_guard l(o->verrou);
  return o->labels.size();
}

size_t onglets_hors_impression_compter(Application& app) {
  auto o = etat_onglets(app);
  std::lock_guard l(o->verrou);
  return o->hors_impression();
}

void onglet_titre_regler(Application& app, const std::string& label, const std::string& titre) {
  auto o = etat_onglets(app);
  {
    std::lock_guard l(o->verrou);
    // A title for a label no longer listed is dropped; writing it would leave an entry in `titres`
    // without a tab.
    if (std::find(o->labels.begin(), o->labels.end(), label) == o->labels.end()) return;
    o->titres[label] = titre;
  }
  onglets_publier(app);
}

// The two prefixes match any continuation, so "/etiquettes/5" counts. Otherwise a whole segment
// must equal "print" or "imprimer", case included: "/a/print" matches, "/printer" does not.
bool chemin_impression(std::string_view chemin) {
  if (chemin.size() >= 15 && chemin.starts_with("/caisse/ticket/")) return true;
  if (chemin.size() >= 10 && chemin.starts_with("/etiquette")) return true;
  size_t debut = 0;
  // The bound is inclusive so that a trailing slash yields one last empty segment; `debut` then
  // becomes size + 1 and the loop ends.
  while (debut <= chemin.size()) {
    size_t fin = chemin.find('/', debut);
    if (fin == std::string_view::npos) fin = chemin.size();
    auto part = chemin.substr(debut, fin - debut);
    if (part == "print" || part == "imprimer") return true;
    debut = fin + 1;
  }
  return false;
}

// An address that does not parse is dropped, and one that is not allowed goes outside. Print paths
// reuse the single print tab while its view exists; other addresses each ask for a new tab, which
// the limit may refuse.
void onglet_ouvrir_url(Application& app, const std::string& url) {
  auto u = url_analyser(url);
  if (!u.ok()) return;
  if (!url_autorisee(app, *u)) {
    url_ouvrir_externe(u->texte());
    return;
  }
  if (!chemin_impression(u->chemin)) {
    onglet_ouvrir(app, AdresseVue::distante(u->texte()));
    return;
  }
  std::optional<std::string> impression;
  {
    auto o = etat_onglets(app);
    std::lock_guard l(o->verrou);
    impression = o->impression;
  }
  std::shared_ptr<VueWeb> vue = impression ? app.vue(*impression) : nullptr;
  if (!vue || !vue->existe()) {
    onglet_creer(app, AdresseVue::distante(u->texte()), true);
    return;
  }
  (void)vue->naviguer(u->texte());
  onglet_activer(app, *impression);
}

// --- commands ---------------------------------------------------------------

Reponse commande_onglet_activer(Application& app, const std::string& label) {
  onglet_activer(app, label);
  return Json(nullptr);
}

Reponse commande_onglet_fermer(Application& app, const std::string& label) {
  onglet_fermer(app, label);
  return Json(nullptr);
}

Reponse commande_onglet_fermer_actif(Application& app) {
  if (auto l = onglet_actif_lire(app)) onglet_fermer(app, *l);
  return Json(nullptr);
}

// The answer is null even when the limit refused the tab; the bar learns of that through the
// event.
Reponse commande_onglet_nouveau(Application& app) {
  onglet_ouvrir(app, std::nullopt);
  return Json(nullptr);
}

Reponse commande_onglet_ouvrir_url(Application& app, const std::string& url) {
  onglet_ouvrir_url(app, url);
  return Json(nullptr);
}

Reponse commande_onglet_titre(Application& app, const Appelant& appelant, const std::string& titre) {
  // The label comes from the calling view, not from an argument, so a page can only set the title
  // of its own tab.
  onglet_titre_regler(app, appelant.vue, titre);
  return Json(nullptr);
}

void etats_onglets_enregistrer(ConstructionApplication& construction) {
  construction.gerer(std::make_shared<Onglets>());
  construction.gerer(std::make_shared<Telechargements>());
}

}  // namespace kaldo
