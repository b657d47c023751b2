// The simulated shell (see simulee.h).
#include "coquille/simulee/simulee.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/signaux.h"

namespace kaldo {

// Plays the windows, webviews, menus, tray icons and dialogs of a desktop shell in memory, and
// keeps a journal of what is done to them. The data sits in one Etat behind one mutex; window and
// view handles hold a shared pointer to it plus a label and a serial. A change asked for off the
// main thread waits in a queue that executer_postes empties. The expected order is construire,
// then executer, then the calls that play the user or the page. Callbacks into the application run
// with the mutex released, because they may come back through the handles.
std::string nombre_journal(double v) {
  // Whole values print without a decimal part, so 800.0 gives "800" and 1.5 falls through to "%g"
  // and gives "1.5". The bound keeps the cast within long long, and the isfinite test comes first
  // so that NaN and infinities go to snprintf instead of the cast.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  char tampon[32];
  std::snprintf(tampon, sizeof tampon, "%g", v);
  return tampon;
}

namespace {

// A static inside a function is built on first use, so the hook can be set from another static's
// initialisation. The hook and its lock belong to the process, not to one shell: each shell built
// afterwards sees the same hook.
std::mutex& crochet_apres_etats_verrou() {
  static std::mutex m;
  return m;
}
std::function<void(Application&)>& crochet_apres_etats_reference() {
  static std::function<void(Application&)> f;
  return f;
}
// Returns a copy, so that the caller runs the hook with this lock released; a hook that itself
// calls apres_etats then does not block.
std::function<void(Application&)> crochet_apres_etats() {
  std::lock_guard<std::mutex> g(crochet_apres_etats_verrou());
  return crochet_apres_etats_reference();
}

std::string taille_texte(TailleLogique t) { return nombre_journal(t.largeur) + "x" + nombre_journal(t.hauteur); }
std::string position_texte(PositionLogique p) { return nombre_journal(p.x) + "," + nombre_journal(p.y); }
std::string cite(const std::string& s) { return "\"" + s + "\""; }
std::string oui_non(bool b) { return b ? "oui" : "non"; }

const char* genre_texte(DescriptionElement::Genre g) {
  switch (g) {
    case DescriptionElement::Genre::Normal: return "normal";
    case DescriptionElement::Genre::Case: return "case";
    case DescriptionElement::Genre::Separateur: return "separateur";
    case DescriptionElement::Genre::SousMenu: return "sous_menu";
    case DescriptionElement::Genre::Predefini: return "predefini";
  }
  return "?";
}

// Each group of three bytes becomes four characters, and '=' fills the places of missing bytes.
// The single byte 0x4D gives n = 0x4D0000, then the indices 19 and 16, hence "TQ==". Empty input
// gives an empty string.
std::string base64(const std::vector<uint8_t>& o) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  for (size_t i = 0; i < o.size(); i += 3) {
    uint32_t n = o[i] << 16;
    if (i + 1 < o.size()) n |= o[i + 1] << 8;
    if (i + 2 < o.size()) n |= o[i + 2];
    r += t[(n >> 18) & 63];
    r += t[(n >> 12) & 63];
    r += i + 1 < o.size() ? t[(n >> 6) & 63] : '=';
    r += i + 2 < o.size() ? t[n & 63] : '=';
  }
  return r;
}

class ApplicationSimulee;

}  // namespace

// The state shared by the shell, the application and its handles. Unless a method says it runs
// unlocked, it expects `m` to be held by the caller or takes it itself; `m` is not recursive, so
// code running under it must not call a method that locks.
struct CoquilleSimulee::Etat {
  struct DonneesFenetre {
    // Tells apart two windows that bore the same label in turn: a handle made for the first no
    // longer matches once the second exists.
    uint64_t serie = 0;
    FenetreObservee obs;
    // When set, this is the inner size reported, in place of the logical size times the scale.
    std::optional<TaillePhysique> physique;
    std::function<void(Application&, EvenementFenetre&)> gestionnaire;
    std::shared_ptr<Menu> menu;
  };
  struct DonneesVue {
    uint64_t serie = 0;
    VueObservee obs;
    OptionsVue options;
    // Events delivered to the current document; a new document empties the list.
    std::vector<std::pair<std::string, Json>> recus;
  };

  mutable std::mutex m;
  // The main thread is the one that creates the shell, since the state is built in its
  // constructor. changer, quitter and the dialog compare against it.
  std::thread::id principal = std::this_thread::get_id();
  std::vector<std::string> journal;
  // The key is an operation ("vue_ajouter") or an operation and a label ("vue_ajouter:a"); the
  // value is the error text to return.
  std::map<std::string, std::string> echecs;
  std::deque<std::function<void()>> postes;
  std::vector<std::string> arguments;
  double echelle_defaut = 1.0;
  std::map<std::string, TaillePhysique> tailles_forcees;
  std::deque<bool> reponses_dialogue;
  // One counter for windows and views, raised before use, so that no two of them share a serial
  // and 0 is never given out.
  uint64_t serie = 0;
  long long abonnement_suivant = 0;
  std::map<std::string, DonneesFenetre> fenetres;
  std::vector<std::string> ordre_fenetres;
  std::map<std::string, DonneesVue> vues;
  std::vector<std::string> ordre_vues;
  std::vector<DonneesVue> fermees;  // by vues_fermer, in order
  std::vector<std::function<void(Resultat<void>)>> effacements;
  std::vector<EmissionObservee> emissions;
  bool boucle = false;
  // Empty until the run ends: set by sortie, by a failed preparation or by terminer_processus.
  std::optional<int> code;
  std::optional<std::string> erreur_preparation;
  std::shared_ptr<Menu> menu_app;
  // By icon id: the tooltip text, then the menu.
  std::map<std::string, std::pair<std::string, std::shared_ptr<Menu>>> trays;
  std::set<std::string> trays_sans_hote;  // icons no panel shows
  std::function<void(Application&, const std::string&)> gestionnaire_menu;
  RappelExecution rappel;
  std::shared_ptr<Application> app;
  // Points into `app`, so it is set with it in construire and cleared before the application is
  // released.
  Pont* pont = nullptr;

  bool principal_ici() const { return std::this_thread::get_id() == principal; }
  void noter(std::string ligne) { journal.push_back(std::move(ligne)); }

  // Under the lock.
  std::optional<std::string> echec(const std::string& op, const std::string& label) {
    // The entry for this very label wins over the one for the whole operation. The failure is not
    // used up: it comes back on each call until reussir removes its key.
    auto it = echecs.find(op + ":" + label);
    if (it == echecs.end()) it = echecs.find(op);
    if (it == echecs.end()) return std::nullopt;
    noter("echec " + op + " " + label + ": " + it->second);
    return it->second;
  }

  bool fenetre_existe(const std::string& l, uint64_t s) const {
    auto it = fenetres.find(l);
    return it != fenetres.end() && it->second.serie == s;
  }
  bool vue_existe(const std::string& l, uint64_t s) const {
    auto it = vues.find(l);
    return it != vues.end() && it->second.serie == s;
  }

