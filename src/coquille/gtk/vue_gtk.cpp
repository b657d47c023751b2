// Child webviews of the GTK backend: one WebKitWebView with a user content
// manager of its own (so the label of every message is certain), the command
// bridge in an isolated world, navigation, new-window and download handlers.
#include <cstring>
#include <filesystem>

#include "coquille/gtk/interne.h"

namespace kaldo::gtk {

namespace {

std::string texte_g(const char* s) { return s ? std::string(s) : std::string(); }

// Schemes whose navigations end in a response of the main frame, where the
// top-level decision is taken (see sur_politique).
bool schema_avec_reponse(const std::string& adresse) {
  std::string schema = texte_g(g_uri_peek_scheme(adresse.c_str()));  // interned, lower case
  return schema == "http" || schema == "https" || schema == "data" || schema == "blob" ||
         schema == SCHEMA_LOCAL || schema == "about" || schema.empty();
}

void ajouter_script(WebKitUserContentManager* m, const std::string& texte, bool haut_seul,
                    const char* monde = nullptr) {
  WebKitUserScript* s = monde ? webkit_user_script_new_for_world(
                                    texte.c_str(), haut_seul ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                             : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, monde, nullptr, nullptr)
                              : webkit_user_script_new(
                                    texte.c_str(), haut_seul ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                             : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

struct Reponse {
  WebKitScriptMessageReply* reponse;
  JSCContext* contexte;
};

}  // namespace

VueGtk::VueGtk(ApplicationGtk& app, std::shared_ptr<FenetreGtk> fenetre, OptionsVue options)
    : app_(app),
      fenetre_w_(fenetre),
      label_(options.label),
      fenetre_label_(fenetre->label()),
      options_(std::move(options)) {
  adresse_ = options_.adresse.absolue();
  position_ = options_.position;
  taille_ = options_.taille;
}

VueGtk::~VueGtk() = default;

Resultat<void> VueGtk::construire() {
  auto fenetre = fenetre_w_.lock();
  if (!fenetre || !fenetre->existe() || !fenetre->surface()) {
    existe_ = false;
    return erreur("la fenêtre " + fenetre_label_ + " n'existe plus");
  }
  contexte_ = app_.contexte(options_.dossier_donnees);
  contenu_ = webkit_user_content_manager_new();
  // The bridge: reachable from the isolated world only, where our one script
  // runs in every frame and stamps each message with its own document's
  // address, so a frame is judged on its own origin, never on the top page's.
  webkit_user_content_manager_register_script_message_handler_with_reply(contenu_, CANAL_PONT, MONDE_PONT);
  g_signal_connect(contenu_, "script-message-with-reply-received::kaldo", G_CALLBACK(sur_message), this);
  ajouter_script(contenu_, SCRIPT_PONT_ISOLE, false, MONDE_PONT);
  ajouter_script(contenu_, SCRIPT_TRANSPORT, false);
  for (auto s : app_.description().scripts_globaux) ajouter_script(contenu_, std::string(s), false);
  for (auto& s : options_.scripts) ajouter_script(contenu_, s.texte, s.cadre_principal_seul);

  // A related view takes its web context from the view it is related to,
  // hence the same profile is required; the content manager stays ours.
  WebKitWebView* parente = nullptr;
  if (options_.processus_de)
    if (auto v = app_.vue_gtk(*options_.processus_de);
        v && v.get() != this && v->webview() && v->contexte_ == contexte_)
      parente = v->webview();
  vue_ = parente ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", parente,
                                                "user-content-manager", contenu_, nullptr))
                 : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_,
                                                "user-content-manager", contenu_, nullptr));
  g_object_unref(contenu_);  // the webview holds it
  WebKitSettings* reglages = webkit_web_view_get_settings(vue_);
  // window.open reaches the `create` signal, where the new-window handler decides.
  webkit_settings_set_javascript_can_open_windows_automatically(reglages, TRUE);
  webkit_settings_set_enable_developer_extras(reglages, FALSE);
  if (options_.rendu_logiciel)
    webkit_settings_set_hardware_acceleration_policy(reglages, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(vue_, "decide-policy", G_CALLBACK(sur_politique), this);
  g_signal_connect(vue_, "create", G_CALLBACK(sur_creation), this);
  g_signal_connect(vue_, "load-changed", G_CALLBACK(sur_chargement), this);
  g_signal_connect(vue_, "load-failed", G_CALLBACK(sur_chargement_echoue), this);
  g_signal_connect(vue_, "notify::uri", G_CALLBACK(sur_adresse), this);

  gtk_overlay_add_overlay(fenetre->surface(), GTK_WIDGET(vue_));
  fenetre->placer(GTK_WIDGET(vue_), position_, taille_);
  gtk_widget_show(GTK_WIDGET(vue_));
  webkit_web_view_load_uri(vue_, options_.adresse.absolue().c_str());
  return {};
}

