// Windows of the GTK backend: a GtkWindow holding an optional menu bar above
// a GtkOverlay; child webviews are overlay children placed in logical pixels
// (GTK's own unit), through "get-child-position".
#include <cmath>

#include "coquille/gtk/interne.h"

namespace kaldo::gtk {

namespace {
// Runs one top-level GTK window and reports what happens to it. Public changes go through changer,
// which runs them at once on the main thread or posts them there. Queries answer from fields
// guarded by m_, which the GTK signal handlers and some setters keep current. The handlers turn
// GTK signals into events that evenement gives to the registered callback, and m_ is released
// before that callback runs. construire has to come first, since until then there is no GTK window
// to act on.
int arrondi(double v) { return static_cast<int>(std::lround(v)); }
}  // namespace

// label_ is copied from options before options is moved into options_. This relies on the class
// declaring label_ ahead of options_, because members are initialised in declaration order.
FenetreGtk::FenetreGtk(ApplicationGtk& app, OptionsFenetre options)
    : app_(app), label_(options.label), options_(std::move(options)) {
  // A provisional size until construire applies the scale factor. Negative values are raised to 0
  // before the cast, as converting a negative double to an unsigned integer is undefined.
  taille_ = {static_cast<uint32_t>(std::max(0.0, std::round(options_.taille.largeur))),
             static_cast<uint32_t>(std::max(0.0, std::round(options_.taille.hauteur)))};
  titre_ = options_.titre;
}

FenetreGtk::~FenetreGtk() = default;

void FenetreGtk::construire() {
  fenetre_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(fenetre_, options_.titre.c_str());
  gtk_window_set_default_size(fenetre_, arrondi(options_.taille.largeur), arrondi(options_.taille.hauteur));
  if (auto& icone = app_.description().icone) {
    if (GdkPixbuf* p = pixbuf_depuis(*icone)) {
      gtk_window_set_icon(fenetre_, p);
      // The window keeps its own reference to the icon, so ours is dropped here.
      g_object_unref(p);
    }
  }
  boite_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  surface_ = GTK_OVERLAY(gtk_overlay_new());
  // The overlay's own child only gives it a size; the webviews float above.
  GtkWidget* fond = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(surface_), fond);
  // The minimum is set on the overlay and not on the window, so the height of a menu bar comes on
  // top of it.
  if (options_.taille_min) {
    gtk_widget_set_size_request(GTK_WIDGET(surface_), arrondi(options_.taille_min->largeur),
                                arrondi(options_.taille_min->hauteur));
  }
  // Packed from the end and expanding, while installer_menu packs its bar from the start: the bar
  // stays above, whenever it is added.
  gtk_box_pack_end(GTK_BOX(boite_), GTK_WIDGET(surface_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(fenetre_), GTK_WIDGET(boite_));
  // The handlers get a bare pointer to this object and take no reference, so the object has to
  // outlive the GTK window.
  g_signal_connect(surface_, "get-child-position", G_CALLBACK(sur_position_enfant), this);
  g_signal_connect(surface_, "size-allocate", G_CALLBACK(sur_allocation), this);
  g_signal_connect(fenetre_, "delete-event", G_CALLBACK(sur_suppression), this);
  g_signal_connect(fenetre_, "destroy", G_CALLBACK(sur_destruction), this);
  g_signal_connect(fenetre_, "window-state-event", G_CALLBACK(sur_etat), this);
  g_signal_connect(fenetre_, "map-event", G_CALLBACK(sur_affichage), this);
  g_signal_connect(fenetre_, "configure-event", G_CALLBACK(sur_configuration), this);
  g_signal_connect(fenetre_, "focus-in-event", G_CALLBACK(sur_focus), this);
  g_signal_connect(fenetre_, "focus-out-event", G_CALLBACK(sur_focus), this);
  g_signal_connect(fenetre_, "notify::scale-factor", G_CALLBACK(sur_echelle), this);
  // The inner widgets are shown one by one. The window itself stays hidden until options_.visible
  // is examined below.
  gtk_widget_show(fond);
  gtk_widget_show(GTK_WIDGET(surface_));
  gtk_widget_show(GTK_WIDGET(boite_));
  {
    std::lock_guard<std::mutex> g(m_);
    echelle_ = gtk_widget_get_scale_factor(GTK_WIDGET(fenetre_));
    // The cache holds physical pixels: 800 x 600 asked for at scale 2 is stored as 1600 x 1200. A
    // first allocation of just that size then raises no resize event.
    taille_ = {static_cast<uint32_t>(std::lround(options_.taille.largeur * echelle_)),
               static_cast<uint32_t>(std::lround(options_.taille.hauteur * echelle_))};
  }
  if (auto menu = app_.menu_application()) installer_menu(menu);
  if (options_.visible) {
    gtk_widget_show(GTK_WIDGET(fenetre_));
    // Locked only after the show, because signal handlers such as sur_allocation can run inside
    // that GTK call and take m_ themselves; a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(m_);
    visible_ = true;
  }
}

// Off the main thread, success means only that the work was queued; what happens when it runs is
// not reported back.
Resultat<void> FenetreGtk::changer(std::function<void(FenetreGtk&)> travail) {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  if (app_.sur_fil_principal()) {
    if (fenetre_) travail(*this);
    return {};
  }
  // The captured shared pointer keeps the object alive until the work runs. The window may be
  // destroyed in the meantime, hence the second check inside.
  app_.poster([moi = shared_from_this(), travail = std::move(travail)] {
    if (moi->existe() && moi->fenetre_) travail(*moi);
  });
  return {};
}

// --- queries: caches kept by the main thread --------------------------------

Resultat<TaillePhysique> FenetreGtk::taille_interieure() const {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return taille_;
}
Resultat<double> FenetreGtk::facteur_echelle() const {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return echelle_;
}
Resultat<bool> FenetreGtk::plein_ecran() const {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return plein_ecran_;
}
Resultat<bool> FenetreGtk::visible() const {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return visible_;
}
Resultat<std::string> FenetreGtk::titre() const {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return titre_;
}

// --- changes ------------------------------------------------------------------

Resultat<void> FenetreGtk::montrer() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Set ahead of the posted work, so that visible() called right after montrer from another
    // thread already answers true. The lock ends before changer, which may run GTK handlers that
    // need it.
    if (existe()) visible_ = true;
  }
  return changer([](FenetreGtk& f) {
    gtk_widget_show(GTK_WIDGET(f.fenetre_));
    gtk_window_present(f.fenetre_);
  });
}
Resultat<void> FenetreGtk::cacher() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (existe()) visible_ = false;
  }
  return changer([](FenetreGtk& f) { gtk_widget_hide(GTK_WIDGET(f.fenetre_)); });
}
Resultat<void> FenetreGtk::focaliser() {
  return changer([](FenetreGtk& f) { gtk_window_present(f.fenetre_); });
}
Resultat<void> FenetreGtk::restaurer() {
  return changer([](FenetreGtk& f) { gtk_window_deiconify(f.fenetre_); });
}
Resultat<void> FenetreGtk::minimiser() {
  return changer([](FenetreGtk& f) { gtk_window_iconify(f.fenetre_); });
}
Resultat<void> FenetreGtk::titre_regler(std::string titre) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (existe()) titre_ = titre;
  }
  return changer([titre](FenetreGtk& f) { gtk_window_set_title(f.fenetre_, titre.c_str()); });
}
// The window may survive this: the close request arrives at sur_suppression, where the callback
// can refuse it.
Resultat<void> FenetreGtk::fermer() {
  // A request, as if the user had clicked the close button.
  return changer([](FenetreGtk& f) { gtk_window_close(f.fenetre_); });
}
Resultat<void> FenetreGtk::menu_regler(std::shared_ptr<Menu> menu) {
  // A null menu is accepted and takes the current bar away; only a non-null menu of another class
  // is refused.
  if (menu && !std::dynamic_pointer_cast<MenuGtk>(menu)) return erreur("menu étranger");
  return changer([menu](FenetreGtk& f) { f.installer_menu(menu); });
}
Resultat<void> FenetreGtk::sur_evenement(std::function<void(Application&, EvenementFenetre&)> rappel) {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  rappel_ = std::move(rappel);
  return {};
}

