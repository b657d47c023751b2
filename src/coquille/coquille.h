#pragma once
// The desktop webview shell, as the program sees it: the application and its
// registry of shared states, windows, child webviews, events to pages, menus,
// the tray icon, the warning dialog, the local protocol, the command bridge and
// the exit. Two backends implement it: GTK + WebKitGTK (coquille/gtk) and a
// simulated one for tests (coquille/simulee).
//
// Threads: every operation may be called from any thread. On the main thread
// (the event loop's) it acts at once. Elsewhere a change is posted to the main
// loop (fire and forget: its result only says whether the target still
// existed), and a query reads a cache that the main loop keeps current or
// posts and waits. Never call a query while holding a lock that the main thread
// may wait for. Callbacks given to the shell (command handler, setup hook, run,
// window, menu, navigation, new-window and download handlers) always run on the
// main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/enregistrement.h"
#include "plateforme/resultat.h"

namespace kaldo {

// Values that pages send are `Json` (keys in byte order); values sent to
// pages (answers, event payloads) are `JsonOrdonne`, written in the order
// their keys were inserted, so a record keeps its declared order on the way.
// A `Json` converts to it implicitly (its keys stay in byte order).
using Json = nlohmann::json;
using JsonOrdonne = nlohmann::ordered_json;

// The local origin: the local pages are served under it by the local protocol.
// "Local" means exactly this scheme and this host; everything else is remote.
inline constexpr std::string_view SCHEMA_LOCAL = "kaldo";
inline constexpr std::string_view HOTE_LOCAL = "localhost";
inline constexpr std::string_view ORIGINE_LOCALE = "kaldo://localhost";

// True when `adresse` is an absolute address of the local origin.
bool adresse_est_locale(std::string_view adresse);
// "kaldo://localhost/<chemin>" (a leading '/' of `chemin` is not doubled).
std::string url_locale(std::string_view chemin);

// Values written into pages (events, scripts built by the host) go through
// this writer: compact JSON with U+2028 and U+2029 escaped, so that the text
// is also a valid JavaScript literal.
std::string json_pour_page(const Json& valeur);
std::string json_pour_page(const JsonOrdonne& valeur);

// ---------------------------------------------------------------------------
// Geometry. Logical pixels are physical pixels divided by the scale factor.

struct TaillePhysique {
  uint32_t largeur = 0;
  uint32_t hauteur = 0;
  bool operator==(const TaillePhysique&) const = default;
};
struct TailleLogique {
  double largeur = 0;
  double hauteur = 0;
  bool operator==(const TailleLogique&) const = default;
};
struct PositionLogique {
  double x = 0;
  double y = 0;
  bool operator==(const PositionLogique&) const = default;
};

// An RGBA picture, rows from the top; the bytes are referenced, not copied.
struct Image {
  uint32_t largeur = 0;
  uint32_t hauteur = 0;
  std::string_view rgba;
};

// ---------------------------------------------------------------------------
// What the application is built from (the application context, seen by the
// shell).

struct PageLocale {
  std::string contenu;     // decompressed bytes
  std::string type_mime;   // "text/html" …
};

// One command call of a page, as the access gate judges it.
struct DemandeAcces {
  std::string_view commande;   // the command or shell operation, as called
  std::string_view fenetre;    // label of the calling webview's window
  std::string_view vue;        // label of the calling webview
  // The address of the document that made the call (not the webview's
  // current address, which may already be the next page, nor the top page's
  // address for a call from a frame).
  std::string_view adresse_document;
  bool locale = false;         // adresse_document is on the local origin
};

struct DescriptionApplication {
  std::string nom;           // "KALDO"
  std::string version;       // "0.5.0"
  std::string identifiant;   // reverse-domain application identifier
  // The local protocol: the page for a path ("/index.html"); the table
  // itself falls back to the shop-choice page. No value: 404.
  std::function<std::optional<PageLocale>(std::string_view chemin)> page_locale;
  // The access gate: true when the call may go on. Called for every page
  // call, before any command code or shell operation runs.
  std::function<bool(const DemandeAcces&)> acces;
  // The global page-interface scripts, in order; the shell puts them into
  // every document of every webview before the program's own scripts.
  std::vector<std::string_view> scripts_globaux;
  std::optional<Image> icone;  // default window icon (and tray image)
};

// ---------------------------------------------------------------------------
// Page calls.

class Application;

// One call of a page that passed the access gate. Answered exactly once, from
// any thread: the first answer wins, later ones are ignored; an invocation
// dropped without an answer rejects the call with "commande sans réponse".
class Invocation {
 public:
  using Corps = std::variant<Json, std::vector<uint8_t>>;  // object, or raw bytes
  using Repondeur = std::function<void(bool resolue, JsonOrdonne valeur)>;