  // A change: at once on the main thread, posted otherwise. `existe` and
  // `action` run under the lock.
  Resultat<void> changer(const std::string& op, const std::string& label, std::function<bool()> existe,
                         std::function<void()> action, std::string ligne) {
    std::lock_guard<std::mutex> g(m);
    // An injected failure is looked up when the call is made, even if the change itself would be
    // posted; one added after the call does not touch a change already in the queue.
    if (auto e = echec(op, label)) return erreur(*e);
    if (!existe()) return erreur(label + " n'existe plus");
    if (principal_ici()) {
      action();
      noter(std::move(ligne));
    } else {
      // The caller has already been told of success when this runs. The target may have closed
      // meanwhile, so `existe` is asked again and the change is dropped without a journal line if
      // it has. The journal thus shows changes in the order they took effect, not the order they
      // were asked for. The capture is a plain `this`: a shared pointer would make the state own
      // itself through its own queue.
      postes.push_back([this, existe, action, ligne] {
        std::lock_guard<std::mutex> g2(m);
        if (!existe()) return;
        action();
        noter(ligne);
      });
    }
    return {};
  }

  void poster(std::function<void()> f) {
    std::lock_guard<std::mutex> g(m);
    postes.push_back(std::move(f));
  }

  // With the lock held: the window's new visibility and minimized state.
  // Back on screen, it gets the event Montree, posted (`poster_evenement`)
  // or for the caller to deliver; true then.
  bool afficher(DonneesFenetre& f, bool visible, bool minimisee, bool poster_evenement) {
    // Being on screen means visible and not minimized, and the old value must be read before the
    // fields are overwritten. For a window both hidden and minimized, montrer sets visible but
    // gives no event; the later restaurer brings it on screen and gives Montree.
    const bool avant = f.obs.visible && !f.obs.minimisee;
    f.obs.visible = visible;
    f.obs.minimisee = minimisee;
    if (avant || !visible || minimisee) return false;
    if (poster_evenement) {
      // Pushed straight into the queue because the lock is held, and poster would take it again.
      // The label is copied and looked up afresh when the work runs, so a window closed in between
      // gets nothing.
      postes.push_back([this, label = f.obs.label] {
        EvenementFenetre ev;
        ev.genre = EvenementFenetre::Genre::Montree;
        evenement(label, ev);
      });
    }
    return true;
  }

  void nouveau_document(const std::string& vue) {
    // Under the lock (the bridge's own lock comes after ours).
    if (auto it = vues.find(vue); it != vues.end()) it->second.recus.clear();
    if (pont) pont->document_nouveau(vue);
  }

  // Main thread, unlocked.
  void sortie(int c) {
    // The callback is copied and called without the lock, since it may use the application.
    // Nothing happens when the loop is already over, so a second request does not overwrite the
    // first exit code.
    RappelExecution r;
    {
      std::lock_guard<std::mutex> g(m);
      if (!boucle) return;
      r = rappel;
    }
    EvenementExecution demande{EvenementExecution::Genre::SortieDemandee, c, false};
    if (r) r(*app, demande);
    // A handler that sets `empecher` on SortieDemandee keeps the loop running: no Sortie follows
    // and no code is stored.
    if (demande.empecher) return;
    EvenementExecution fin{EvenementExecution::Genre::Sortie, c, false};
    if (r) r(*app, fin);
    // The loop is marked as ended after both callbacks, so boucle_en_marche still answers true
    // inside them.
    std::lock_guard<std::mutex> g(m);
    boucle = false;
    code = c;
  }

  // Main thread, unlocked: the window closes with its webviews.
  void fermer_fenetre(const std::string& label) {
    std::function<void(Application&, EvenementFenetre&)> gestionnaire;
    bool derniere = false;
    {
      std::lock_guard<std::mutex> g(m);
      auto it = fenetres.find(label);
      if (it == fenetres.end()) return;
      // Copied before the entry is erased, because the Detruite event is sent afterwards.
      gestionnaire = it->second.gestionnaire;
      for (auto v = vues.begin(); v != vues.end();) {
        if (v->second.obs.fenetre == label) {
          // The key dies with the map entry, so the label is copied before the erase and then used
          // for the order list and the bridge.
          std::string l = v->first;
          v = vues.erase(v);
          std::erase(ordre_vues, l);
          // The view's record is already gone, so the bridge is told directly; nouveau_document
          // would only add a search that finds nothing.
          if (pont) pont->document_nouveau(l);
        } else {
          ++v;
        }
      }
      fenetres.erase(it);
      std::erase(ordre_fenetres, label);
      noter("fenetre_fermee " + label);
      derniere = fenetres.empty();
    }
    // Sent once the window and its views are out of the maps: a handler that asks the application
    // for this label gets a null pointer.
    EvenementFenetre detruite;
    detruite.genre = EvenementFenetre::Genre::Detruite;
    if (gestionnaire) gestionnaire(*app, detruite);
    // Closing the last window asks for an exit with code 0. The run callback can refuse it, which
    // leaves the loop running with no window.
    if (derniere) sortie(0);
  }

  // Main thread, unlocked.
  bool evenement(const std::string& label, EvenementFenetre& e) {
    // The handler is copied so that it stays alive if it replaces itself or closes its own window
    // while it runs. An event for an unknown label is ignored and counts as not prevented.
    std::function<void(Application&, EvenementFenetre&)> gestionnaire;
    {
      std::lock_guard<std::mutex> g(m);
      auto it = fenetres.find(label);
      if (it == fenetres.end()) return false;
      gestionnaire = it->second.gestionnaire;
    }
    if (gestionnaire) gestionnaire(*app, e);
    // A close request ends in a real close unless the handler set `empecher`; with no handler the
    // window closes. The other events change no state here, whatever the handler answers.
    if (e.genre == EvenementFenetre::Genre::FermetureDemandee && !e.empecher) fermer_fenetre(label);
    return e.empecher;
  }
};

namespace {

using Etat = CoquilleSimulee::Etat;

// A menu item whose description is held through a shared pointer, so that a posted change still
// has something to write to after the item is gone. Items have no serial, hence the existence test
// that answers true in their changes. `id` and `genre` are read without the lock because the
// changes touch the text, the check mark and the active flag, not these two.
class ElementSimule final : public ElementMenu {
 public:
  ElementSimule(std::shared_ptr<Etat> e, DescriptionElement d)
      : e_(std::move(e)), p_(std::make_shared<DescriptionElement>(std::move(d))), d_(*p_) {}
  const std::string& id() const override { return d_.id; }
  DescriptionElement::Genre genre() const override { return d_.genre; }
  Resultat<std::string> texte() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return d_.texte;
  }
  Resultat<void> texte_regler(std::string t) override {
    return e_->changer("element_texte", d_.id, [] { return true; }, [p = p_, t] { p->texte = t; },
                       "element_texte " + d_.id + " " + cite(t));
  }
  Resultat<bool> coche() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return d_.coche;
  }
  Resultat<void> cocher(bool c) override {
    // Checked before changer, so calling this on an item of another kind gives this error even
    // when a failure is injected, and leaves no journal line.
    if (d_.genre != DescriptionElement::Genre::Case) return erreur("élément sans case : " + d_.id);
    return e_->changer("element_cocher", d_.id, [] { return true; }, [p = p_, c] { p->coche = c; },
                       "element_cocher " + d_.id + " " + oui_non(c));
  }
  Resultat<void> activer(bool a) override {
    return e_->changer("element_activer", d_.id, [] { return true; }, [p = p_, a] { p->actif = a; },
                       "element_activer " + d_.id + " " + oui_non(a));
  }

  // Under the lock.
  ElementObserve observer() const {
    ElementObserve o{d_.genre, d_.id, d_.texte, d_.actif, d_.coche, d_.raccourci, {}};
    // Goes down through submenus by recursion, without locking again at each level. A child that
    // is null or of another class is left out.
    for (auto& enfant : d_.enfants) {
      if (auto* s = dynamic_cast<ElementSimule*>(enfant.get())) o.enfants.push_back(s->observer());
    }
    return o;
  }
  // The short name used in the journal's menu lists: a separator is "-", a predefined item is "@"
  // and its text, the rest go by id. A menu can so read "a,-,@b".
  std::string nom_liste() const {
    if (d_.genre == DescriptionElement::Genre::Separateur) return "-";
    if (d_.genre == DescriptionElement::Genre::Predefini) return "@" + d_.texte;
    return d_.id;
  }

 private:
  std::shared_ptr<Etat> e_;
  std::shared_ptr<DescriptionElement> p_;  // shared with posted changes
  // Bound to *p_ in the constructor, so it must stay declared after p_: members are initialised in
  // the order of their declaration.
  DescriptionElement& d_;
};

