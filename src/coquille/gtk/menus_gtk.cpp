// Menus (GtkMenuBar, GtkMenu) and the tray icon (AppIndicator) of the GTK
// backend. An item may be shown in several menu shells at once (one menu bar
// per window); its widgets follow its description.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "coquille/gtk/interne.h"

namespace kaldo::gtk {

namespace {

// "CmdOrCtrl+Shift+T" -> "<Primary><Shift>t" (GTK accelerator syntax).
std::string accelerateur(const std::string& raccourci) {
  // The "+" appended to the input closes the last part, so no flush is needed after the loop:
  // "CmdOrCtrl+Shift+T" gives the parts "CmdOrCtrl", "Shift" and "T".
  std::string r, partie;
  std::vector<std::string> parties;
  for (char c : raccourci + "+") {
    if (c == '+' && !partie.empty()) {
      parties.push_back(partie);
      partie.clear();
    } else if (c != '+' || partie.empty()) {
      partie += c;
    }
  }
  for (size_t i = 0; i < parties.size(); ++i) {
    std::string p = parties[i];
    std::string bas;
    for (char c : p) bas += static_cast<char>(g_ascii_tolower(c));
    // Every part but the last is read as a modifier, and one matching none of the names below is
    // dropped without an error. The last part is the key.
    if (i + 1 < parties.size()) {
      if (bas == "cmdorctrl" || bas == "commandorcontrol" || bas == "ctrl" || bas == "control" || bas == "cmd")
        r += "<Primary>";
      else if (bas == "shift") r += "<Shift>";
      else if (bas == "alt" || bas == "option") r += "<Alt>";
      else if (bas == "super" || bas == "meta") r += "<Super>";
    } else {
      // Punctuation goes by its GTK key name, so "Ctrl+-" becomes "<Primary>minus". A single
      // character is lowered, while longer names keep their case because GTK key names are
      // case-sensitive.
      if (bas == "plus") r += "plus";
      else if (bas == "-" || bas == "minus") r += "minus";
      else if (bas == "=") r += "equal";
      else if (bas.size() == 1) r += bas;
      else r += p;  // F5, Delete, …
    }
  }
  return r;
}

// Finds the webview holding the focus in the active toplevel, or null when the focus is on another
// widget or no window is active. The pointer is borrowed: the caller must not unref it.
WebKitWebView* vue_focalisee() {
  GList* fenetres = gtk_window_list_toplevels();
  WebKitWebView* trouvee = nullptr;
  for (GList* l = fenetres; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (!gtk_window_is_active(w)) continue;
    GtkWidget* f = gtk_window_get_focus(w);
    if (f && WEBKIT_IS_WEB_VIEW(f)) trouvee = WEBKIT_WEB_VIEW(f);
  }
  // Frees the list cells only; GTK keeps ownership of the windows.
  g_list_free(fenetres);
  return trouvee;
}

const char* commande_edition(ElementPredefini p) {
  switch (p) {
    case ElementPredefini::Annuler: return WEBKIT_EDITING_COMMAND_UNDO;
    case ElementPredefini::Retablir: return WEBKIT_EDITING_COMMAND_REDO;
    case ElementPredefini::Couper: return WEBKIT_EDITING_COMMAND_CUT;
    case ElementPredefini::Copier: return WEBKIT_EDITING_COMMAND_COPY;
    case ElementPredefini::Coller: return WEBKIT_EDITING_COMMAND_PASTE;
    case ElementPredefini::ToutSelectionner: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  }
  // Reached only by a value that matches none of the cases above.
  return WEBKIT_EDITING_COMMAND_COPY;
}

}  // namespace

// --- items ----------------------------------------------------------------------

Resultat<std::string> ElementGtk::texte() const {
  std::lock_guard<std::mutex> g(m_);
  return d_.texte;
}
Resultat<bool> ElementGtk::coche() const {
  std::lock_guard<std::mutex> g(m_);
  return d_.coche;
}

// The description changes at once, under m_, and the widgets follow on the main thread. From
// another thread the call returns before they change, and the posted task holds a shared_ptr so
// the item outlives the wait. The inner block must end before appliquer(), which locks m_ again
// and would deadlock. cocher() and activer() work the same way.
Resultat<void> ElementGtk::texte_regler(std::string texte) {
  {
    std::lock_guard<std::mutex> g(m_);
    d_.texte = std::move(texte);
  }
  if (app_.sur_fil_principal()) appliquer();
  else app_.poster([moi = shared_from_this()] { moi->appliquer(); });
  return {};
}
Resultat<void> ElementGtk::cocher(bool coche) {
  {
    std::lock_guard<std::mutex> g(m_);
    d_.coche = coche;
  }
  if (app_.sur_fil_principal()) appliquer();
  else app_.poster([moi = shared_from_this()] { moi->appliquer(); });
  return {};
}
Resultat<void> ElementGtk::activer(bool actif) {
  {
    std::lock_guard<std::mutex> g(m_);
    d_.actif = actif;
  }
  if (app_.sur_fil_principal()) appliquer();
  else app_.poster([moi = shared_from_this()] { moi->appliquer(); });
  return {};
}

// Pushes the stored text, tick and enabled state to every live widget of the item. Main thread
// only, since it calls GTK. The values are copied first so that no GTK call runs with m_ held.
void ElementGtk::appliquer() {
  DescriptionElement d;
  {
    std::lock_guard<std::mutex> g(m_);
    d.texte = d_.texte;
    d.coche = d_.coche;
    d.actif = d_.actif;
  }
  // gtk_check_menu_item_set_active emits "activate" when it changes the state. While this flag is
  // up sur_activation() ignores that signal, so a change made by code is not reported as a user's
  // choice.
  en_synchro_ = true;
  for (GtkWidget* w : widgets_) {
    // A label would turn the separator line into a text item.
    if (d_.genre == DescriptionElement::Genre::Separateur) continue;
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), d.texte.c_str());
    gtk_widget_set_sensitive(w, d.actif);
    if (GTK_IS_CHECK_MENU_ITEM(w)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), d.coche);
  }
  en_synchro_ = false;
}