  Invocation(std::string commande, Corps corps, std::string vue, std::string fenetre,
             std::string adresse_document, Repondeur repondeur);
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  const std::string& commande() const { return commande_; }
  const Corps& corps() const { return corps_; }
  bool octets() const { return corps_.index() == 1; }
  // The argument object (null when the call carried bytes).
  const Json& arguments() const;
  const std::string& vue() const { return vue_; }          // calling webview label
  const std::string& fenetre() const { return fenetre_; }  // its window label
  const std::string& adresse_document() const { return adresse_document_; }

  // Return false when the call had already been answered.
  // The value reaches the page with its keys in the order they hold.
  bool resoudre(JsonOrdonne valeur);
  bool rejeter(JsonOrdonne erreur);
  bool repondue() const { return repondue_.load(); }

 private:
  std::string commande_;
  Corps corps_;
  std::string vue_;
  std::string fenetre_;
  std::string adresse_document_;
  Repondeur repondeur_;
  std::atomic<bool> repondue_{false};
};

// Receives every call that passed the gate and that the shell does not carry
// out itself ("plugin:…" operations of components the program provides, such
// as start with the computer, come here too). Returns false (without
// answering) for a name it does not know: the shell then rejects the call
// with "Command {} not found" ("opération de la coquille non disponible : {}"
// for a "plugin:…" name).
using GestionnaireCommandes = std::function<bool(Application&, std::shared_ptr<Invocation>)>;

// ---------------------------------------------------------------------------
// Run events.

struct EvenementExecution {
  enum class Genre { Pret, SortieDemandee, Sortie };
  Genre genre = Genre::Pret;
  int code = 0;            // SortieDemandee, Sortie: the exit code asked for
  bool empecher = false;   // SortieDemandee: set to keep running
};
using RappelExecution = std::function<void(Application&, EvenementExecution&)>;

// ---------------------------------------------------------------------------
// Windows.

struct OptionsFenetre {
  std::string label;
  std::string titre;
  TailleLogique taille;                       // inner size
  std::optional<TailleLogique> taille_min;    // minimum inner size
  bool visible = true;
};

struct EvenementFenetre {
  enum class Genre {
    FermetureDemandee,   // may be prevented: set `empecher`
    Redimensionnee,      // `taille`: new inner size
    EchelleChangee,      // `echelle`, `taille`
    Deplacee,
    Focus,               // `focus`
    Detruite,
    // Back on screen after being hidden or minimized, whoever brought it
    // back: the program, the task bar, the window manager. Delivered after
    // the change, on the main thread.
    Montree,
  };
  Genre genre = Genre::FermetureDemandee;
  TaillePhysique taille;
  double echelle = 1.0;
  bool focus = false;
  bool empecher = false;
};

class Menu;
class VueWeb;
struct OptionsVue;

class Fenetre {
 public:
  virtual ~Fenetre() = default;
  virtual const std::string& label() const = 0;
  // False once the window is closed (every operation then fails).
  virtual bool existe() const = 0;

  virtual Resultat<TaillePhysique> taille_interieure() const = 0;
  virtual Resultat<double> facteur_echelle() const = 0;
  virtual Resultat<bool> plein_ecran() const = 0;
  virtual Resultat<bool> visible() const = 0;
  virtual Resultat<std::string> titre() const = 0;