// An ordered list of items, fixed at creation; the items themselves can still change, so observer
// gives their state at the time of the call. It takes no lock, and its callers hold the state's.
class MenuSimule final : public Menu {
 public:
  explicit MenuSimule(std::vector<std::shared_ptr<ElementMenu>> el) : el_(std::move(el)) {}
  std::vector<std::shared_ptr<ElementMenu>> elements() const override { return el_; }
  std::string ids() const {
    std::string r;
    for (auto& e : el_) {
      if (!r.empty()) r += ",";
      if (auto* s = dynamic_cast<ElementSimule*>(e.get())) r += s->nom_liste();
    }
    return r;
  }
  std::vector<ElementObserve> observer() const {
    std::vector<ElementObserve> r;
    for (auto& e : el_) {
      if (auto* s = dynamic_cast<ElementSimule*>(e.get())) r.push_back(s->observer());
    }
    return r;
  }

 private:
  std::vector<std::shared_ptr<ElementMenu>> el_;
};

std::string ids_menu(const std::shared_ptr<Menu>& m) {
  // A null menu, which callers pass to remove one, gives an empty list instead of an error.
  auto* s = dynamic_cast<MenuSimule*>(m.get());
  return s ? s->ids() : std::string();
}

class TraySimule final : public IconeTray {
 public:
  TraySimule(std::shared_ptr<Etat> e, std::string id) : e_(std::move(e)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  Resultat<void> menu_regler(std::shared_ptr<Menu> menu) override {
    // The action writes through operator[], so an id with no entry yet gets one. The state is
    // captured as a plain pointer because this closure may sit in that state's own queue.
    return e_->changer("tray_menu", id_, [] { return true; },
                       [e = e_.get(), id = id_, menu] { e->trays[id].second = menu; }, "tray_menu " + id_ + " " + ids_menu(menu));
  }
  Resultat<void> infobulle_regler(std::string t) override {
    return e_->changer("tray_infobulle", id_, [] { return true; }, [e = e_.get(), id = id_, t] { e->trays[id].first = t; },
                       "tray_infobulle " + id_ + " " + cite(t));
  }
  Resultat<void> montrer(bool v) override {
    // The empty action means the request shows in the journal and nowhere else: affichee answers
    // from trays_sans_hote, which the test controls through tray_affichee.
    return e_->changer("tray_montrer", id_, [] { return true; }, [] {}, "tray_montrer " + id_ + " " + oui_non(v));
  }
  bool affichee() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return !e_->trays_sans_hote.count(id_);
  }

 private:
  std::shared_ptr<Etat> e_;
  std::string id_;
};

// A handle on a view, not the view: its data stay in Etat. Several handles may name the same view,
// and they all go stale together when it closes, because the label and serial no longer match. A
// view reopened by vues_rouvrir has a new serial, so a handle kept from before must be fetched
// again.
class VueSimulee final : public VueWeb {
 public:
  VueSimulee(std::shared_ptr<Etat> e, std::string label, std::string fenetre, uint64_t serie)
      : e_(std::move(e)), label_(std::move(label)), fenetre_(std::move(fenetre)), serie_(serie) {}
  const std::string& label() const override { return label_; }
  const std::string& fenetre() const override { return fenetre_; }
  bool existe() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return e_->vue_existe(label_, serie_);
  }
  Resultat<void> montrer() override { return simple("vue_montrer", [](Etat&, auto& v) { v.obs.visible = true; }); }
  Resultat<void> cacher() override { return simple("vue_cacher", [](Etat&, auto& v) { v.obs.visible = false; }); }
  Resultat<void> focaliser() override { return simple("vue_focaliser", [](Etat&, auto&) {}); }
  Resultat<void> imprimer() override { return simple("vue_imprimer", [](Etat&, auto&) {}); }
  Resultat<void> deplacer(PositionLogique p) override {
    return simple("vue_deplacer", [p](Etat&, auto& v) { v.obs.position = p; }, " " + position_texte(p));
  }
  Resultat<void> redimensionner(TailleLogique t) override {
    return simple("vue_redimensionner", [t](Etat&, auto& v) { v.obs.taille = t; }, " " + taille_texte(t));
  }
  // Sets the address at once, without asking the navigation handler, which is consulted by the
  // shell's own navigation. The events received by the old document are dropped.
  Resultat<void> naviguer(std::string a) override {
    return simple("vue_naviguer", [a](Etat& e, auto& v) {
      v.obs.adresse = a;
      e.nouveau_document(v.obs.label);
    }, " " + a);
  }
  Resultat<void> evaluer(std::string s) override {
    return simple("vue_evaluer", [s](Etat&, auto& v) { v.obs.evalues.push_back(s); }, " " + s);
  }
  Resultat<void> zoom_regler(double f) override {
    return simple("vue_zoom", [f](Etat&, auto& v) { v.obs.zoom = f; }, " " + nombre_journal(f));
  }
  // Success here means that the clearing has begun. `fin` waits in the state until
  // effacements_terminer is called; if this call returns an error, `fin` is not kept and will not
  // be called.
  Resultat<void> donnees_effacer(std::function<void(Resultat<void>)> fin) override {
    return simple("vue_effacer_donnees", [fin](Etat& e, auto&) { e.effacements.push_back(fin); });
  }
  Resultat<void> fermer() override {
    return simple("vue_fermer", [](Etat& e, auto& v) {
      // The label must be a copy: the erase destroys `v` and the string inside it, and the order
      // list is cleaned after that.
      std::string label = v.obs.label;
      e.nouveau_document(label);
      e.vues.erase(label);
      std::erase(e.ordre_vues, label);
    });
  }
  Resultat<std::string> adresse() const override {
    return lire<std::string>("adresse", [](auto& v) { return v.obs.adresse; });
  }
  Resultat<PositionLogique> position() const override {
    return lire<PositionLogique>("position", [](auto& v) { return v.obs.position; });
  }
  Resultat<TailleLogique> taille() const override {
    return lire<TailleLogique>("taille", [](auto& v) { return v.obs.taille; });
  }

 private:
  // `f` (Etat&, DonneesVue&) runs under the lock, maybe after this handle is gone.
  template <class F>
  Resultat<void> simple(const std::string& op, F f, std::string suite = "") {
    Etat* e = e_.get();
    std::string label = label_;
    uint64_t serie = serie_;
    return e_->changer(op, label_, [e, label, serie] { return e->vue_existe(label, serie); },
                       [e, label, f] { f(*e, e->vues[label]); }, op + " " + label_ + suite);
  }
  template <class T, class F>
  Resultat<T> lire(const std::string& op, F f) const {
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec(op, label_)) return erreur(*er);
    if (!e_->vue_existe(label_, serie_)) return erreur(label_ + " n'existe plus");
    return f(e_->vues[label_]);
  }

  std::shared_ptr<Etat> e_;
  std::string label_;
  std::string fenetre_;
  uint64_t serie_;
};

