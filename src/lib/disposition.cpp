/*
 * Computes the bar's height and the content area, moves the webviews to match, and builds the
 * snapshot of tabs sent to the bar. Pure functions hold the geometry; the others feed them from
 * the window and the shared `Onglets` state, whose lock is held only to copy or change fields.
 * When the bar page reports its usable height, `barre_calibre` stores a correction and lays
 * everything out again.
 */
#include "lib/disposition.h"

#include <cmath>

#include "lib/commandes.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "lib/onglets.h"

namespace kaldo {

namespace {

std::shared_ptr<Onglets> etat_onglets(Application& app) { return app.etat<Onglets>(); }

// Used as a divisor, so a failed, zero, negative, NaN or infinite factor becomes 1.
double echelle_de(Fenetre& f) {
  auto e = f.facteur_echelle();
  if (!e.ok() || !(*e > 0) || !std::isfinite(*e)) return 1.0;
  return *e;
}

}  // namespace

// A single tab with neither WhatsApp nor an update waiting needs no bar. An unknown full-screen
// state counts as not full screen, giving 40.
double barre_hauteur_pour(size_t onglets, bool wa_actif, bool maj_prete, std::optional<bool> plein_ecran) {
  if (onglets <= 1 && !wa_actif && !maj_prete) return 0.0;
  return plein_ecran.value_or(false) ? BARRE_COMPACTE : BARRE_NORMALE;
}

// For 1280 by 800 with a bar of 40 and a correction of 4, the area starts at y 44 and is 756 high.
// A window shorter than the bar gives height 0, never a negative one.
ZoneRect zone_pour(double largeur, double hauteur, double barre, double correction) {
  double h = hauteur - correction - barre;
  return {0.0, barre + correction, largeur, h > 0 ? h : 0.0};
}

double correction_candidate(double hauteur_vue, double hauteur_utile) {
  double c = hauteur_vue - hauteur_utile;
  if (std::isnan(c) || c < 0) return 0.0;
  return c;
}

std::optional<std::string> maj_prete_lire(Application& app) {
  auto m = app.etat<MajPrete>();
  if (!m) return std::nullopt;
  std::lock_guard l(m->verrou);
  return m->version;
}

double barre_hauteur(Application& app) {
  size_t n = onglets_compter(app);
  bool wa = wa_actif(app);
  bool maj = maj_prete_lire(app).has_value();
  // Settles the no-bar case before the window is asked for its full-screen state.
  if (n <= 1 && !wa && !maj) return 0.0;
  std::optional<bool> plein;
  if (auto p = app.fenetre(FENETRE_ONGLETS)) {
    auto r = p->plein_ecran();
    if (r.ok()) plein = *r;
  }
  return barre_hauteur_pour(n, wa, maj, plein);
}

double barre_correction_lire(Application& app) {
  auto o = etat_onglets(app);
  if (!o) return 0.0;
  std::lock_guard l(o->verrou);
  return o->correction_barre;
}

ZoneRect zone_contenu_calculer(Application& app) {
  double echelle = 1.0;
  // Stands in when the window or its size is unavailable. Otherwise the size is divided by the
  // scale: 2560 wide at factor 2 gives 1280.
  double largeur = 1280, hauteur = 800;
  if (auto p = app.fenetre(FENETRE_ONGLETS)) {
    echelle = echelle_de(*p);
    if (auto t = p->taille_interieure(); t.ok()) {
      largeur = t->largeur / echelle;
      hauteur = t->hauteur / echelle;
    }
  }
  return zone_pour(largeur, hauteur, barre_hauteur(app), barre_correction_lire(app));
}

void vues_disposer(Application& app) {
  auto p = app.fenetre(FENETRE_ONGLETS);
  if (!p) return;
  double echelle = echelle_de(*p);
  auto t = p->taille_interieure();
  if (!t.ok()) return;
  double largeur = t->largeur / echelle, hauteur = t->hauteur / echelle;
  double barre = barre_hauteur(app);
  double correction = barre_correction_lire(app);
  if (auto b = app.vue(VUE_BARRE_ONGLETS)) {
    if (barre <= 0) {
      (void)b->cacher();
    } else {
      (void)b->deplacer({0, 0});
      (void)b->redimensionner({largeur, barre + correction});
      (void)b->montrer();
    }
  }
  (void)app.emettre_vers(VUE_BARRE_ONGLETS, "barre-compacte", Json(barre > 0 && barre <= BARRE_COMPACTE));
  auto zone = zone_pour(largeur, hauteur, barre, correction);
  std::vector<std::string> labels;
  if (auto o = etat_onglets(app)) {
    std::lock_guard l(o->verrou);
    labels = o->labels;
  }
  // The WhatsApp view is not taken from the tab list, so it is added here to get the same area as
  // the tabs.
  labels.emplace_back("whatsapp");
  for (const auto& l : labels) {
    if (auto v = app.vue(l)) {
      (void)v->deplacer({zone.x, zone.y});
      (void)v->redimensionner({zone.largeur, zone.hauteur});
    }
  }
}

void barre_calibre(Application& app, double hauteur_utile) {
  auto p = app.fenetre(FENETRE_ONGLETS);
  auto b = app.vue(VUE_BARRE_ONGLETS);
  if (!p || !b) return;
  auto taille = b->taille();  // logical already
  if (!taille.ok()) return;
  double candidate = correction_candidate(taille->hauteur, hauteur_utile);
  // A page that reports a height of 0 (hidden bar, page still loading) must
  // not push the tabs down by the whole bar webview: the correction never
  // exceeds the bar's own height.
  candidate = std::min(candidate, barre_hauteur(app));
  auto o = etat_onglets(app);
  if (!o) return;
  {
    std::lock_guard l(o->verrou);
    // Laying out resizes the bar webview, which can make its page report again. If a page loses 4
    // pixels, a view of 40 reports 36 and the correction becomes 4; the view of 44 then reports
    // 40, the correction is still 4, and the exchange stops here.
    if (std::fabs(o->correction_barre - candidate) < 0.5) return;
    o->correction_barre = candidate;
  }
  // Called after the lock is released, because `vues_disposer` takes it again.
  vues_disposer(app);
}

EtatOnglets onglets_etat_construire(Application& app) {
  EtatOnglets e;
  e.whatsapp = wa_resume_app(app);
  e.maj_prete = maj_prete_lire(app);
  if (auto o = etat_onglets(app)) {
    std::lock_guard l(o->verrou);
    for (const auto& label : o->labels) {
      auto t = o->titres.find(label);
      // A tab with no recorded title is sent with an empty one.
      e.onglets.push_back({label, t == o->titres.end() ? std::string() : t->second, o->actif == label});
    }
    // Stays at its default, true, when there is no tab state.
    e.peut_ajouter = o->hors_impression() < ONGLETS_MAX;
  }
  return e;
}

JsonOrdonne onglets_etat_json(const EtatOnglets& etat) { return enregistrement_vers_json(etat); }

void onglets_publier(Application& app) {
  auto e = onglets_etat_construire(app);
  (void)app.emettre_vers(VUE_BARRE_ONGLETS, "onglets-maj", onglets_etat_json(e));
  // The hook is optional: a missing state or an empty function just skips the tray.
  if (auto c = app.etat<CrochetsBarre>(); c && c->tray_rafraichir) c->tray_rafraichir(app);
}

Reponse commande_onglets_etat(Application& app) { return onglets_etat_json(onglets_etat_construire(app)); }

Reponse commande_barre_calibre(Application& app, double hauteur_utile) {
  barre_calibre(app, hauteur_utile);
  return Json(nullptr);
}

}  // namespace kaldo
