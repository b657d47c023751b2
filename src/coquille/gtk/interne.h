#pragma once
// Inside the GTK backend. Every GTK and WebKit call happens on the main thread
// (the thread that built the application and runs the loop). Public
// operations called elsewhere post their work there; queries read caches that
// the main thread keeps current, under each object's mutex.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coquille/coquille.h"
#include "coquille/pont.h"

namespace kaldo::gtk {

extern const char* const SCRIPT_PONT_ISOLE;
extern const char* const SCRIPT_TRANSPORT;
inline constexpr const char* MONDE_PONT = "kaldo-pont";
inline constexpr const char* CANAL_PONT = "kaldo";

class ApplicationGtk;
class FenetreGtk;
class VueGtk;

// A GdkPixbuf copy of an RGBA picture (null when the picture is malformed).
GdkPixbuf* pixbuf_depuis(const Image& image);

class FenetreGtk final : public Fenetre, public std::enable_shared_from_this<FenetreGtk> {
 public:
  FenetreGtk(ApplicationGtk& app, OptionsFenetre options);
  ~FenetreGtk() override;
  // Main thread: makes the GTK window.
  void construire();

  const std::string& label() const override { return label_; }
  bool existe() const override { return existe_.load(); }
  Resultat<TaillePhysique> taille_interieure() const override;
  Resultat<double> facteur_echelle() const override;
  Resultat<bool> plein_ecran() const override;
  Resultat<bool> visible() const override;
  Resultat<std::string> titre() const override;
  Resultat<void> montrer() override;
  Resultat<void> cacher() override;
  Resultat<void> focaliser() override;
  Resultat<void> restaurer() override;
  Resultat<void> minimiser() override;
  Resultat<void> titre_regler(std::string titre) override;
  Resultat<void> fermer() override;
  Resultat<void> menu_regler(std::shared_ptr<Menu> menu) override;
  Resultat<void> sur_evenement(std::function<void(Application&, EvenementFenetre&)> rappel) override;
  Resultat<std::shared_ptr<VueWeb>> vue_ajouter(OptionsVue options) override;

  // Main thread.
  GtkWindow* fenetre_gtk() const { return fenetre_; }
  GtkOverlay* surface() const { return surface_; }
  void placer(GtkWidget* enfant, PositionLogique p, TailleLogique t);
  void oublier(GtkWidget* enfant);
  void installer_menu(const std::shared_ptr<Menu>& menu);
  void evenement(EvenementFenetre& e);  // runs the handler (main thread)

 private:
  Resultat<void> changer(std::function<void(FenetreGtk&)> travail);
  static gboolean sur_position_enfant(GtkOverlay*, GtkWidget* enfant, GdkRectangle* r, gpointer moi);
  static void sur_allocation(GtkWidget*, GdkRectangle* a, gpointer moi);
  static gboolean sur_suppression(GtkWidget*, GdkEvent*, gpointer moi);
  static void sur_destruction(GtkWidget*, gpointer moi);
  static gboolean sur_etat(GtkWidget*, GdkEventWindowState* e, gpointer moi);
  static gboolean sur_affichage(GtkWidget*, GdkEvent* e, gpointer moi);
  void revenue();
  static gboolean sur_configuration(GtkWidget*, GdkEventConfigure* e, gpointer moi);
  static gboolean sur_focus(GtkWidget*, GdkEventFocus* e, gpointer moi);
  static void sur_echelle(GObject*, GParamSpec*, gpointer moi);

  ApplicationGtk& app_;
  const std::string label_;
  OptionsFenetre options_;
  std::atomic<bool> existe_{true};
  GtkWindow* fenetre_ = nullptr;
  GtkBox* boite_ = nullptr;
  GtkWidget* barre_menu_ = nullptr;
  GtkAccelGroup* raccourcis_ = nullptr;
  bool barre_installee_ = false;
  GtkOverlay* surface_ = nullptr;
  std::map<GtkWidget*, GdkRectangle> places_;  // main thread
  int x_ = -1, y_ = -1;                       // main thread