// A handle on a window, built like the view's: the label and serial must both match for a call to
// take effect. Handles obtained for an earlier window of the same label therefore cannot act on
// the new one.
class FenetreSimulee final : public Fenetre {
 public:
  FenetreSimulee(std::shared_ptr<Etat> e, std::string label, uint64_t serie)
      : e_(std::move(e)), label_(std::move(label)), serie_(serie) {}
  const std::string& label() const override { return label_; }
  bool existe() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return e_->fenetre_existe(label_, serie_);
  }
  Resultat<TaillePhysique> taille_interieure() const override {
    return lire<TaillePhysique>("taille_interieure", [](auto& f) {
      // A size set by the test or by a resize is returned as it stands. Otherwise it is derived
      // and rounded: 800 x 600 at scale 1.25 gives 1000 x 750.
      if (f.physique) return *f.physique;
      return TaillePhysique{static_cast<uint32_t>(std::lround(f.obs.taille.largeur * f.obs.echelle)),
                            static_cast<uint32_t>(std::lround(f.obs.taille.hauteur * f.obs.echelle))};
    });
  }
  Resultat<double> facteur_echelle() const override {
    return lire<double>("facteur_echelle", [](auto& f) { return f.obs.echelle; });
  }
  Resultat<bool> plein_ecran() const override {
    return lire<bool>("plein_ecran", [](auto& f) { return f.obs.plein_ecran; });
  }
  Resultat<bool> visible() const override {
    return lire<bool>("visible", [](auto& f) { return f.obs.visible; });
  }
  Resultat<std::string> titre() const override {
    return lire<std::string>("titre", [](auto& f) { return f.obs.titre; });
  }
  Resultat<void> montrer() override {
    // Showing keeps the minimized state, so a minimized window stays off screen and gets no
    // Montree. The event is posted because this runs under the lock, where a handler cannot be
    // called.
    return simple("fenetre_montrer", [](Etat& e, auto& f) { e.afficher(f, true, f.obs.minimisee, true); });
  }
  Resultat<void> cacher() override { return simple("fenetre_cacher", [](Etat&, auto& f) { f.obs.visible = false; }); }
  Resultat<void> focaliser() override { return simple("fenetre_focaliser", [](Etat&, auto&) {}); }
  Resultat<void> restaurer() override {
    // The mirror of montrer: it lifts the minimized state and leaves visibility alone, so
    // restoring a hidden window does not show it.
    return simple("fenetre_restaurer", [](Etat& e, auto& f) { e.afficher(f, f.obs.visible, false, true); });
  }
  Resultat<void> minimiser() override { return simple("fenetre_minimiser", [](Etat&, auto& f) { f.obs.minimisee = true; }); }
  Resultat<void> titre_regler(std::string t) override {
    return simple("fenetre_titre", [t](Etat&, auto& f) { f.obs.titre = t; }, " " + cite(t));
  }
  Resultat<void> menu_regler(std::shared_ptr<Menu> menu) override {
    return simple("fenetre_menu", [menu](Etat&, auto& f) {
      f.menu = menu;
      f.obs.a_menu = menu != nullptr;
    });
  }
  Resultat<void> sur_evenement(std::function<void(Application&, EvenementFenetre&)> r) override {
    // A null function takes the handler away. Called off the main thread, the new handler starts
    // to count when the queue is run, so events played before that still go to the old one.
    return simple("fenetre_gestionnaire", [r](Etat&, auto& f) {
      f.gestionnaire = r;
      f.obs.a_gestionnaire = r != nullptr;
    });
  }
  Resultat<void> fermer() override {
    // The request goes through the window-event handler, on the main thread.
    return simple("fenetre_fermer", [](Etat& etat, auto& f) {
      Etat* e = &etat;
      std::string label = f.obs.label;
      // The lock is held here, so the queue is filled directly. The journal gets "fenetre_fermer"
      // when the request is made and "fenetre_fermee" once the queued event has gone through
      // without being prevented; the window exists between the two.
      e->postes.push_back([e, label] {
        EvenementFenetre ev;
        ev.genre = EvenementFenetre::Genre::FermetureDemandee;
        e->evenement(label, ev);
      });
    });
  }
  Resultat<std::shared_ptr<VueWeb>> vue_ajouter(OptionsVue o) override {
    // Unlike the changes, creation takes effect at once on any thread, because the caller needs a
    // handle to return. A label must be non-empty and unique among the open views of all windows,
    // not just this one.
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec("vue_ajouter", o.label)) return erreur(*er);
    if (!e_->fenetre_existe(label_, serie_)) return erreur("fenêtre " + label_ + " absente");
    if (o.label.empty()) return erreur("vue sans label");
    if (e_->vues.count(o.label)) return erreur("une vue " + o.label + " existe déjà");
    Etat::DonneesVue v;
    v.serie = ++e_->serie;
    v.obs.label = o.label;
    v.obs.fenetre = label_;
    v.obs.adresse = o.adresse.absolue();
    v.obs.position = o.position;
    v.obs.taille = o.taille;
    v.obs.scripts = o.scripts;
    v.obs.dossier_donnees = o.dossier_donnees;
    v.obs.id_magasin_donnees = o.id_magasin_donnees;
    // The journal line and the observed fields read `o`, so they come before the move that hands
    // the options, handlers included, to the view's record.
    e_->noter("vue_ajouter " + o.label + " " + label_ + " " + v.obs.adresse + " " + position_texte(o.position) +
              " " + taille_texte(o.taille) + " scripts=" + std::to_string(o.scripts.size()));
    v.options = std::move(o);
    // Copied before `v` is moved into the map; the order list and the handle need them afterwards.
    std::string label = v.obs.label;
    uint64_t serie = v.serie;
    e_->vues[label] = std::move(v);
    e_->ordre_vues.push_back(label);
    return std::shared_ptr<VueWeb>(std::make_shared<VueSimulee>(e_, label, label_, serie));
  }

 private:
  template <class F>
  Resultat<void> simple(const std::string& op, F f, std::string suite = "") {
    Etat* e = e_.get();
    std::string label = label_;
    uint64_t serie = serie_;
    return e_->changer(op, label_, [e, label, serie] { return e->fenetre_existe(label, serie); },
                       [e, label, f] { f(*e, e->fenetres[label]); }, op + " " + label_ + suite);
  }
  template <class T, class F>
  Resultat<T> lire(const std::string& op, F f) const {
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec(op, label_)) return erreur(*er);
    if (!e_->fenetre_existe(label_, serie_)) return erreur(label_ + " n'existe plus");
    return f(e_->fenetres[label_]);
  }

  std::shared_ptr<Etat> e_;
  std::string label_;
  uint64_t serie_;
};

// What the application code sees as its shell. It owns the bridge, while the state owns the
// application and the application holds the state: that circle is opened by the shell's
// destructor.
class ApplicationSimulee final : public Application {
 public:
  ApplicationSimulee(std::shared_ptr<Etat> e, DescriptionApplication d, GestionnaireCommandes c)
      : e_(std::move(e)), d_(std::move(d)), pont_(*this, std::move(c)) {}

  Pont& pont() { return pont_; }
  const DescriptionApplication& description() const override { return d_; }
  const std::vector<std::string>& arguments() const override { return e_->arguments; }