Resultat<std::shared_ptr<VueWeb>> FenetreGtk::vue_ajouter(OptionsVue options) {
  if (!existe()) return erreur("la fenêtre " + label_ + " n'existe plus");
  if (options.label.empty()) return erreur("vue sans label");
  // Webviews and windows share one set of labels, so a webview cannot take the label of a window
  // either.
  if (app_.vue(options.label) || app_.fenetre(options.label)) {
    return erreur("le label " + options.label + " existe déjà");
  }
  auto vue = std::make_shared<VueGtk>(app_, shared_from_this(), std::move(options));
  // Registered before it is built, so the label is already taken while construction waits in the
  // queue. Both failure paths below have to withdraw it again.
  app_.vue_inscrire(vue);
  if (app_.sur_fil_principal()) {
    auto r = vue->construire();
    if (!r.ok()) {
      app_.vue_retiree(vue->label());
      return erreur(r.erreur());
    }
  } else {
    // Here the caller gets the webview before it is built. A failed construction is not returned
    // to it; the webview is just withdrawn.
    app_.poster([vue, &app = app_] {
      if (!vue->construire().ok()) app.vue_retiree(vue->label());
    });
  }
  return std::shared_ptr<VueWeb>(vue);
}

// --- main thread ----------------------------------------------------------------