  mutable std::mutex m_;
  TaillePhysique taille_;
  double echelle_ = 1.0;
  bool plein_ecran_ = false;
  bool visible_ = false;
  std::string titre_;
  std::function<void(Application&, EvenementFenetre&)> rappel_;
};

class VueGtk final : public VueWeb, public std::enable_shared_from_this<VueGtk> {
 public:
  VueGtk(ApplicationGtk& app, std::shared_ptr<FenetreGtk> fenetre, OptionsVue options);
  ~VueGtk() override;
  // Main thread: makes the webview and starts loading its address.
  Resultat<void> construire();

  const std::string& label() const override { return label_; }
  const std::string& fenetre() const override { return fenetre_label_; }
  bool existe() const override { return existe_.load(); }
  Resultat<void> montrer() override;
  Resultat<void> cacher() override;
  Resultat<void> focaliser() override;
  Resultat<void> deplacer(PositionLogique position) override;
  Resultat<void> redimensionner(TailleLogique taille) override;
  Resultat<void> naviguer(std::string adresse) override;
  Resultat<void> evaluer(std::string script) override;
  Resultat<void> zoom_regler(double facteur) override;
  Resultat<void> donnees_effacer(std::function<void(Resultat<void>)> fin) override;
  Resultat<void> fermer() override;
  Resultat<void> imprimer() override;
  Resultat<std::string> adresse() const override;
  Resultat<PositionLogique> position() const override;
  Resultat<TailleLogique> taille() const override;

  WebKitWebView* webview() const { return vue_; }
  // Main thread: the window went away with its webviews.
  void detruire();
  // Main thread: closes the webview now (what `fermer` posts).
  void retirer();
  // Main thread: the options that make this webview again as it stands
  // (address, place, size), and whether it is shown and its zoom.
  struct Instantane {
    OptionsVue options;
    bool visible = true;
    double zoom = 1.0;
  };
  Instantane instantane() const;
  // Main thread: a download of this webview's context (download-started).
  void telechargement(WebKitDownload* d);

 private:
  Resultat<void> changer(std::function<void(VueGtk&)> travail);
  static gboolean sur_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* r, gpointer moi);
  static gboolean sur_politique(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer moi);
  static GtkWidget* sur_creation(WebKitWebView*, WebKitNavigationAction* a, gpointer moi);
  static void sur_chargement(WebKitWebView*, WebKitLoadEvent e, gpointer moi);
  static gboolean sur_chargement_echoue(WebKitWebView*, WebKitLoadEvent, char* adresse, GError* e, gpointer moi);
  static void sur_adresse(GObject*, GParamSpec*, gpointer moi);
  static gboolean sur_echec_tls(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer);
  Decision demander_navigation(const std::string& adresse, bool cadre_principal);
  void nouvelle_fenetre(const std::string& adresse);

  ApplicationGtk& app_;
  std::weak_ptr<FenetreGtk> fenetre_w_;
  const std::string label_;
  const std::string fenetre_label_;
  OptionsVue options_;
  std::atomic<bool> existe_{true};
  WebKitWebView* vue_ = nullptr;
  WebKitUserContentManager* contenu_ = nullptr;
  WebKitWebContext* contexte_ = nullptr;
  // Main thread: no document has been shown yet, and how many times the
  // first one was asked again after the engine cancelled it.
  bool premier_document_ = true;
  int premier_repris_ = 0;

  mutable std::mutex m_;
  std::string adresse_;
  PositionLogique position_;
  TailleLogique taille_;
};

class ElementGtk;

class MenuGtk final : public Menu {
 public:
  explicit MenuGtk(std::vector<std::shared_ptr<ElementMenu>> elements) : elements_(std::move(elements)) {}
  std::vector<std::shared_ptr<ElementMenu>> elements() const override { return elements_; }
  // Main thread: a new GtkMenuShell filled with widgets of the items.
  // `groupe`: where the items' keyboard shortcuts go (a window's), or none.
  void remplir(GtkMenuShell* shell, ApplicationGtk& app, GtkAccelGroup* groupe = nullptr);