  Resultat<std::shared_ptr<Fenetre>> fenetre_creer(OptionsFenetre o) override {
    // As with views, creation is immediate on any thread and the label must be non-empty and not
    // in use. A closed window's label can be taken again, and the new serial sets the two apart.
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec("fenetre_creer", o.label)) return erreur(*er);
    if (o.label.empty()) return erreur("fenêtre sans label");
    if (e_->fenetres.count(o.label)) return erreur("une fenêtre " + o.label + " existe déjà");
    Etat::DonneesFenetre f;
    f.serie = ++e_->serie;
    f.obs.label = o.label;
    f.obs.titre = o.titre;
    f.obs.taille = o.taille;
    f.obs.taille_min = o.taille_min;
    f.obs.visible = o.visible;
    // The scale is taken at creation; a later echelle_par_defaut does not reach this window.
    f.obs.echelle = e_->echelle_defaut;
    if (auto it = e_->tailles_forcees.find(o.label); it != e_->tailles_forcees.end()) f.physique = it->second;
    e_->noter("fenetre_creer " + o.label + " " + cite(o.titre) + " " + taille_texte(o.taille) +
              (o.taille_min ? " min=" + taille_texte(*o.taille_min) : std::string()) +
              (o.visible ? " visible" : " cachee"));
    uint64_t serie = f.serie;
    e_->fenetres[o.label] = std::move(f);
    e_->ordre_fenetres.push_back(o.label);
    return std::shared_ptr<Fenetre>(std::make_shared<FenetreSimulee>(e_, o.label, serie));
  }

  std::shared_ptr<Fenetre> fenetre(std::string_view label) const override {
    std::lock_guard<std::mutex> g(e_->m);
    auto it = e_->fenetres.find(std::string(label));
    if (it == e_->fenetres.end()) return nullptr;
    // A fresh handle each time, carrying the current serial. Two handles on one window are
    // different objects, so compare labels, not pointers.
    return std::make_shared<FenetreSimulee>(e_, it->first, it->second.serie);
  }
  std::shared_ptr<VueWeb> vue(std::string_view label) const override {
    std::lock_guard<std::mutex> g(e_->m);
    auto it = e_->vues.find(std::string(label));
    if (it == e_->vues.end()) return nullptr;
    return std::make_shared<VueSimulee>(e_, it->first, it->second.obs.fenetre, it->second.serie);
  }
  std::vector<std::string> fenetres_labels() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return e_->ordre_fenetres;
  }
  std::vector<std::string> vues_labels() const override {
    std::lock_guard<std::mutex> g(e_->m);
    return e_->ordre_vues;
  }

  Resultat<void> emettre(std::string_view evenement, const JsonOrdonne& charge) override {
    // An empty target is what marks a broadcast from here on, both for the bridge and for the
    // journal's "emettre".
    return emission("", std::string(evenement), charge);
  }
  Resultat<void> emettre_vers(std::string_view cible, std::string_view evenement, const JsonOrdonne& charge) override {
    return emission(std::string(cible), std::string(evenement), charge);
  }

  Resultat<std::shared_ptr<ElementMenu>> element_creer(DescriptionElement d) override {
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec("element_creer", d.id)) return erreur(*er);
    // Written before `d` is moved into the item.
    e_->noter("element_creer " + std::string(genre_texte(d.genre)) + " " + d.id + " " + cite(d.texte));
    return std::shared_ptr<ElementMenu>(std::make_shared<ElementSimule>(e_, std::move(d)));
  }
  Resultat<std::shared_ptr<Menu>> menu_creer(std::vector<std::shared_ptr<ElementMenu>> el) override {
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec("menu_creer", "")) return erreur(*er);
    auto m = std::make_shared<MenuSimule>(std::move(el));
    e_->noter("menu_creer " + m->ids());
    return std::shared_ptr<Menu>(m);
  }
  Resultat<void> menu_application_regler(std::shared_ptr<Menu> m) override {
    return e_->changer("menu_application", "", [] { return true; }, [e = e_.get(), m] { e->menu_app = m; },
                       "menu_application " + ids_menu(m));
  }
  Resultat<std::shared_ptr<IconeTray>> tray_creer(OptionsTray o) override {
    std::lock_guard<std::mutex> g(e_->m);
    if (auto er = e_->echec("tray_creer", o.id)) return erreur(*er);
    e_->noter("tray_creer " + o.id + " " + cite(o.infobulle) + (o.image ? " image " : " sans_image ") +
              ids_menu(o.menu));
    // An id already present has its tooltip and menu replaced; there is no duplicate error as for
    // windows and views.
    e_->trays[o.id] = {o.infobulle, o.menu};
    return std::shared_ptr<IconeTray>(std::make_shared<TraySimule>(e_, o.id));
  }
  void sur_evenement_menu(std::function<void(Application&, const std::string&)> r) override {
    std::lock_guard<std::mutex> g(e_->m);
    e_->gestionnaire_menu = std::move(r);
    e_->noter("gestionnaire_menu");
  }

  Resultat<bool> dialogue_avertissement(std::string titre, std::string texte, std::string oui, std::string non,
                                        std::string parent) override {
    std::lock_guard<std::mutex> g(e_->m);
    // The dialog is a blocking call, so it is refused on the main thread. This comes before the
    // injected failure and uses up no prepared answer.
    if (e_->principal_ici()) return erreur("dialogue demandé depuis le fil principal");
    if (auto er = e_->echec("dialogue", "")) return erreur(*er);
    // Prepared answers are used in order, one per dialog; when none is left the answer is no.
    bool r = false;
    if (!e_->reponses_dialogue.empty()) {
      r = e_->reponses_dialogue.front();
      e_->reponses_dialogue.pop_front();
    }
    // A parent that is not an open window is written as "aucun", so the journal tells whether the
    // dialog had a real window above it.
    bool avec_parent = e_->fenetres.count(parent) > 0;
    e_->noter("dialogue " + cite(titre) + " " + cite(texte) + " " + cite(oui) + " " + cite(non) +
              " parent=" + (avec_parent ? parent : std::string("aucun")) + " -> " + oui_non(r));
    return r;
  }

  void poster(std::function<void()> t) override { e_->poster(std::move(t)); }
  bool sur_fil_principal() const override { return e_->principal_ici(); }

  Resultat<void> quitter(int code) override {
    {
      std::lock_guard<std::mutex> g(e_->m);
      // The lock is released at the end of this block because sortie takes it again and calls the
      // run callback. Off the main thread the exit is posted, so success means that it was asked
      // for: the callback can still refuse it.
      if (!e_->boucle) return erreur("la boucle d'événements ne tourne plus");
      e_->noter("quitter " + std::to_string(code));
    }
    Etat* e = e_.get();
    if (e_->principal_ici()) e->sortie(code);
    else e_->poster([e, code] { e->sortie(code); });
    return {};
  }
  Resultat<void> vues_fermer(std::chrono::milliseconds delai) override {
    std::lock_guard<std::mutex> g(e_->m);
    if (e_->principal_ici()) return erreur("les vues ne se ferment pas depuis le fil principal");
    std::string labels;
    // Goes by the order list and not the map, which sorts by label, so that vues_rouvrir brings
    // the views back in their order of creation.
    for (const auto& label : e_->ordre_vues) {
      auto it = e_->vues.find(label);
      if (it == e_->vues.end()) continue;
      labels += (labels.empty() ? "" : ",") + label;
      // Called while the view is still in the map, so its received events are emptied before the
      // record is put aside. The record keeps its options, and so its handlers, for the reopening.
      e_->nouveau_document(label);
      e_->fermees.push_back(std::move(it->second));
      e_->vues.erase(it);
    }
    e_->ordre_vues.clear();
    e_->noter("vues_fermer " + std::to_string(delai.count()) + " " + labels);
    // An injected failure stands for an engine that did not end in time:
    // the views are closed all the same.
    auto it = e_->echecs.find("vues_fermer");
    // Looked up directly and by the bare name, after the closing: echec at the top would have
    // stopped the views from closing, and a key with a label has no effect here.
    if (it != e_->echecs.end()) {
      e_->noter("echec vues_fermer : " + it->second);
      return erreur(it->second);
    }
    return {};
  }
  Resultat<void> vues_rouvrir(std::chrono::milliseconds delai) override {
    std::lock_guard<std::mutex> g(e_->m);
    if (e_->principal_ici()) return erreur("les vues ne se rouvrent pas depuis le fil principal");
    // With nothing put aside this succeeds without a journal line, and an injected failure is not
    // looked at.
    if (e_->fermees.empty()) return {};
    std::string labels, manquees;
    for (auto& v : e_->fermees) {
      const std::string label = v.obs.label;
      // A view cannot come back if its window has closed or if its label was taken meanwhile. The
      // others are still reopened, and the missing ones are named together in the error.
      if (!e_->fenetres.count(v.obs.fenetre) || e_->vues.count(label)) {
        manquees += (manquees.empty() ? "" : ", ") + label;
        continue;
      }
      // A new webview: a new document, nothing evaluated in it yet.
      v.serie = ++e_->serie;
      v.obs.evalues.clear();
      v.recus.clear();
      labels += (labels.empty() ? "" : ",") + label;
      e_->ordre_vues.push_back(label);
      e_->vues[label] = std::move(v);
    }
    // The views that could not come back are dropped too: a second call does not try them again.
    // Their error is returned ahead of an injected one.
    e_->fermees.clear();
    e_->noter("vues_rouvrir " + std::to_string(delai.count()) + " " + labels);
    if (!manquees.empty()) return erreur("vue non rouverte : " + manquees);
    if (auto it = e_->echecs.find("vues_rouvrir"); it != e_->echecs.end()) {
      e_->noter("echec vues_rouvrir : " + it->second);
      return erreur(it->second);
    }
    return {};
  }
  void terminer_processus(int code) override {
    // A restart's old program lands nothing more once its writes are
    // suspended; the test's process goes on, so they resume here.
    if (fichiers_ecritures_suspendues()) fichiers_ecritures_reprendre();
    else (void)fichiers_differes_vider_avant_la_fin(sortie_borne(DELAI_ECRITURES_FIN, AVANCE_ECRITURES_FIN));
    // The lock is taken after the writes have been dealt with. The run ends here without
    // SortieDemandee or Sortie, so the run callback can neither see nor refuse it.
    std::lock_guard<std::mutex> g(e_->m);
    e_->noter("terminer_processus " + std::to_string(code));
    e_->boucle = false;
    e_->code = code;
  }

 private:
  Resultat<void> emission(std::string cible, std::string evenement, JsonOrdonne charge) {
    std::string ligne = cible.empty() ? "emettre " + evenement + " " + json_pour_page(charge)
                                      : "emettre_vers " + cible + " " + evenement + " " + json_pour_page(charge);
    // The receiving views are settled when the event is sent. If the change is posted, a view that
    // has closed by then is skipped, and one opened in between is not added.
    auto livraisons = pont_.livraisons(cible, evenement, charge);
    return e_->changer(cible.empty() ? "emettre" : "emettre_vers", cible, [] { return true; },
                       [e = e_.get(), cible, evenement, charge, livraisons] {
                         // Recorded even if no view receives it, so emissions shows what was sent
                         // and recus what arrived. The delivery script is not run: the event goes
                         // straight into the view's list.
                         e->emissions.push_back({cible, evenement, Json(charge), json_pour_page(charge)});
                         for (auto& [label, script] : livraisons) {
                           auto it = e->vues.find(label);
                           if (it != e->vues.end()) it->second.recus.emplace_back(evenement, charge);
                         }
                       },
                       ligne);
  }

  std::shared_ptr<Etat> e_;
  DescriptionApplication d_;
  Pont pont_;
};