  virtual Resultat<void> montrer() = 0;
  virtual Resultat<void> cacher() = 0;
  virtual Resultat<void> focaliser() = 0;
  virtual Resultat<void> restaurer() = 0;   // un-minimize
  virtual Resultat<void> minimiser() = 0;
  virtual Resultat<void> titre_regler(std::string titre) = 0;
  // A close request: the window-event handler sees FermetureDemandee and may
  // prevent it. The last window closed ends the event loop.
  virtual Resultat<void> fermer() = 0;
  virtual Resultat<void> menu_regler(std::shared_ptr<Menu> menu) = 0;
  // One handler per window (a new one replaces the old).
  virtual Resultat<void> sur_evenement(std::function<void(Application&, EvenementFenetre&)> rappel) = 0;

  // A child webview placed in this window.
  virtual Resultat<std::shared_ptr<VueWeb>> vue_ajouter(OptionsVue options) = 0;
};

// ---------------------------------------------------------------------------
// Child webviews.

// A local page ("index.html", served under the local origin) or an absolute
// address.
struct AdresseVue {
  bool locale = false;
  std::string texte;
  static AdresseVue page(std::string chemin) { return {true, std::move(chemin)}; }
  static AdresseVue distante(std::string adresse) { return {false, std::move(adresse)}; }
  // The absolute address the webview loads.
  std::string absolue() const { return locale ? url_locale(texte) : texte; }
};

struct ScriptInitial {
  std::string texte;
  bool cadre_principal_seul = true;  // run in the top-level document only
};

enum class Decision { Autoriser, Bloquer };

struct DemandeNavigation {
  std::string adresse;
  bool cadre_principal = true;  // false: a navigation inside a frame
};

struct DebutTelechargement {
  std::string adresse;
  std::string destination;  // proposed path (may be empty); the handler may change it
};

struct FinTelechargement {
  std::string adresse;
  std::optional<std::string> chemin;  // final path when the engine knows it
  bool reussi = false;
};

struct OptionsVue {
  std::string label;
  AdresseVue adresse;
  PositionLogique position;
  TailleLogique taille;
  // Run before the page's own scripts on every document, after the shell's
  // global page-interface scripts, in this order.
  std::vector<ScriptInitial> scripts;
  // A persistent profile of its own; none: the shared default profile.
  std::optional<std::string> dossier_donnees;
  std::optional<std::string> id_magasin_donnees;
  // The label of a view of the same profile whose web process this one
  // shares, for its whole life: a crash or a long script of either page then
  // reaches both. None, no such view, or another profile: a process of its own.
  std::optional<std::string> processus_de;
  // Drawn without the graphics card: no compositing context, which a flat
  // page such as a bar does not need.
  bool rendu_logiciel = false;
  // Asked before every navigation (top level and frames); none: allowed.
  std::function<Decision(Application&, const DemandeNavigation&)> navigation;
  // A page asks for a new window (window.open, target=_blank). Autoriser
  // loads the address in this same webview (through `navigation`); Bloquer
  // drops it. No handler: dropped. No window is ever created for a page.
  std::function<Decision(Application&, const std::string& adresse)> nouvelle_fenetre;
  // A download starts: the handler may change the destination; Bloquer
  // cancels it. No handler: cancelled.
  std::function<Decision(Application&, DebutTelechargement&)> telechargement_debut;
  std::function<void(Application&, const FinTelechargement&)> telechargement_fin;
};

class VueWeb {
 public:
  virtual ~VueWeb() = default;
  virtual const std::string& label() const = 0;
  virtual const std::string& fenetre() const = 0;  // label of its window
  virtual bool existe() const = 0;                 // false once closed

  virtual Resultat<void> montrer() = 0;
  virtual Resultat<void> cacher() = 0;
  virtual Resultat<void> focaliser() = 0;
  virtual Resultat<void> deplacer(PositionLogique position) = 0;
  virtual Resultat<void> redimensionner(TailleLogique taille) = 0;
  virtual Resultat<void> naviguer(std::string adresse) = 0;  // absolute address
  // Fire and forget: the error only says the evaluation could not be started.
  virtual Resultat<void> evaluer(std::string script) = 0;
  virtual Resultat<void> zoom_regler(double facteur) = 0;
  // Cookies, storage and cache of the webview's profile. `fin` runs on the
  // main thread when the engine is done (or at once with the error).
  virtual Resultat<void> donnees_effacer(std::function<void(Resultat<void>)> fin) = 0;
  virtual Resultat<void> fermer() = 0;
  virtual Resultat<void> imprimer() = 0;  // the engine's print dialog for the page