void FenetreGtk::installer_menu(const std::shared_ptr<Menu>& menu) {
  if (barre_menu_) {
    gtk_widget_destroy(barre_menu_);
    barre_menu_ = nullptr;
  }
  if (raccourcis_) {
    gtk_window_remove_accel_group(fenetre_, raccourcis_);
    // The window held one reference to the group and this object another, from
    // gtk_accel_group_new; both must go.
    g_object_unref(raccourcis_);
    raccourcis_ = nullptr;
  }
  auto m = std::dynamic_pointer_cast<MenuGtk>(menu);
  // With a null menu the work ends here, the old bar and its shortcuts already removed.
  if (!m) return;
  raccourcis_ = gtk_accel_group_new();
  gtk_window_add_accel_group(fenetre_, raccourcis_);
  barre_menu_ = gtk_menu_bar_new();
  m->remplir(GTK_MENU_SHELL(barre_menu_), app_, raccourcis_);
  gtk_box_pack_start(boite_, barre_menu_, FALSE, FALSE, 0);
  gtk_widget_show_all(barre_menu_);
  // The first menu bar grows the window so that the inner size asked for at
  // creation stays below it.
  if (!barre_installee_) {
    // Done once per window, so later menus do not grow it again. With 800 x 600 asked for and a
    // bar 25 high, the window becomes 800 x 625.
    barre_installee_ = true;
    int min = 0, nat = 0;
    gtk_widget_get_preferred_height(barre_menu_, &min, &nat);
    int l = arrondi(options_.taille.largeur), h = arrondi(options_.taille.hauteur) + nat;
    gtk_window_set_default_size(fenetre_, l, h);
    gtk_window_resize(fenetre_, l, h);
  }
}

void FenetreGtk::placer(GtkWidget* enfant, PositionLogique p, TailleLogique t) {
  // Sizes are clamped at 0 but positions may be negative. The rectangle is only stored here; the
  // queued resize makes the overlay ask sur_position_enfant for it.
  places_[enfant] = GdkRectangle{arrondi(p.x), arrondi(p.y), std::max(0, arrondi(t.largeur)),
                                 std::max(0, arrondi(t.hauteur))};
  gtk_widget_queue_resize(GTK_WIDGET(surface_));
}

// The map is keyed by widget address, so a stale entry could give its place to a later widget
// allocated at the same address.
void FenetreGtk::oublier(GtkWidget* enfant) { places_.erase(enfant); }

gboolean FenetreGtk::sur_position_enfant(GtkOverlay*, GtkWidget* enfant, GdkRectangle* r, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  auto it = f->places_.find(enfant);
  // FALSE leaves a child without a stored place to GTK's default overlay placement.
  if (it == f->places_.end()) return FALSE;
  *r = it->second;
  // A webview's minimum size must not push the rectangle.
  int min = 0, nat = 0;
  // The results are unused. GTK 3 warns when a widget is allocated without having been asked for
  // its preferred size.
  gtk_widget_get_preferred_width(enfant, &min, &nat);
  gtk_widget_get_preferred_height(enfant, &min, &nat);
  return TRUE;
}

void FenetreGtk::evenement(EvenementFenetre& e) {
  std::function<void(Application&, EvenementFenetre&)> r;
  {
    std::lock_guard<std::mutex> g(m_);
    // Copied under the lock and called outside it, so the callback may query this window, or even
    // replace itself through sur_evenement, without a deadlock.
    r = rappel_;
  }
  if (r) r(app_, e);
}