// Requires a built application; message tests for it first. The cast holds because construire is
// the one place that stores an application, and it stores this class.
ApplicationSimulee& app_de(const std::shared_ptr<Etat>& e) { return static_cast<ApplicationSimulee&>(*e->app); }

}  // namespace

// ---------------------------------------------------------------------------

CoquilleSimulee::CoquilleSimulee(std::vector<std::string> arguments) : etat_(std::make_shared<Etat>()) {
  etat_->arguments = std::move(arguments);
}

// Opens the reference circles through the state, which would otherwise keep it and the application
// alive for good. What is moved into the locals is destroyed after the inner block, with the lock
// released, so a destructor that comes back to the state does not block on it.
CoquilleSimulee::~CoquilleSimulee() {
  // Posted work and handlers may hold the application; let it go.
  std::deque<std::function<void()>> postes;
  std::shared_ptr<Application> app;
  // Menus hold their items, and items hold this state: let them go too.
  std::vector<std::shared_ptr<Menu>> menus;
  decltype(etat_->trays) trays;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    postes.swap(etat_->postes);
    etat_->effacements.clear();
    etat_->rappel = nullptr;
    etat_->gestionnaire_menu = nullptr;
    menus.push_back(std::move(etat_->menu_app));
    trays.swap(etat_->trays);
    for (auto& [l, f] : etat_->fenetres) {
      f.gestionnaire = nullptr;
      menus.push_back(std::move(f.menu));
    }
    // The options hold the view's callbacks, which may have captured the application; resetting
    // them lets those captures go.
    for (auto& [l, v] : etat_->vues) v.options = OptionsVue{};
    etat_->pont = nullptr;
    app = std::move(etat_->app);
  }
}

Resultat<std::shared_ptr<Application>> CoquilleSimulee::construire(ConstructionApplication c) {
  {
    // A shell builds one application. The check has its own block because the lock must be free
    // while the application is made and its states are run.
    std::lock_guard<std::mutex> g(etat_->m);
    if (auto er = etat_->echec("construire", "")) return erreur(*er);
    if (etat_->app) return erreur("application déjà construite");
  }
  auto app = std::make_shared<ApplicationSimulee>(etat_, std::move(c.description), std::move(c.commandes));
  {
    std::lock_guard<std::mutex> g(etat_->m);
    etat_->app = app;
    etat_->pont = &app->pont();
  }
  // The application and the bridge are already stored, so a state can create windows or send
  // events. The hook comes after all the states and can therefore replace what they set up; the
  // preparation is kept for executer.
  for (auto& f : c.etats) f(*app);
  if (auto crochet = crochet_apres_etats()) crochet(*app);
  preparation_ = std::move(c.preparation);
  return std::shared_ptr<Application>(app);
}

void CoquilleSimulee::apres_etats(std::function<void(Application&)> crochet) {
  std::lock_guard<std::mutex> g(crochet_apres_etats_verrou());
  crochet_apres_etats_reference() = std::move(crochet);
}

// Does not block as a real loop would: it runs the preparation, sends Pret and returns 0 with the
// loop marked as running. From there the test moves things on, with executer_postes for the queue.
int CoquilleSimulee::executer(std::shared_ptr<Application> app, RappelExecution rappel) {
  {
    std::lock_guard<std::mutex> g(etat_->m);
    etat_->rappel = rappel;
    // Set before the preparation, because quitter refuses to work when the loop is not running.
    etat_->boucle = true;
  }
  if (preparation_) {
    auto r = preparation_(*app);
    // A failed preparation ends the run with code 1. Pret is not sent, and the error text stays
    // readable through erreur_preparation.
    if (!r.ok()) {
      std::lock_guard<std::mutex> g(etat_->m);
      etat_->noter("preparation_echouee " + r.erreur());
      etat_->erreur_preparation = r.erreur();
      etat_->boucle = false;
      etat_->code = 1;
      return 1;
    }
  }
  EvenementExecution pret{EvenementExecution::Genre::Pret, 0, false};
  if (rappel) rappel(*app, pret);
  return 0;
}