  virtual Resultat<std::string> adresse() const = 0;  // current address
  virtual Resultat<PositionLogique> position() const = 0;
  virtual Resultat<TailleLogique> taille() const = 0;
};

// ---------------------------------------------------------------------------
// Menus and the tray icon. Items are made first, then assembled into menus;
// an item belongs to one menu. Every choice of an item with an id, in any menu
// of the application, goes to the one menu-event handler.

enum class ElementPredefini { Annuler, Retablir, Couper, Copier, Coller, ToutSelectionner };

struct DescriptionElement {
  enum class Genre { Normal, Case, Separateur, SousMenu, Predefini };
  Genre genre = Genre::Normal;
  std::string id;
  std::string texte;
  bool actif = true;
  bool coche = false;                      // Case
  std::optional<std::string> raccourci;    // "CmdOrCtrl+T"
  ElementPredefini predefini = ElementPredefini::Annuler;  // Predefini (texte: its label)
  std::vector<std::shared_ptr<class ElementMenu>> enfants;  // SousMenu

  static DescriptionElement normal(std::string id, std::string texte, bool actif = true,
                                   std::optional<std::string> raccourci = std::nullopt);
  static DescriptionElement case_a_cocher(std::string id, std::string texte, bool coche);
  static DescriptionElement separateur();
  static DescriptionElement sous_menu(std::string id, std::string texte,
                                      std::vector<std::shared_ptr<ElementMenu>> enfants);
  static DescriptionElement standard(ElementPredefini quoi, std::string texte);
};

class ElementMenu {
 public:
  virtual ~ElementMenu() = default;
  virtual const std::string& id() const = 0;
  virtual DescriptionElement::Genre genre() const = 0;
  virtual Resultat<std::string> texte() const = 0;
  virtual Resultat<void> texte_regler(std::string texte) = 0;
  virtual Resultat<bool> coche() const = 0;
  virtual Resultat<void> cocher(bool coche) = 0;
  virtual Resultat<void> activer(bool actif) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  virtual std::vector<std::shared_ptr<ElementMenu>> elements() const = 0;
};

struct OptionsTray {
  std::string id;          // "kaldo"
  std::string infobulle;   // tooltip
  std::shared_ptr<Menu> menu;
  std::optional<Image> image;
};

class IconeTray {
 public:
  virtual ~IconeTray() = default;
  virtual const std::string& id() const = 0;
  virtual Resultat<void> menu_regler(std::shared_ptr<Menu> menu) = 0;
  virtual Resultat<void> infobulle_regler(std::string texte) = 0;
  virtual Resultat<void> montrer(bool visible) = 0;
  // True while a desktop panel shows the icon (on Linux: a StatusNotifier
  // host is registered); without one the icon's menu cannot be reached.
  virtual bool affichee() const = 0;
};

// ---------------------------------------------------------------------------
// The application.

// Shared states, by type. Registered once each; lookups from any thread.
class RegistreEtats {
 public:
  template <class T>
  bool gerer(std::shared_ptr<T> etat) {
    return inserer(cle<T>(), nom<T>(), std::static_pointer_cast<void>(std::move(etat)));
  }
  template <class T>
  std::shared_ptr<T> etat() const {
    return std::static_pointer_cast<T>(chercher(cle<T>()));
  }
  // Type names in the order of registration (for diagnostics and tests).
  std::vector<std::string> noms() const;

  // One key per type; works for incomplete types too.
  template <class T>
  static const void* cle() {
    static const char marque = 0;
    return &marque;
  }
  template <class T>
  static std::string nom() {
    std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = kaldo::Onglets; ...]"
    auto debut = f.find("T = ");
    if (debut == std::string_view::npos) return std::string(f);
    debut += 4;
    auto fin = f.find_first_of(";]", debut);
    return std::string(f.substr(debut, fin - debut));
  }