 private:
  std::vector<std::shared_ptr<ElementMenu>> elements_;
};

class ElementGtk final : public ElementMenu, public std::enable_shared_from_this<ElementGtk> {
 public:
  ElementGtk(ApplicationGtk& app, DescriptionElement d) : app_(app), d_(std::move(d)) {}
  const std::string& id() const override { return d_.id; }
  DescriptionElement::Genre genre() const override { return d_.genre; }
  Resultat<std::string> texte() const override;
  Resultat<void> texte_regler(std::string texte) override;
  Resultat<bool> coche() const override;
  Resultat<void> cocher(bool coche) override;
  Resultat<void> activer(bool actif) override;

  // Main thread: a widget for one menu shell that shows this item (an item
  // may be shown in a window's menu bar and stay in sync with it).
  GtkWidget* widget(ApplicationGtk& app, GtkAccelGroup* groupe);
  void widget_perdu(GtkWidget* w);

 private:
  void appliquer();  // main thread: pushes the description to every widget
  static void sur_activation(GtkMenuItem* w, gpointer moi);

  ApplicationGtk& app_;
  mutable std::mutex m_;
  DescriptionElement d_;
  std::vector<GtkWidget*> widgets_;  // main thread
  bool en_synchro_ = false;          // main thread
};

class TrayGtk final : public IconeTray {
 public:
  TrayGtk(ApplicationGtk& app, OptionsTray options);
  ~TrayGtk() override;
  Resultat<void> construire();  // main thread
  const std::string& id() const override { return options_.id; }
  Resultat<void> menu_regler(std::shared_ptr<Menu> menu) override;
  Resultat<void> infobulle_regler(std::string texte) override;
  Resultat<void> montrer(bool visible) override;
  bool affichee() const override { return relie_.load(); }

 private:
  void installer_menu();  // main thread
  static void sur_connexion(void* indicateur, gboolean relie, gpointer moi);
  ApplicationGtk& app_;
  std::atomic<bool> relie_{false};  // registered with a StatusNotifier watcher
  OptionsTray options_;
  void* indicateur_ = nullptr;  // AppIndicator
  GtkWidget* menu_ = nullptr;
  std::string dossier_icone_;
};

class ApplicationGtk final : public Application {
 public:
  ApplicationGtk(ConstructionApplication c, std::vector<std::string> arguments);
  ~ApplicationGtk() override;

  const DescriptionApplication& description() const override { return description_; }
  const std::vector<std::string>& arguments() const override { return arguments_; }

  Resultat<std::shared_ptr<Fenetre>> fenetre_creer(OptionsFenetre options) override;
  std::shared_ptr<Fenetre> fenetre(std::string_view label) const override;
  std::shared_ptr<VueWeb> vue(std::string_view label) const override;
  std::vector<std::string> fenetres_labels() const override;
  std::vector<std::string> vues_labels() const override;
  Resultat<void> emettre(std::string_view evenement, const JsonOrdonne& charge) override;
  Resultat<void> emettre_vers(std::string_view cible, std::string_view evenement, const JsonOrdonne& charge) override;
  Resultat<std::shared_ptr<ElementMenu>> element_creer(DescriptionElement description) override;
  Resultat<std::shared_ptr<Menu>> menu_creer(std::vector<std::shared_ptr<ElementMenu>> elements) override;
  Resultat<void> menu_application_regler(std::shared_ptr<Menu> menu) override;
  Resultat<std::shared_ptr<IconeTray>> tray_creer(OptionsTray options) override;
  void sur_evenement_menu(std::function<void(Application&, const std::string& id)> rappel) override;
  Resultat<bool> dialogue_avertissement(std::string titre, std::string texte, std::string bouton_oui,
                                        std::string bouton_non, std::string parent) override;
  void poster(std::function<void()> travail) override;
  bool sur_fil_principal() const override;
  Resultat<void> quitter(int code) override;
  void terminer_processus(int code) override;
  Resultat<void> vues_fermer(std::chrono::milliseconds delai) override;
  Resultat<void> vues_rouvrir(std::chrono::milliseconds delai) override;