std::shared_ptr<Application> CoquilleSimulee::application() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->app;
}

std::vector<std::string> CoquilleSimulee::journal() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->journal;
}

void CoquilleSimulee::journal_vider() {
  std::lock_guard<std::mutex> g(etat_->m);
  etat_->journal.clear();
}

// Works on a copy of the journal. A line shorter than the prefix is cut to its own length and does
// not match; an empty prefix returns all lines.
std::vector<std::string> CoquilleSimulee::lignes(std::string_view prefixe) const {
  std::vector<std::string> r;
  for (auto& l : journal()) {
    if (std::string_view(l).substr(0, prefixe.size()) == prefixe) r.push_back(l);
  }
  return r;
}

// The index of the first matching line, or -1. Comparing two indices checks that one operation
// took effect before another; journal_vider starts the count again from 0.
int CoquilleSimulee::position(std::string_view prefixe) const {
  auto j = journal();
  for (size_t i = 0; i < j.size(); ++i) {
    if (std::string_view(j[i]).substr(0, prefixe.size()) == prefixe) return static_cast<int>(i);
  }
  return -1;
}

// Takes "operation" or "operation:label" and replaces the text of a failure already set under the
// same key.
void CoquilleSimulee::echouer(std::string operation, std::string erreur_texte) {
  std::lock_guard<std::mutex> g(etat_->m);
  etat_->echecs[std::move(operation)] = std::move(erreur_texte);
}

// Removes exactly the key given: lifting "vue_ajouter" leaves "vue_ajouter:a" in force.
void CoquilleSimulee::reussir(const std::string& operation) {
  std::lock_guard<std::mutex> g(etat_->m);
  etat_->echecs.erase(operation);
}

void CoquilleSimulee::echelle_par_defaut(double echelle) {
  std::lock_guard<std::mutex> g(etat_->m);
  etat_->echelle_defaut = echelle;
}

// Applies to the open window of that label and to those created later under it. The logical size
// does not move and no event is sent; redimensionner is the one that plays a resize.
void CoquilleSimulee::taille_forcee(std::string label, TaillePhysique taille) {
  std::lock_guard<std::mutex> g(etat_->m);
  if (auto it = etat_->fenetres.find(label); it != etat_->fenetres.end()) it->second.physique = taille;
  etat_->tailles_forcees[std::move(label)] = taille;
}

void CoquilleSimulee::tray_affichee(const std::string& id, bool affichee) {
  std::lock_guard<std::mutex> g(etat_->m);
  if (affichee) etat_->trays_sans_hote.erase(id);
  else etat_->trays_sans_hote.insert(id);
}

// Adds to the answers still waiting, without replacing them.
void CoquilleSimulee::dialogue_reponses(std::vector<bool> reponses) {
  std::lock_guard<std::mutex> g(etat_->m);
  for (bool r : reponses) etat_->reponses_dialogue.push_back(r);
}

// Must be called on the main thread, which is where the queued work expects to run. Each job is
// taken out under the lock and run without it, so it may post in turn; that new work runs in the
// same call and is counted.
size_t CoquilleSimulee::executer_postes() {
  size_t n = 0;
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> g(etat_->m);
      if (etat_->postes.empty()) break;
      f = std::move(etat_->postes.front());
      etat_->postes.pop_front();
    }
    f();
    ++n;
  }
  return n;
}

size_t CoquilleSimulee::postes_en_attente() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->postes.size();
}

bool CoquilleSimulee::boucle_en_marche() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->boucle;
}

std::optional<int> CoquilleSimulee::code_sortie() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->code;
}

std::optional<std::string> CoquilleSimulee::erreur_preparation() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->erreur_preparation;
}

std::shared_ptr<ReponseSimulee> CoquilleSimulee::message(const std::string& vue, const std::string& fenetre,
                                                         const std::string& adresse_document,
                                                         const std::string& texte) {
  // The reply object is shared with the callback, so an answer that comes after this function
  // returns still reaches the test. The replies are counted and not just flagged, which lets a
  // test see a second answer to one message.
  auto r = std::make_shared<ReponseSimulee>();
  // Without an application the message counts as answered once, with an explanation as its value.
  if (!etat_->app) {
    r->reponses = 1;
    r->valeur = "application absente";
    return r;
  }
  app_de(etat_).pont().recevoir(vue, fenetre, adresse_document, texte, [r](bool ok, JsonOrdonne v) {
    ++r->reponses;
    r->resolue = ok;
    // The text form is taken first, since the next line moves the value away.
    r->texte = json_pour_page(v);
    r->valeur = Json(std::move(v));
  });
  return r;
}

// Builds the message a page would send and passes it to the bridge. The given address replaces the
// view's current one, which lets a test speak from another document. An unknown view is not
// stopped here: the message leaves with an empty window label. The lock is released before the
// bridge is called.
std::shared_ptr<ReponseSimulee> CoquilleSimulee::appeler(const std::string& vue, const std::string& commande,
                                                         Json arguments, std::optional<std::string> adresse) {
  std::string fenetre, courante;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    if (auto it = etat_->vues.find(vue); it != etat_->vues.end()) {
      fenetre = it->second.obs.fenetre;
      courante = it->second.obs.adresse;
    }
  }
  Json m{{"commande", commande}, {"arguments", std::move(arguments)}};
  return message(vue, fenetre, adresse.value_or(courante), m.dump());
}

// Same path as appeler, with the bytes as base64 under "octets" in place of "arguments", and
// always from the view's current address.
std::shared_ptr<ReponseSimulee> CoquilleSimulee::appeler_octets(const std::string& vue,
                                                                const std::string& commande,
                                                                std::vector<uint8_t> octets) {
  std::string fenetre, courante;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    if (auto it = etat_->vues.find(vue); it != etat_->vues.end()) {
      fenetre = it->second.obs.fenetre;
      courante = it->second.obs.adresse;
    }
  }
  Json m{{"commande", commande}, {"octets", base64(octets)}};
  return message(vue, fenetre, courante, m.dump());
}

// Subscribes as a page does, by a command through the bridge, with an id that is not reused across
// views. It then runs all the queued work, not just its own, so pending changes take effect as
// well. False means no reply yet or a refusal.
bool CoquilleSimulee::abonner(const std::string& vue, const std::string& evenement) {
  long long id;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    id = ++etat_->abonnement_suivant;
  }
  auto r = appeler(vue, std::string(op::EVENEMENT_ECOUTER), Json{{"evenement", evenement}, {"id", id}});
  executer_postes();
  return r->repondue() && r->resolue;
}

// Holds what arrived since the last new document, so read it before a navigation. An unknown or
// closed view gives an empty list.
std::vector<std::pair<std::string, Json>> CoquilleSimulee::evenements_recus(const std::string& vue) const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->vues.find(vue);
  return it == etat_->vues.end() ? std::vector<std::pair<std::string, Json>>{} : it->second.recus;
}

std::vector<EmissionObservee> CoquilleSimulee::emissions() const {
  std::lock_guard<std::mutex> g(etat_->m);
  return etat_->emissions;
}