 private:
  bool inserer(const void* cle, std::string nom, std::shared_ptr<void> etat);
  std::shared_ptr<void> chercher(const void* cle) const;

  mutable std::mutex m_;
  std::map<const void*, std::shared_ptr<void>> etats_;
  std::vector<std::string> noms_;
};

// How long an ending of the process waits for the pending writes: enough for
// a slow disk, short enough for a session that is closing.
inline constexpr std::chrono::milliseconds DELAI_ECRITURES_FIN{5000};

// How long the exit asked by a session-ending signal may take before the
// process is ended anyway.
inline constexpr std::chrono::milliseconds DELAI_SORTIE_SIGNAL{10000};

// The steps of an exit each have their bound, and they are all over before
// the forced end (which lands what is left for two seconds more) with room
// to spare (plateforme/signaux.h, `sortie_borne`):
// - the send at the page: its answer, and the gateway hearing of it, at most
//   DELAI_ENVOI_FIN, over AVANCE_ENVOI_FIN before the forced end;
// - the pending files and the install of a waiting update, side by side: at
//   most DELAI_INSTALLATION_FIN, over AVANCE_INSTALLATION_FIN before it;
// - the files again, at the shell's end: at most DELAI_ECRITURES_FIN, over
//   AVANCE_ECRITURES_FIN before it.
inline constexpr std::chrono::milliseconds DELAI_ENVOI_FIN{5000};
inline constexpr std::chrono::milliseconds AVANCE_ENVOI_FIN{4500};
inline constexpr std::chrono::milliseconds DELAI_INSTALLATION_FIN{8000};
inline constexpr std::chrono::milliseconds AVANCE_INSTALLATION_FIN{1500};
inline constexpr std::chrono::milliseconds AVANCE_ECRITURES_FIN{1000};

class Application : public std::enable_shared_from_this<Application> {
 public:
  virtual ~Application() = default;

  // Shared states.
  template <class T>
  bool gerer(std::shared_ptr<T> etat) {
    return registre_.gerer(std::move(etat));
  }
  template <class T>
  std::shared_ptr<T> etat() const {
    return registre_.etat<T>();
  }
  RegistreEtats& registre() { return registre_; }

  virtual const DescriptionApplication& description() const = 0;
  // The process arguments, program name excluded, as received.
  virtual const std::vector<std::string>& arguments() const = 0;

  // Windows and webviews.
  virtual Resultat<std::shared_ptr<Fenetre>> fenetre_creer(OptionsFenetre options) = 0;
  virtual std::shared_ptr<Fenetre> fenetre(std::string_view label) const = 0;
  virtual std::shared_ptr<VueWeb> vue(std::string_view label) const = 0;
  virtual std::vector<std::string> fenetres_labels() const = 0;
  virtual std::vector<std::string> vues_labels() const = 0;

  // Before another program takes over this one's profiles (a restart): every
  // webview is closed and the web engine's data let go, then the engine's
  // processes are waited for, at most `delai`. The pages end as a closed
  // window ends them, so each profile's network process writes its cookies
  // and storage before it ends. At the end of the wait, a page process still
  // running is ended (it holds nothing of a profile); a network process is
  // not (ended mid-write it could lose what it had not yet written): the
  // error names it, and what is left ends by itself. Windows stay.
  // Never from the main thread, whose loop runs the close (error).
  virtual Resultat<void> vues_fermer(std::chrono::milliseconds delai) = 0;
  // Brings back the webviews that `vues_fermer` closed, in their order, each
  // in its window with its options, at its last address, place, size,
  // visibility and zoom, as a newly loaded page. First waits, at most
  // `delai`, for the old engine's processes to end, so that no profile is
  // ever open in two of them. Error: what did not come back, or the old
  // engine still running at the end of the wait (the views came back all the
  // same). Nothing closed: nothing done. Never from the main thread (error).
  virtual Resultat<void> vues_rouvrir(std::chrono::milliseconds delai) = 0;