// Builds a new widget on each call, one per menu shell, and recurses through submenus. The result
// carries a floating reference, which gtk_menu_shell_append takes over.
GtkWidget* ElementGtk::widget(ApplicationGtk& app, GtkAccelGroup* groupe) {
  GtkWidget* w = nullptr;
  DescriptionElement d;
  {
    std::lock_guard<std::mutex> g(m_);
    d = d_;
  }
  switch (d.genre) {
    case DescriptionElement::Genre::Separateur:
      w = gtk_separator_menu_item_new();
      break;
    case DescriptionElement::Genre::Case:
      w = gtk_check_menu_item_new_with_label(d.texte.c_str());
      // Set before "activate" is connected further down, so the initial tick triggers no handler.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), d.coche);
      break;
    case DescriptionElement::Genre::SousMenu: {
      w = gtk_menu_item_new_with_label(d.texte.c_str());
      GtkWidget* sous = gtk_menu_new();
      for (auto& e : d.enfants) {
        // A child that is not an ElementGtk is left out of the submenu.
        if (auto eg = std::dynamic_pointer_cast<ElementGtk>(e)) {
          gtk_menu_shell_append(GTK_MENU_SHELL(sous), eg->widget(app, groupe));
        }
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sous);
      break;
    }
    default:
      w = gtk_menu_item_new_with_label(d.texte.c_str());
      break;
  }
  if (d.genre != DescriptionElement::Genre::Separateur) gtk_widget_set_sensitive(w, d.actif);
  if (d.raccourci && d.genre != DescriptionElement::Genre::SousMenu) {
    guint touche = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerateur(*d.raccourci).c_str(), &touche, &mods);
    // touche stays 0 when the shortcut cannot be parsed; the item is then built without an
    // accelerator, as it is when groupe is null.
    if (touche && groupe) gtk_widget_add_accelerator(w, "activate", groupe, touche, mods, GTK_ACCEL_VISIBLE);
  }
  widgets_.push_back(w);
  // The widget keeps its item alive; the item forgets the widget with it.
  g_object_set_data_full(G_OBJECT(w), "kaldo-element", new std::shared_ptr<ElementGtk>(shared_from_this()),
                         [](gpointer p) { delete static_cast<std::shared_ptr<ElementGtk>*>(p); });
  // The raw pointer is enough here: the shared_ptr attached above lives as long as the widget
  // does.
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer moi) {
                     static_cast<ElementGtk*>(moi)->widget_perdu(w);
                   }),
                   this);
  if (d.genre != DescriptionElement::Genre::Separateur && d.genre != DescriptionElement::Genre::SousMenu) {
    g_signal_connect(w, "activate", G_CALLBACK(sur_activation), this);
  }
  return w;
}

void ElementGtk::widget_perdu(GtkWidget* w) { std::erase(widgets_, w); }

// Handles a click or an accelerator on any of the item's widgets. Predefined items act on the
// focused webview and stop there; the others end in menu_choisi() with the item's id.
void ElementGtk::sur_activation(GtkMenuItem* w, gpointer moi) {
  auto* e = static_cast<ElementGtk*>(moi);
  if (e->en_synchro_) return;
  // Keeps the item valid to the end of the call, even if the widget and the reference it carries
  // go away meanwhile.
  auto garde = e->shared_from_this();
  if (e->d_.genre == DescriptionElement::Genre::Predefini) {
    if (WebKitWebView* v = vue_focalisee()) webkit_web_view_execute_editing_command(v, commande_edition(e->d_.predefini));
    return;
  }
  if (GTK_IS_CHECK_MENU_ITEM(w)) {
    // GTK has already toggled this widget when the handler runs, so its state is the new one.
    bool c = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    {
      std::lock_guard<std::mutex> g(e->m_);
      e->d_.coche = c;
    }
    // Brings the item's widgets in the other menu shells to the same tick, before the choice is
    // reported.
    e->appliquer();
  }
  e->app_.menu_choisi(e->d_.id);
}