// Plays a navigation begun by the page. An unknown view is blocked; a view with no handler lets it
// through. A subframe asks the handler too, but leaves the view's address and received events as
// they are.
Decision CoquilleSimulee::navigation(const std::string& vue, const std::string& adresse, bool cadre_principal) {
  std::function<Decision(Application&, const DemandeNavigation&)> h;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->vues.find(vue);
    if (it == etat_->vues.end()) return Decision::Bloquer;
    h = it->second.options.navigation;
  }
  Decision d = h ? h(*etat_->app, DemandeNavigation{adresse, cadre_principal}) : Decision::Autoriser;
  if (d == Decision::Autoriser && cadre_principal) charger(vue, adresse);
  return d;
}

// Changes the document without asking the handler. The lock is held across both steps because
// nouveau_document expects it.
void CoquilleSimulee::charger(const std::string& vue, const std::string& adresse) {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->vues.find(vue);
  if (it == etat_->vues.end()) return;
  it->second.obs.adresse = adresse;
  etat_->nouveau_document(vue);
}

// The default is the reverse of navigation: with no handler the request is blocked. When allowed,
// the address loads in the same view, through navigation, so that handler has its say as well.
Decision CoquilleSimulee::nouvelle_fenetre(const std::string& vue, const std::string& adresse) {
  std::function<Decision(Application&, const std::string&)> h;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->vues.find(vue);
    if (it == etat_->vues.end()) return Decision::Bloquer;
    h = it->second.options.nouvelle_fenetre;
  }
  Decision d = h ? h(*etat_->app, adresse) : Decision::Bloquer;
  if (d == Decision::Autoriser) navigation(vue, adresse, true);
  return d;
}

// The handler gets `debut` by reference and may change the destination, which is what comes back.
// An unknown view, a missing handler and a refusal all give an empty result.
std::optional<std::string> CoquilleSimulee::telechargement(const std::string& vue, const std::string& adresse,
                                                           const std::string& proposition) {
  std::function<Decision(Application&, DebutTelechargement&)> h;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->vues.find(vue);
    if (it == etat_->vues.end()) return std::nullopt;
    h = it->second.options.telechargement_debut;
  }
  if (!h) return std::nullopt;
  DebutTelechargement debut{adresse, proposition};
  if (h(*etat_->app, debut) != Decision::Autoriser) return std::nullopt;
  return debut.destination;
}

void CoquilleSimulee::telechargement_fini(const std::string& vue, FinTelechargement fin) {
  std::function<void(Application&, const FinTelechargement&)> h;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->vues.find(vue);
    if (it == etat_->vues.end()) return;
    h = it->second.options.telechargement_fin;
  }
  if (h) h(*etat_->app, fin);
}

size_t CoquilleSimulee::effacements_terminer(Resultat<void> resultat) {
  std::vector<std::function<void(Resultat<void>)>> fins;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    // The callbacks are taken out in one go and called without the lock, so a clearing started
    // from within one waits for the next call. Null callbacks are skipped but still counted.
    fins.swap(etat_->effacements);
  }
  for (auto& f : fins) {
    if (f) f(resultat);
  }
  return fins.size();
}

// Runs at once, so call it on the main thread. The event is a copy: what the handler writes in it
// comes back only as the returned "prevented" flag.
bool CoquilleSimulee::evenement_fenetre(const std::string& fenetre, EvenementFenetre evenement) {
  return etat_->evenement(fenetre, evenement);
}

bool CoquilleSimulee::demander_fermeture(const std::string& fenetre) {
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::FermetureDemandee;
  return evenement_fenetre(fenetre, e);
}

// The physical size is the one given and the logical size follows: 1500 x 900 at scale 1.5 becomes
// 1000 x 600. Both are stored before the event goes out, so a handler that reads the window sees
// the new size.
void CoquilleSimulee::redimensionner(const std::string& fenetre, TaillePhysique taille) {
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::Redimensionnee;
  e.taille = taille;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->fenetres.find(fenetre);
    if (it == etat_->fenetres.end()) return;
    it->second.physique = taille;
    it->second.obs.taille = {taille.largeur / it->second.obs.echelle, taille.hauteur / it->second.obs.echelle};
    e.echelle = it->second.obs.echelle;
  }
  evenement_fenetre(fenetre, e);
}

// Here the logical size stays and the physical one follows: 800 x 600 moved to scale 2 gives 1600
// x 1200. This replaces a size forced earlier. The event carries the new scale and the new
// physical size.
void CoquilleSimulee::changer_echelle(const std::string& fenetre, double echelle) {
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::EchelleChangee;
  e.echelle = echelle;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->fenetres.find(fenetre);
    if (it == etat_->fenetres.end()) return;
    auto& f = it->second;
    f.physique = TaillePhysique{static_cast<uint32_t>(std::lround(f.obs.taille.largeur * echelle)),
                                static_cast<uint32_t>(std::lround(f.obs.taille.hauteur * echelle))};
    f.obs.echelle = echelle;
    e.taille = *f.physique;
  }
  evenement_fenetre(fenetre, e);
}

void CoquilleSimulee::ramener(const std::string& fenetre) {
  {
    std::lock_guard<std::mutex> g(etat_->m);
    auto it = etat_->fenetres.find(fenetre);
    if (it == etat_->fenetres.end()) return;
    // The event is not posted, since this already plays the main thread; afficher only says
    // whether one is due, and it is delivered below once the lock is free. A window already on
    // screen gets none.
    if (!etat_->afficher(it->second, true, false, false)) return;
  }
  EvenementFenetre e;
  e.genre = EvenementFenetre::Genre::Montree;
  evenement_fenetre(fenetre, e);
}

// The id goes to the handler as it is, without a search in the menus, so it need not belong to an
// existing or active item.
void CoquilleSimulee::menu_choisir(const std::string& id) {
  std::function<void(Application&, const std::string&)> h;
  {
    std::lock_guard<std::mutex> g(etat_->m);
    h = etat_->gestionnaire_menu;
  }
  if (h) h(*etat_->app, id);
}

std::optional<VueObservee> CoquilleSimulee::vue(const std::string& label) const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->vues.find(label);
  if (it == etat_->vues.end()) return std::nullopt;
  return it->second.obs;
}

std::optional<FenetreObservee> CoquilleSimulee::fenetre(const std::string& label) const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->fenetres.find(label);
  if (it == etat_->fenetres.end()) return std::nullopt;
  return it->second.obs;
}

// A snapshot of the items as they are now, empty when no menu is set. Changes to the items that
// are still queued do not show yet.
std::optional<std::vector<ElementObserve>> CoquilleSimulee::menu_application() const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto* m = dynamic_cast<MenuSimule*>(etat_->menu_app.get());
  if (!m) return std::nullopt;
  return m->observer();
}

std::optional<std::vector<ElementObserve>> CoquilleSimulee::menu_fenetre(const std::string& label) const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->fenetres.find(label);
  if (it == etat_->fenetres.end()) return std::nullopt;
  auto* m = dynamic_cast<MenuSimule*>(it->second.menu.get());
  if (!m) return std::nullopt;
  return m->observer();
}

// An icon without a menu gives its tooltip and an empty list, whereas an unknown id gives no value
// at all.
std::optional<std::pair<std::string, std::vector<ElementObserve>>> CoquilleSimulee::tray(
    const std::string& id) const {
  std::lock_guard<std::mutex> g(etat_->m);
  auto it = etat_->trays.find(id);
  if (it == etat_->trays.end()) return std::nullopt;
  auto* m = dynamic_cast<MenuSimule*>(it->second.second.get());
  return std::make_pair(it->second.first, m ? m->observer() : std::vector<ElementObserve>{});
}

}  // namespace kaldo