  // Events to pages: to every webview, or to one webview or window by label.
  // The payload is written with json_pour_page.
  virtual Resultat<void> emettre(std::string_view evenement, const JsonOrdonne& charge) = 0;
  virtual Resultat<void> emettre_vers(std::string_view cible, std::string_view evenement,
                                      const JsonOrdonne& charge) = 0;

  // Menus and tray.
  virtual Resultat<std::shared_ptr<ElementMenu>> element_creer(DescriptionElement description) = 0;
  virtual Resultat<std::shared_ptr<Menu>> menu_creer(
      std::vector<std::shared_ptr<ElementMenu>> elements) = 0;
  // The application-wide menu: the menu bar of every window.
  virtual Resultat<void> menu_application_regler(std::shared_ptr<Menu> menu) = 0;
  // The shell keeps the icon until the program ends.
  virtual Resultat<std::shared_ptr<IconeTray>> tray_creer(OptionsTray options) = 0;
  virtual void sur_evenement_menu(std::function<void(Application&, const std::string& id)> rappel) = 0;

  // The blocking warning dialog with two buttons, parented to the window
  // `parent` when it exists. Shown on the main thread while the caller waits:
  // never call it from the main thread (error). True: the first button.
  virtual Resultat<bool> dialogue_avertissement(std::string titre, std::string texte,
                                                std::string bouton_oui, std::string bouton_non,
                                                std::string parent) = 0;

  // Runs `travail` on the main thread, later (never inline).
  virtual void poster(std::function<void()> travail) = 0;
  virtual bool sur_fil_principal() const = 0;

  // Asks the event loop to end with `code` (run events SortieDemandee, then
  // Sortie). Error when the loop no longer runs.
  virtual Resultat<void> quitter(int code) = 0;
  // The shell's clean-up, then the process ends with `code`. The clean-up
  // lands the files still waiting for the writer thread (for at most
  // DELAI_ECRITURES_FIN, and over AVANCE_ECRITURES_FIN before a forced end;
  // those left past it are named in one line), unless the process's writes
  // are suspended (a
  // restart's old program: the new one owns the files). (The simulated
  // backend lands them too, or resumes the suspended writes, records the end
  // and returns.)
  virtual void terminer_processus(int code) = 0;

 private:
  RegistreEtats registre_;
};

// The signals that end a session (SIGTERM, SIGHUP, SIGINT) ask `app`'s event
// loop to exit with code 0, as a quit does: the run events SortieDemandee
// and Sortie, then the shell's clean-up. Further SIGTERM and SIGHUP change
// nothing (a log-out sends both); a further SIGINT ends the process at once;
// an exit still unfinished after DELAI_SORTIE_SIGNAL is forced (the pending
// files get a last short chance, code 1). Once per process; the backends
// call it when their loop is about to run. (The real backend also takes this
// exit, with code 0 and the same bound, when the display goes away.)
Resultat<void> signaux_fin_brancher(std::shared_ptr<Application> app);

// What the program hands to a backend to build and run the application.
struct ConstructionApplication {
  DescriptionApplication description;
  GestionnaireCommandes commandes;
  // The setup hook: once, on the main thread, when the loop is ready and
  // before any other event. An error stops the program.
  std::function<Resultat<void>(Application&)> preparation;
  // States registered before the application is built, in order.
  std::vector<std::function<void(Application&)>> etats;

  template <class T>
  ConstructionApplication& gerer(std::shared_ptr<T> etat) {
    etats.push_back([e = std::move(etat)](Application& app) { app.gerer(e); });
    return *this;
  }
};

// A backend.
class Coquille {
 public:
  virtual ~Coquille() = default;
  virtual Resultat<std::shared_ptr<Application>> construire(ConstructionApplication construction) = 0;
  // Runs the event loop: the setup hook, then events until the loop ends.
  // Returns the exit code (the real backend ends the process instead).
  virtual int executer(std::shared_ptr<Application> app, RappelExecution rappel) = 0;
};

}  // namespace kaldo