// Makes fresh widgets on each call, so one menu can fill several shells.
void MenuGtk::remplir(GtkMenuShell* shell, ApplicationGtk& app, GtkAccelGroup* groupe) {
  for (auto& e : elements_) {
    if (auto eg = std::dynamic_pointer_cast<ElementGtk>(e)) gtk_menu_shell_append(shell, eg->widget(app, groupe));
  }
}

// --- the tray icon ------------------------------------------------------------

TrayGtk::TrayGtk(ApplicationGtk& app, OptionsTray options) : app_(app), options_(std::move(options)) {}

TrayGtk::~TrayGtk() = default;

// Writes the image, if there is one, to a file, because the indicator takes an icon name and a
// folder rather than pixels. With the id "app" the file is kaldo-app/app.png in the user's runtime
// folder, and the icon name is "app". Without an image a stock icon name is used.
Resultat<void> TrayGtk::construire() {
  std::string icone = "application-x-executable";
  if (options_.image) {
    GdkPixbuf* p = pixbuf_depuis(*options_.image);
    if (!p) return erreur("image de l'icône invalide");
    std::filesystem::path dossier = std::filesystem::path(g_get_user_runtime_dir()) / ("kaldo-" + options_.id);
    std::error_code ec;
    // An error in ec is not examined here; a folder that could not be made shows up as a failed
    // save below.
    std::filesystem::create_directories(dossier, ec);
    std::filesystem::permissions(dossier, std::filesystem::perms::owner_all, ec);
    std::string fichier = (dossier / (options_.id + ".png")).string();
    GError* e = nullptr;
    bool ok = gdk_pixbuf_save(p, fichier.c_str(), "png", &e, nullptr);
    // Released before the result is looked at, so both outcomes free the pixbuf.
    g_object_unref(p);
    if (!ok) {
      std::string m = e ? e->message : "écriture impossible";
      if (e) g_error_free(e);
      return erreur("image de l'icône non écrite (" + m + ")");
    }
    dossier_icone_ = dossier.string();
    icone = options_.id;
  }
  AppIndicator* ind = dossier_icone_.empty()
                          ? app_indicator_new(options_.id.c_str(), icone.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                          : app_indicator_new_with_path(options_.id.c_str(), icone.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        dossier_icone_.c_str());
  if (!ind) return erreur("indicateur non créé");
  // Must be set before installer_menu(), which reads it.
  indicateur_ = ind;
  g_signal_connect(ind, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(sur_connexion), this);
  app_indicator_set_title(ind, options_.infobulle.c_str());
  installer_menu();
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void TrayGtk::sur_connexion(void*, gboolean relie, gpointer moi) {
  static_cast<TrayGtk*>(moi)->relie_ = relie != FALSE;
}

// Builds a whole new GtkMenu from options_.menu; with no menu set, the result is an empty one.
void TrayGtk::installer_menu() {
  auto* ind = static_cast<AppIndicator*>(indicateur_);
  GtkWidget* menu = gtk_menu_new();
  if (auto m = std::dynamic_pointer_cast<MenuGtk>(options_.menu)) m->remplir(GTK_MENU_SHELL(menu), app_);
  // ElementGtk::widget() shows nothing itself, and GTK widgets start hidden.
  gtk_widget_show_all(menu);
  // AppIndicator needs a menu; the old one goes once replaced.
  app_indicator_set_menu(ind, GTK_MENU(menu));
  // Destroying the old menu destroys its items too, and each ElementGtk then drops its widget
  // through widget_perdu().
  if (menu_) gtk_widget_destroy(menu_);
  menu_ = menu;
}

// A null menu is accepted and empties the icon's menu. The swap runs on the main thread and its
// outcome decides the result, whereas infobulle_regler() and montrer() only post their work and
// return success before it is done.
Resultat<void> TrayGtk::menu_regler(std::shared_ptr<Menu> menu) {
  if (menu && !std::dynamic_pointer_cast<MenuGtk>(menu)) return erreur("menu étranger");
  return app_.sur_principal<bool>([this, menu]() -> Resultat<bool> {
               options_.menu = menu;
               installer_menu();
               return true;
             }).ok()
             ? Resultat<void>()
             : Resultat<void>(erreur("menu de l'icône non changé"));
}

Resultat<void> TrayGtk::infobulle_regler(std::string texte) {
  app_.poster([this, texte] {
    options_.infobulle = texte;
    // The tooltip text is carried by the indicator's title, as in construire().
    app_indicator_set_title(static_cast<AppIndicator*>(indicateur_), texte.c_str());
  });
  return {};
}

Resultat<void> TrayGtk::montrer(bool visible) {
  app_.poster([this, visible] {
    // PASSIVE hides the icon but keeps the indicator and its menu, so it can be shown again
    // without rebuilding.
    app_indicator_set_status(static_cast<AppIndicator*>(indicateur_),
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  });
  return {};
}

}  // namespace kaldo::gtk