Resultat<void> VueGtk::changer(std::function<void(VueGtk&)> travail) {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  if (app_.sur_fil_principal()) {
    if (vue_) travail(*this);
    return {};
  }
  app_.poster([moi = shared_from_this(), travail = std::move(travail)] {
    if (moi->existe() && moi->vue_) travail(*moi);
  });
  return {};
}

Resultat<void> VueGtk::montrer() {
  return changer([](VueGtk& v) { gtk_widget_show(GTK_WIDGET(v.vue_)); });
}
Resultat<void> VueGtk::cacher() {
  return changer([](VueGtk& v) { gtk_widget_hide(GTK_WIDGET(v.vue_)); });
}
Resultat<void> VueGtk::focaliser() {
  return changer([](VueGtk& v) { gtk_widget_grab_focus(GTK_WIDGET(v.vue_)); });
}
Resultat<void> VueGtk::deplacer(PositionLogique p) {
  {
    std::lock_guard<std::mutex> g(m_);
    position_ = p;
  }
  return changer([](VueGtk& v) {
    auto f = v.fenetre_w_.lock();
    std::lock_guard<std::mutex> g(v.m_);
    if (f) f->placer(GTK_WIDGET(v.vue_), v.position_, v.taille_);
  });
}
Resultat<void> VueGtk::redimensionner(TailleLogique t) {
  {
    std::lock_guard<std::mutex> g(m_);
    taille_ = t;
  }
  return changer([](VueGtk& v) {
    auto f = v.fenetre_w_.lock();
    std::lock_guard<std::mutex> g(v.m_);
    if (f) f->placer(GTK_WIDGET(v.vue_), v.position_, v.taille_);
  });
}
Resultat<void> VueGtk::naviguer(std::string adresse) {
  return changer([adresse](VueGtk& v) { webkit_web_view_load_uri(v.vue_, adresse.c_str()); });
}
Resultat<void> VueGtk::evaluer(std::string script) {
  return changer([script](VueGtk& v) {
    webkit_web_view_evaluate_javascript(v.vue_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}
Resultat<void> VueGtk::zoom_regler(double facteur) {
  if (!(facteur > 0)) return erreur("facteur de zoom invalide");
  return changer([facteur](VueGtk& v) { webkit_web_view_set_zoom_level(v.vue_, facteur); });
}

Resultat<void> VueGtk::donnees_effacer(std::function<void(Resultat<void>)> fin) {
  return changer([fin](VueGtk& v) {
    WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(v.contexte_);
    auto* rappel = new std::function<void(Resultat<void>)>(fin);
    webkit_website_data_manager_clear(
        m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void(Resultat<void>)>> f(static_cast<std::function<void(Resultat<void>)>*>(p));
          GError* e = nullptr;
          bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), res, &e);
          Resultat<void> r;
          if (!ok) {
            r = erreur(e ? e->message : "effacement impossible");
            if (e) g_error_free(e);
          }
          if (*f) (*f)(r);
        },
        rappel);
  });
}

Resultat<void> VueGtk::fermer() {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  auto faire = [moi = shared_from_this()] { moi->retirer(); };
  if (app_.sur_fil_principal()) faire();
  else app_.poster(std::move(faire));
  return {};
}

void VueGtk::retirer() {
  auto garde = shared_from_this();
  if (!existe_.exchange(false)) return;
  if (vue_) {
    if (auto f = fenetre_w_.lock()) f->oublier(GTK_WIDGET(vue_));
    // Its page closes: the engine ends the page's process once no page of
    // it is left.
    gtk_widget_destroy(GTK_WIDGET(vue_));
    vue_ = nullptr;
  }
  app_.vue_retiree(label_);
}

VueGtk::Instantane VueGtk::instantane() const {
  Instantane i;
  i.options = options_;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!adresse_.empty()) i.options.adresse = AdresseVue::distante(adresse_);
    i.options.position = position_;
    i.options.taille = taille_;
  }
  if (vue_) {
    i.visible = gtk_widget_get_visible(GTK_WIDGET(vue_));
    i.zoom = webkit_web_view_get_zoom_level(vue_);
  }
  return i;
}

void VueGtk::detruire() {
  existe_ = false;
  vue_ = nullptr;  // destroyed with its window
  app_.vue_retiree(label_);
}

Resultat<void> VueGtk::imprimer() {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  // Later: the print dialog runs a loop of its own, never inside a command.
  app_.poster([moi = shared_from_this()] {
    if (!moi->existe() || !moi->vue_) return;
    WebKitPrintOperation* op = webkit_print_operation_new(moi->vue_);
    auto f = moi->fenetre_w_.lock();
    webkit_print_operation_run_dialog(op, f ? f->fenetre_gtk() : nullptr);
    g_object_unref(op);
  });
  return {};
}