  // Runs `travail` on the main thread and waits for its value (inline when
  // called there). Error when the loop does not answer in time.
  // `sans_limite`: wait as long as the work takes (a dialog open until the
  // user answers), or until the loop ends.
  template <class T>
  Resultat<T> sur_principal(std::function<Resultat<T>()> travail, bool sans_limite = false);

  int executer(RappelExecution rappel);

  // Main thread.
  Pont& pont() { return *pont_; }
  WebKitWebContext* contexte(const std::optional<std::string>& dossier);
  void menu_choisi(const std::string& id);
  void fenetre_detruite(const std::string& label);
  void vue_retiree(const std::string& label);
  void vue_inscrire(std::shared_ptr<VueGtk> vue);
  void sortie(int code);
  // The display is gone (from inside Xlib or the display's "closed"
  // signal): the exit event runs without any toolkit call, then the process
  // ends; never returns. Bounded as a signal's exit is.
  [[noreturn]] void affichage_perdu();
  std::shared_ptr<FenetreGtk> fenetre_gtk(std::string_view label) const;
  std::shared_ptr<VueGtk> vue_gtk(std::string_view label) const;
  std::shared_ptr<Menu> menu_application() const;

 private:
  static void servir_local(WebKitURISchemeRequest* r, gpointer moi);
  static void sur_telechargement(WebKitWebContext*, WebKitDownload* d, gpointer moi);
  // Main thread: every webview closed, the web contexts let go.
  void vues_retirer();
  // Main thread: the closed webviews made again; what did not come back.
  std::vector<std::string> vues_refaire();

  struct VueFermee {
    std::string fenetre;
    VueGtk::Instantane instantane;
  };

  DescriptionApplication description_;
  std::vector<std::string> arguments_;
  std::unique_ptr<Pont> pont_;
  std::thread::id principal_;
  std::atomic<bool> boucle_{false};
  std::atomic<bool> fini_{false};
  // The exit event has begun (main thread).
  std::atomic<bool> en_sortie_{false};
  RappelExecution rappel_;

  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<FenetreGtk>, std::less<>> fenetres_;
  std::map<std::string, std::shared_ptr<VueGtk>, std::less<>> vues_;
  std::vector<std::string> ordre_fenetres_, ordre_vues_;
  std::function<void(Application&, const std::string&)> rappel_menu_;
  std::shared_ptr<Menu> menu_application_;
  std::map<std::string, WebKitWebContext*> contextes_;  // main thread; "" = default
  std::vector<VueFermee> fermees_;                        // by vues_fermer, in order
};

// Once the loop is about to run: the display's end takes the program's exit
// (affichage_gtk.cpp, the only place that knows X11).
void affichage_surveiller(std::shared_ptr<ApplicationGtk> app);

template <class T>
Resultat<T> ApplicationGtk::sur_principal(std::function<Resultat<T>()> travail, bool sans_limite) {
  if (sur_fil_principal()) return travail();
  if (fini_.load()) return erreur("la boucle d'événements ne tourne plus");
  auto promesse = std::make_shared<std::promise<Resultat<T>>>();
  auto futur = promesse->get_future();
  poster([promesse, travail = std::move(travail)] { promesse->set_value(travail()); });
  if (!sans_limite && futur.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return erreur("la boucle d'événements ne répond pas");
  }
  try {
    return futur.get();
  } catch (const std::future_error&) {  // the loop dropped the work unrun
    return erreur("la boucle d'événements ne tourne plus");
  }
}

}  // namespace kaldo::gtk
