// The application of the GTK backend: its loop, registry of windows and
// webviews, web contexts, local protocol, events to pages, dialog and exit.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "coquille/gtk/coquille_gtk.h"
#include "coquille/gtk/interne.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/signaux.h"

namespace kaldo::gtk {

namespace {

gboolean executer_poste(gpointer p) {
  auto* f = static_cast<std::function<void()>*>(p);
  (*f)();
  return G_SOURCE_REMOVE;
}
void liberer_poste(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

GdkPixbuf* pixbuf_depuis(const Image& image) {
  if (image.largeur == 0 || image.hauteur == 0 ||
      image.rgba.size() != static_cast<size_t>(image.largeur) * image.hauteur * 4) {
    return nullptr;
  }
  GBytes* octets = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(octets, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.largeur),
                                           static_cast<int>(image.hauteur), static_cast<int>(image.largeur * 4));
  g_bytes_unref(octets);
  return p;
}

ApplicationGtk::ApplicationGtk(ConstructionApplication c, std::vector<std::string> arguments)
    : description_(std::move(c.description)),
      arguments_(std::move(arguments)),
      principal_(std::this_thread::get_id()) {
  pont_ = std::make_unique<Pont>(*this, std::move(c.commandes));
}

ApplicationGtk::~ApplicationGtk() = default;

bool ApplicationGtk::sur_fil_principal() const { return std::this_thread::get_id() == principal_; }

void ApplicationGtk::poster(std::function<void()> travail) {
  g_idle_add_full(G_PRIORITY_DEFAULT, executer_poste, new std::function<void()>(std::move(travail)),
                  liberer_poste);
}

// ---------------------------------------------------------------------------
// Web contexts: the default profile, and one per data folder.

WebKitWebContext* ApplicationGtk::contexte(const std::optional<std::string>& dossier) {
  std::string cle = dossier.value_or("");
  if (auto it = contextes_.find(cle); it != contextes_.end()) return it->second;
  WebKitWebContext* ctx = nullptr;
  if (dossier) {
    std::string cache = (std::filesystem::path(*dossier) / "cache").string();
    WebKitWebsiteDataManager* donnees = webkit_website_data_manager_new(
        "base-data-directory", dossier->c_str(), "base-cache-directory", cache.c_str(), nullptr);
    // A profile of its own keeps its cookies too, which the engine otherwise
    // holds in memory only: a session's cookies outlive the program.
    std::string cookies = (std::filesystem::path(*dossier) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(donnees),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    ctx = webkit_web_context_new_with_website_data_manager(donnees);
    g_object_unref(donnees);
  } else {
    ctx = webkit_web_context_new();
  }
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  webkit_web_context_register_uri_scheme(ctx, std::string(SCHEMA_LOCAL).c_str(), servir_local, this, nullptr);
  WebKitSecurityManager* securite = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(securite, std::string(SCHEMA_LOCAL).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(securite, std::string(SCHEMA_LOCAL).c_str());
  g_signal_connect(ctx, "download-started", G_CALLBACK(sur_telechargement), this);
  contextes_[cle] = ctx;
  return ctx;
}

void ApplicationGtk::servir_local(WebKitURISchemeRequest* r, gpointer moi) {
  auto* app = static_cast<ApplicationGtk*>(moi);
  const char* uri = webkit_uri_scheme_request_get_uri(r);
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  bool local = u && g_strcmp0(g_uri_get_host(u), std::string(HOTE_LOCAL).c_str()) == 0;
  // The path as it stands, percent-escapes included: the page table decodes.
  std::string chemin = u ? g_uri_get_path(u) : "";
  if (u) g_uri_unref(u);
  std::optional<PageLocale> page;
  if (local && app->description_.page_locale) page = app->description_.page_locale(chemin);
  if (!page) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "page locale introuvable");
    webkit_uri_scheme_request_finish_error(r, e);
    g_error_free(e);
    return;
  }
  auto* contenu = new std::string(std::move(page->contenu));
  GInputStream* flux = g_memory_input_stream_new_from_data(
      contenu->data(), static_cast<gssize>(contenu->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(flux), "contenu", contenu, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* rep = webkit_uri_scheme_response_new(flux, static_cast<gint64>(contenu->size()));
  std::string type = page->type_mime.empty() ? "text/html" : page->type_mime;
  if (type.find(';') == std::string::npos) type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(rep, type.c_str());
  webkit_uri_scheme_response_set_status(rep, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(r, rep);
  g_object_unref(rep);
  g_object_unref(flux);
}

void ApplicationGtk::sur_telechargement(WebKitWebContext*, WebKitDownload* d, gpointer moi) {
  auto* app = static_cast<ApplicationGtk*>(moi);
  WebKitWebView* wv = webkit_download_get_web_view(d);
  std::shared_ptr<VueGtk> vue;
  {
    std::lock_guard<std::mutex> g(app->m_);
    for (auto& [l, v] : app->vues_) {
      if (v->webview() == wv) vue = v;
    }
  }
  if (!vue) {
    webkit_download_cancel(d);
    return;
  }
  vue->telechargement(d);
}

// ---------------------------------------------------------------------------
// Windows and webviews.

Resultat<std::shared_ptr<Fenetre>> ApplicationGtk::fenetre_creer(OptionsFenetre options) {
  if (options.label.empty()) return erreur("fenêtre sans label");
  std::shared_ptr<FenetreGtk> f;
  {
    std::lock_guard<std::mutex> g(m_);
    if (fenetres_.count(options.label) || vues_.count(options.label)) {
      return erreur("le label " + options.label + " existe déjà");
    }
    f = std::make_shared<FenetreGtk>(*this, options);
    fenetres_.emplace(options.label, f);
    ordre_fenetres_.push_back(options.label);
  }
  if (sur_fil_principal()) {
    f->construire();
  } else {
    poster([f] { f->construire(); });
  }
  return std::shared_ptr<Fenetre>(f);
}

std::shared_ptr<FenetreGtk> ApplicationGtk::fenetre_gtk(std::string_view label) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = fenetres_.find(label);
  return it == fenetres_.end() ? nullptr : it->second;
}

std::shared_ptr<VueGtk> ApplicationGtk::vue_gtk(std::string_view label) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = vues_.find(label);
  return it == vues_.end() ? nullptr : it->second;
}

std::shared_ptr<Fenetre> ApplicationGtk::fenetre(std::string_view label) const { return fenetre_gtk(label); }
std::shared_ptr<VueWeb> ApplicationGtk::vue(std::string_view label) const { return vue_gtk(label); }

std::vector<std::string> ApplicationGtk::fenetres_labels() const {
  std::lock_guard<std::mutex> g(m_);
  return ordre_fenetres_;
}
std::vector<std::string> ApplicationGtk::vues_labels() const {
  std::lock_guard<std::mutex> g(m_);
  return ordre_vues_;
}

void ApplicationGtk::vue_inscrire(std::shared_ptr<VueGtk> vue) {
  std::lock_guard<std::mutex> g(m_);
  ordre_vues_.push_back(vue->label());
  vues_.emplace(vue->label(), std::move(vue));
}

void ApplicationGtk::vue_retiree(const std::string& label) {
  {
    std::lock_guard<std::mutex> g(m_);
    vues_.erase(label);
    std::erase(ordre_vues_, label);
  }
  pont_->document_nouveau(label);
}

void ApplicationGtk::fenetre_detruite(const std::string& label) {
  std::vector<std::shared_ptr<VueGtk>> siennes;
  bool derniere = false;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [l, v] : vues_) {
      if (v->fenetre() == label) siennes.push_back(v);
    }
    fenetres_.erase(label);
    std::erase(ordre_fenetres_, label);
    derniere = fenetres_.empty();
  }
  for (auto& v : siennes) v->detruire();
  if (derniere && boucle_.load()) sortie(0);
}

// ---------------------------------------------------------------------------
// Events to pages.

Resultat<void> ApplicationGtk::emettre(std::string_view evenement, const JsonOrdonne& charge) {
  return emettre_vers("", evenement, charge);
}

Resultat<void> ApplicationGtk::emettre_vers(std::string_view cible, std::string_view evenement,
                                            const JsonOrdonne& charge) {
  if (!cible.empty() && !vue_gtk(cible) && !fenetre_gtk(cible)) {
    return erreur("cible introuvable : " + std::string(cible));
  }
  // The scripts are built now (on the caller's thread); the evaluations run
  // on the main thread.
  auto livraisons = pont_->livraisons(cible, evenement, charge);
  auto faire = [this, livraisons = std::move(livraisons)] {
    for (auto& [label, script] : livraisons) {
      if (auto v = vue_gtk(label)) (void)v->evaluer(script);
    }
  };
  if (sur_fil_principal()) faire();
  else poster(std::move(faire));
  return {};
}

// ---------------------------------------------------------------------------
// Menus.

Resultat<std::shared_ptr<ElementMenu>> ApplicationGtk::element_creer(DescriptionElement description) {
  if (description.genre == DescriptionElement::Genre::SousMenu) {
    for (auto& e : description.enfants) {
      if (!std::dynamic_pointer_cast<ElementGtk>(e)) return erreur("élément de menu étranger");
    }
  }
  return std::shared_ptr<ElementMenu>(std::make_shared<ElementGtk>(*this, std::move(description)));
}

Resultat<std::shared_ptr<Menu>> ApplicationGtk::menu_creer(std::vector<std::shared_ptr<ElementMenu>> elements) {
  for (auto& e : elements) {
    if (!std::dynamic_pointer_cast<ElementGtk>(e)) return erreur("élément de menu étranger");
  }
  return std::shared_ptr<Menu>(std::make_shared<MenuGtk>(std::move(elements)));
}

std::shared_ptr<Menu> ApplicationGtk::menu_application() const {
  std::lock_guard<std::mutex> g(m_);
  return menu_application_;
}

Resultat<void> ApplicationGtk::menu_application_regler(std::shared_ptr<Menu> menu) {
  if (menu && !std::dynamic_pointer_cast<MenuGtk>(menu)) return erreur("menu étranger");
  {
    std::lock_guard<std::mutex> g(m_);
    menu_application_ = menu;
  }
  for (auto& l : fenetres_labels()) {
    if (auto f = fenetre_gtk(l)) {
      auto r = f->menu_regler(menu);
      if (!r.ok()) return r;
    }
  }
  return {};
}

void ApplicationGtk::sur_evenement_menu(std::function<void(Application&, const std::string& id)> rappel) {
  std::lock_guard<std::mutex> g(m_);
  rappel_menu_ = std::move(rappel);
}

void ApplicationGtk::menu_choisi(const std::string& id) {
  std::function<void(Application&, const std::string&)> r;
  {
    std::lock_guard<std::mutex> g(m_);
    r = rappel_menu_;
  }
  if (r && !id.empty()) r(*this, id);
}

Resultat<std::shared_ptr<IconeTray>> ApplicationGtk::tray_creer(OptionsTray options) {
  if (options.menu && !std::dynamic_pointer_cast<MenuGtk>(options.menu)) return erreur("menu étranger");
  auto t = std::make_shared<TrayGtk>(*this, std::move(options));
  auto r = sur_principal<bool>([t]() -> Resultat<bool> {
    auto c = t->construire();
    if (!c.ok()) return erreur(c.erreur());
    return true;
  });
  if (!r.ok()) return erreur(r.erreur());
  return std::shared_ptr<IconeTray>(t);
}

// ---------------------------------------------------------------------------
// The warning dialog.

Resultat<bool> ApplicationGtk::dialogue_avertissement(std::string titre, std::string texte, std::string oui,
                                                      std::string non, std::string parent) {
  if (sur_fil_principal()) return erreur("le dialogue ne s'ouvre pas depuis le fil principal");
  return sur_principal<bool>([=, this]() -> Resultat<bool> {
    GtkWindow* p = nullptr;
    if (auto f = fenetre_gtk(parent); f && f->fenetre_gtk()) p = f->fenetre_gtk();
    GtkWidget* d = gtk_message_dialog_new(p, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", texte.c_str());
    gtk_window_set_title(GTK_WINDOW(d), titre.c_str());
    gtk_dialog_add_button(GTK_DIALOG(d), non.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), oui.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    int reponse = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return reponse == GTK_RESPONSE_ACCEPT;
  }, true);  // the user takes the time they need
}

// ---------------------------------------------------------------------------
// The loop and the exit.

int ApplicationGtk::executer(RappelExecution rappel) {
  rappel_ = std::move(rappel);
  boucle_ = true;
  return 0;
}

void ApplicationGtk::sortie(int code) {
  if (!boucle_.load()) return;
  EvenementExecution demande{EvenementExecution::Genre::SortieDemandee, code, false};
  if (rappel_) rappel_(*this, demande);
  if (demande.empecher) return;  // the program keeps running (tray only, say)
  EvenementExecution fin{EvenementExecution::Genre::Sortie, code, false};
  en_sortie_ = true;
  if (rappel_) rappel_(*this, fin);
  boucle_ = false;
  terminer_processus(code);
}

void ApplicationGtk::affichage_perdu() {
  static std::atomic<bool> deja{false};
  static std::atomic<std::thread::id> fil_de_fin{};
  if (deja.exchange(true)) {
    // Reached again from the ending thread itself: its exit cannot go on.
    if (fil_de_fin.load() == std::this_thread::get_id()) terminer_processus(1);
    // Another thread met the lost display too: the first one ends the
    // process (or the bound does).
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  fil_de_fin = std::this_thread::get_id();
  diagnostic("KALDO : sortie demandée par la fermeture de l'affichage");
  // As after a signal: later signals change nothing, and the exit is forced
  // once its bound has passed.
  sortie_commencer(DELAI_SORTIE_SIGNAL);
  // Nothing waits for a loop that will not run again.
  fini_ = true;
  // The exit event, unless it had begun already: one interrupted cannot go
  // on, and the end says so. There is no request to refuse: the program
  // cannot go on without its display.
  const bool interrompue = en_sortie_.exchange(true);
  if (boucle_.exchange(false) && !interrompue) {
    EvenementExecution fin{EvenementExecution::Genre::Sortie, 0, false};
    if (rappel_) rappel_(*this, fin);
  }
  terminer_processus(interrompue ? 1 : 0);
  ::_exit(1);  // not reached: the GTK backend's end does not return
}

Resultat<void> ApplicationGtk::quitter(int code) {
  if (!boucle_.load()) return erreur("la boucle d'événements ne tourne plus");
  if (sur_fil_principal()) sortie(code);
  else poster([this, code] { sortie(code); });
  return {};
}

void ApplicationGtk::terminer_processus(int code) {
  fini_ = true;
  // What the writer thread still holds goes to disk first: `_exit` runs no
  // exit handler. A restart's old program, whose writes are suspended for
  // the new one, lands nothing more. A write still under way past the bound,
  // deferred or direct, is named in one line and leaves no temporary file.
  fichiers_abandonner_a_la_fin(fichiers_ecritures_suspendues()
                                   ? std::nullopt
                                   : std::optional(sortie_borne(DELAI_ECRITURES_FIN, AVANCE_ECRITURES_FIN)));
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads may still run: end at once, without running destructors.
  _exit(code);
}

// ---------------------------------------------------------------------------

namespace {

class CoquilleGtk final : public Coquille {
 public:
  explicit CoquilleGtk(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  Resultat<std::shared_ptr<Application>> construire(ConstructionApplication c) override {
    // The windows' class and the application's name come from the program's
    // file, whatever file this process runs from (a restart's new program
    // runs from one beside it).
    if (auto e = executable_courant(); e.ok()) g_set_prgname(e->filename().c_str());
    if (!gtk_init_check(nullptr, nullptr)) return erreur("affichage indisponible (GTK)");
    preparation_ = std::move(c.preparation);
    auto etats = std::move(c.etats);
    auto app = std::make_shared<ApplicationGtk>(std::move(c), arguments_);
    for (auto& e : etats) e(*app);
    return std::shared_ptr<Application>(app);
  }

  int executer(std::shared_ptr<Application> base, RappelExecution rappel) override {
    auto app = std::dynamic_pointer_cast<ApplicationGtk>(base);
    if (!app) invariant_rompu("coquille GTK : application étrangère");
    app->executer(rappel);
    // Before setup, so that a log-out during it still ends through the exit
    // once the loop runs.
    if (auto r = signaux_fin_brancher(app); !r.ok()) diagnostic("KALDO : " + r.erreur());
    affichage_surveiller(app);
    if (preparation_) {
      auto r = preparation_(*app);
      if (!r.ok()) {
        diagnostic("Erreur lors de la préparation de l'application KALDO Desktop : " + r.erreur());
        app->terminer_processus(1);
      }
    }
    EvenementExecution pret{EvenementExecution::Genre::Pret, 0, false};
    if (rappel) rappel(*app, pret);
    gtk_main();
    app->terminer_processus(0);
    return 0;
  }

 private:
  std::vector<std::string> arguments_;
  std::function<Resultat<void>(Application&)> preparation_;
};

}  // namespace

}  // namespace kaldo::gtk

namespace kaldo {
std::unique_ptr<Coquille> coquille_gtk(std::vector<std::string> arguments) {
  return std::make_unique<gtk::CoquilleGtk>(std::move(arguments));
}
}  // namespace kaldo