Resultat<std::string> VueGtk::adresse() const {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return adresse_;
}
Resultat<PositionLogique> VueGtk::position() const {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return position_;
}
Resultat<TailleLogique> VueGtk::taille() const {
  if (!existe()) return erreur("la vue " + label_ + " n'existe plus");
  std::lock_guard<std::mutex> g(m_);
  return taille_;
}

// --- the bridge -------------------------------------------------------------------

gboolean VueGtk::sur_message(WebKitUserContentManager*, JSCValue* valeur, WebKitScriptMessageReply* reponse,
                             gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  if (!v->existe()) return FALSE;
  // {"adresse": <the sending document's address>, "message": <text>}
  std::string adresse, message;
  if (jsc_value_is_string(valeur)) {
    char* s = jsc_value_to_string(valeur);
    // The envelope is the isolated script's own, but it carries the page's
    // text: read with the same bounds as every outside value.
    auto lu = json_analyser(s ? s : "");
    g_free(s);
    if (lu.ok() && lu->is_object()) {
      auto a = lu->find("adresse");
      auto m = lu->find("message");
      if (a != lu->end() && a->is_string() && m != lu->end() && m->is_string()) {
        adresse = std::move(a->get_ref<std::string&>());
        message = std::move(m->get_ref<std::string&>());
      }
    }
  }
  auto* r = new Reponse{webkit_script_message_reply_ref(reponse),
                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(valeur)))};
  auto repondre = [r](bool resolue, JsonOrdonne v) {
    JsonOrdonne corps{{"resolue", resolue}, {"valeur", std::move(v)}};
    std::string texte = corps.dump(-1, ' ', false, Json::error_handler_t::replace);
    JSCValue* j = jsc_value_new_string(r->contexte, texte.c_str());
    webkit_script_message_reply_return_value(r->reponse, j);
    g_object_unref(j);
    webkit_script_message_reply_unref(r->reponse);
    g_object_unref(r->contexte);
    delete r;
  };
  v->app_.pont().recevoir(v->label_, v->fenetre_label_, adresse, message, std::move(repondre));
  return TRUE;
}

void VueGtk::sur_chargement(WebKitWebView*, WebKitLoadEvent e, gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  // A new document: the old one's event subscriptions end.
  if (e == WEBKIT_LOAD_COMMITTED) {
    v->premier_document_ = false;
    v->app_.pont().document_nouveau(v->label_);
  }
}

namespace {

// Times the first document of a view is asked again after the engine
// cancelled it, and the pause before each.
constexpr int PREMIER_DOCUMENT_REPRISES = 3;
constexpr guint PREMIER_DOCUMENT_PAUSE_MS = 500;

}  // namespace

// A view's first document cancelled by the engine itself (nothing else was
// asked of the view: seen when a view comes back beside the engine's
// processes of the views it replaces, on a busy machine) would leave the
// view on the engine's error page for good: it is asked again, a few times.
// A cancellation because another load was asked leaves that load alone.
gboolean VueGtk::sur_chargement_echoue(WebKitWebView*, WebKitLoadEvent, char*, GError* e, gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  const bool annule = e && (g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                            g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (!v->existe() || !v->premier_document_ || !annule) return FALSE;
  if (v->premier_repris_ >= PREMIER_DOCUMENT_REPRISES) return FALSE;
  ++v->premier_repris_;
  auto* suivie = new std::weak_ptr<VueGtk>(v->weak_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, PREMIER_DOCUMENT_PAUSE_MS,
      [](gpointer p) -> gboolean {
        auto vue = static_cast<std::weak_ptr<VueGtk>*>(p)->lock();
        if (vue && vue->existe() && vue->vue_ && vue->premier_document_ && !webkit_web_view_is_loading(vue->vue_))
          webkit_web_view_load_uri(vue->vue_, vue->options_.adresse.absolue().c_str());
        return G_SOURCE_REMOVE;
      },
      suivie, [](gpointer p) { delete static_cast<std::weak_ptr<VueGtk>*>(p); });
  return TRUE;
}

void VueGtk::sur_adresse(GObject*, GParamSpec*, gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  if (!v->vue_) return;
  std::lock_guard<std::mutex> g(v->m_);
  v->adresse_ = texte_g(webkit_web_view_get_uri(v->vue_));
}

// --- navigation -------------------------------------------------------------------

Decision VueGtk::demander_navigation(const std::string& adresse, bool cadre_principal) {
  if (!options_.navigation) return Decision::Autoriser;
  return options_.navigation(app_, DemandeNavigation{adresse, cadre_principal});
}

void VueGtk::nouvelle_fenetre(const std::string& adresse) {
  if (adresse.empty() || adresse == "about:blank" || !options_.nouvelle_fenetre) return;
  if (options_.nouvelle_fenetre(app_, adresse) == Decision::Autoriser && vue_) {
    webkit_web_view_load_uri(vue_, adresse.c_str());
  }
}

// The engine does not tell which frame a navigation action targets, but it
// does say whether a response is the main frame's document. So the top-level
// decision is taken on that response (the final address, after redirects);
// addresses that never give a response (mailto:, file:, …) are judged on the
// action. Frames' navigations are not asked.
gboolean VueGtk::sur_politique(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                               gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  if (!v->existe()) return FALSE;
  auto garde = v->shared_from_this();
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    std::string adresse = texte_g(webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)));
    if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      v->nouvelle_fenetre(adresse);
      return TRUE;
    }
    if (schema_avec_reponse(adresse)) return FALSE;
    if (v->demander_navigation(adresse, true) == Decision::Bloquer) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(r)) return FALSE;
    std::string adresse = texte_g(webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(r)));
    if (adresse.empty()) adresse = texte_g(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r)));
    if (v->demander_navigation(adresse, true) == Decision::Bloquer) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;  // the engine's own handling: show, or download
  }
  return FALSE;
}