void FenetreGtk::sur_allocation(GtkWidget* w, GdkRectangle* a, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  double echelle = gtk_widget_get_scale_factor(w);
  TaillePhysique t{static_cast<uint32_t>(std::max(0, a->width) * echelle),
                   static_cast<uint32_t>(std::max(0, a->height) * echelle)};
  {
    std::lock_guard<std::mutex> g(f->m_);
    // GTK can allocate the same size again; only a real change goes on to raise an event.
    if (t == f->taille_) return;
    f->taille_ = t;
  }
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::Redimensionnee;
  e.taille = t;
  e.echelle = echelle;
  // Outside the size allocation: the handler may move and resize webviews.
  f->app_.poster([moi = f->shared_from_this(), e]() mutable {
    if (moi->existe()) moi->evenement(e);
  });
}

void FenetreGtk::sur_echelle(GObject*, GParamSpec*, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  double echelle = gtk_widget_get_scale_factor(GTK_WIDGET(f->fenetre_));
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::EchelleChangee;
  {
    std::lock_guard<std::mutex> g(f->m_);
    // The size sent along is the cached one. If the physical size changes too, sur_allocation
    // reports that in an event of its own.
    if (echelle == f->echelle_) return;
    f->echelle_ = echelle;
    e.taille = f->taille_;
  }
  e.echelle = echelle;
  f->evenement(e);
}

gboolean FenetreGtk::sur_suppression(GtkWidget*, GdkEvent*, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  auto garde = f->shared_from_this();
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::FermetureDemandee;
  // Called directly and not posted, since the callback's answer in e.empecher is needed for the
  // return value.
  f->evenement(e);
  return e.empecher ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void FenetreGtk::sur_destruction(GtkWidget*, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  auto garde = f->shared_from_this();
  // Lets the teardown run once, even if the signal is emitted again. existe_ turns false before
  // the callback runs, so changes it asks of this window return an error instead of reaching dead
  // widgets.
  if (!f->existe_.exchange(false)) return;
  f->fenetre_ = nullptr;
  f->barre_menu_ = nullptr;
  f->places_.clear();
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::Detruite;
  f->evenement(e);
  // garde is still needed here: label_ belongs to this object, which may lose its other owners
  // during the call.
  f->app_.fenetre_detruite(f->label_);
}

gboolean FenetreGtk::sur_etat(GtkWidget*, GdkEventWindowState* e, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  {
    std::lock_guard<std::mutex> g(f->m_);
    // Read from the state GTK reports, so full screen set or left through the window manager is
    // cached as well.
    f->plein_ecran_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  // Un-minimized: by the task bar, the window manager or ourselves.
  if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
    f->revenue();
  return FALSE;
}

// Mapped again after a hide (or, for some window managers, after a minimize).
gboolean FenetreGtk::sur_affichage(GtkWidget*, GdkEvent*, gpointer moi) {
  static_cast<FenetreGtk*>(moi)->revenue();
  return FALSE;
}

// Outside GDK's signal: the handler may add webviews. Both signals may come
// for one return; the handler takes a second one as a no-op.
void FenetreGtk::revenue() {
  app_.poster([moi = shared_from_this()] {
    EvenementFenetre e;
    e.genre = EvenementFenetre::Genre::Montree;
    if (moi->existe()) moi->evenement(e);
  });
}

gboolean FenetreGtk::sur_configuration(GtkWidget*, GdkEventConfigure* c, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  // An x_ of -1 means no position is known yet, so the first event only records one. After that,
  // going from (100, 50) to (120, 50) raises Deplacee, while a pure resize does not.
  if (f->x_ != -1 && (c->x != f->x_ || c->y != f->y_)) {
    EvenementFenetre e;
    e.genre = EvenementFenetre::Genre::Deplacee;
    {
      std::lock_guard<std::mutex> g(f->m_);
      e.taille = f->taille_;
      e.echelle = f->echelle_;
    }
    // Stored before the callback, so a configure event handled while it runs is compared with the
    // new position.
    f->x_ = c->x;
    f->y_ = c->y;
    f->evenement(e);
  }
  f->x_ = c->x;
  f->y_ = c->y;
  return FALSE;
}

gboolean FenetreGtk::sur_focus(GtkWidget*, GdkEventFocus* fe, gpointer moi) {
  auto* f = static_cast<FenetreGtk*>(moi);
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::Focus;
  // One handler serves both focus signals; the event's own flag tells gain from loss.
  e.focus = fe->in != 0;
  f->evenement(e);
  return FALSE;
}

}  // namespace kaldo::gtk