GtkWidget* VueGtk::sur_creation(WebKitWebView*, WebKitNavigationAction* a, gpointer moi) {
  auto* v = static_cast<VueGtk*>(moi);
  if (!v->existe()) return nullptr;
  std::string adresse = texte_g(webkit_uri_request_get_uri(webkit_navigation_action_get_request(a)));
  // After the signal: loading into this webview from inside it is unsafe.
  v->app_.poster([moi = v->shared_from_this(), adresse] {
    if (moi->existe()) moi->nouvelle_fenetre(adresse);
  });
  return nullptr;  // no window is ever made for a page
}

// --- downloads --------------------------------------------------------------------

namespace {
struct SuiviTelechargement {
  std::weak_ptr<VueGtk> vue;
  std::string adresse;
  bool echec = false;
  bool fini = false;
};

std::string dossier_telechargements() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return texte_g(g_get_home_dir());
}
}  // namespace

void VueGtk::telechargement(WebKitDownload* d) {
  auto* suivi = new SuiviTelechargement{weak_from_this(),
                                        texte_g(webkit_uri_request_get_uri(webkit_download_get_request(d)))};
  g_object_set_data_full(G_OBJECT(d), "kaldo-suivi", suivi,
                         [](gpointer p) { delete static_cast<SuiviTelechargement*>(p); });
  g_signal_connect(d, "decide-destination",
                   G_CALLBACK((+[](WebKitDownload* d, gchar* nom, gpointer p) -> gboolean {
                     auto* s = static_cast<SuiviTelechargement*>(p);
                     auto v = s->vue.lock();
                     if (!v || !v->existe() || !v->options_.telechargement_debut) {
                       s->fini = true;  // refused: no end to report
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     std::string proposition;
                     std::string base = texte_g(nom);
                     if (!base.empty()) {
                       proposition = (std::filesystem::path(dossier_telechargements()) /
                                      std::filesystem::path(base).filename()).string();
                     }
                     DebutTelechargement debut{s->adresse, proposition};
                     if (v->options_.telechargement_debut(v->app_, debut) == Decision::Bloquer ||
                         debut.destination.empty()) {
                       s->fini = true;
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     gchar* uri = g_filename_to_uri(debut.destination.c_str(), nullptr, nullptr);
                     if (!uri) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     webkit_download_set_destination(d, uri);
                     g_free(uri);
                     return TRUE;
                   })),
                   suivi);
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                     static_cast<SuiviTelechargement*>(p)->echec = true;
                   }),
                   suivi);
  g_signal_connect(d, "finished", G_CALLBACK((+[](WebKitDownload* d, gpointer p) {
                     auto* s = static_cast<SuiviTelechargement*>(p);
                     if (s->fini) return;
                     s->fini = true;
                     auto v = s->vue.lock();
                     if (!v || !v->options_.telechargement_fin) return;
                     FinTelechargement fin;
                     fin.adresse = s->adresse;
                     fin.reussi = !s->echec;
                     if (const char* dest = webkit_download_get_destination(d)) {
                       if (gchar* chemin = g_filename_from_uri(dest, nullptr, nullptr)) {
                         fin.chemin = chemin;
                         g_free(chemin);
                       }
                     }
                     v->options_.telechargement_fin(v->app_, fin);
                   })),
                   suivi);
}

}  // namespace kaldo::gtk
