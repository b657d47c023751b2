#pragma once
// The WhatsApp view "whatsapp": the engine start that creates it (hidden, with
// its own profile and the injected scripts) and starts the sender thread once,
// the activation after a pairing, showing and hiding it over the tab area, the
// WhatsApp menu and desk-page actions, and its navigation filters.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coquille/coquille.h"
#include "plateforme/resultat.h"

namespace kaldo {

class MoteurWa;

inline constexpr std::string_view DOSSIER_PROFIL_WA = "whatsapp-profil";
inline constexpr std::string_view MAGASIN_DONNEES_WA = "kaldo-whatsapp-1";
// The main window, which holds the view.
inline constexpr std::string_view FENETRE_PRINCIPALE_WA = "principale";
// The two domains of the service; the view's documents stay on them.
inline constexpr std::string_view DOMAINES_WHATSAPP[] = {"whatsapp.com", "whatsapp.net"};

struct ZoneContenu {
  PositionLogique position;
  TailleLogique taille;
};

// What the view code asks of the application shell and of the other areas.
// Start-up registers one as a shared state before any engine thread runs and
// never changes it afterwards. An empty member does nothing (or, for the
// queries, gives the fall-back noted beside it). Tests register their own.
struct CrochetsVueWa {
  // Layout of the tab bar, the tabs and the WhatsApp view.
  std::function<void(Application&)> vues_disposer;
  // Content rectangle of "principale"; empty: the whole inner area.
  std::function<ZoneContenu(Application&)> zone_contenu_calculer;
  // The tabs' labels (copied under the tabs' lock); empty: the webviews
  // whose label starts with "onglet".
  std::function<std::vector<std::string>(Application&)> onglets_labels;
  // The active tab, else the first one.
  std::function<std::optional<std::string>(Application&)> onglet_actif_lire;
  std::function<void(Application&, const std::string& label)> onglet_activer;
  // A new ordinary tab on a local page ("whatsapp-test.html").
  std::function<void(Application&, const std::string& page)> onglet_local_creer;
  // Hands the address to the system's default browser.
  std::function<void(const std::string& adresse)> url_ouvrir_externe;
  // Builds the application menu with or without the "WhatsApp" submenu and
  // sets it on the application.
  std::function<Resultat<void>(Application&, bool avec_whatsapp)> menu_appliquer;
  std::function<void(Application&, bool)> veille_empecher;
  std::function<void(Application&)> demarrage_auto_appliquer;
  // The desk-link start, run at the end of the engine start.
  std::function<void(Application&, std::shared_ptr<MoteurWa>)> lien_demarrer;

  // Threads and waiting: the real ones unless a test gives its own.
  std::function<Resultat<void>(const std::string& nom, std::function<void()> travail)> fil_lancer;
  std::function<void(std::chrono::milliseconds)> dormir;
};

// The hooks registered in `app`, else those installed for the process, else
// the bare defaults (real threads and sleep, nothing else). Thread tools left
// empty are filled with the real ones.
std::shared_ptr<const CrochetsVueWa> crochets_vue_wa(const Application& app);
// The process's hooks, installed once by the application layer before the
// event loop runs.
void crochets_vue_wa_installer(std::shared_ptr<const CrochetsVueWa> crochets);

// The initialization script of the view: guarded by the WhatsApp Web host,
// then the WA-JS settings, WA-JS itself and the page script, whose own host
// check is given the same `hote` (the text "__HOTE_WHATSAPP__", quotes
// included, becomes `hote` as a JSON string).
std::string script_initial_wa(std::string_view hote, std::string_view wa_js,
                              std::string_view amorcage);

// True when the view exists and the sender thread runs (or ran already).
// `moteur` is the engine registered in `app` (it lives as long as the process).
bool wa_demarrer(Application& app, Fenetre& principale, MoteurWa& moteur);
// The activation after a pairing. Error: a French text.
Resultat<void> wa_activer(Application& app);
// The view came back with a new page (the shell closed it, then brought it
// back): as at an engine start, the silence watchdog gives the page its full
// time, and until the page tells its state the engine is not ready (state
// `deconnecte`, detail "demarrage"), so no send is handed to a page that is
// not there yet. A send already handed over keeps waiting for its answer.
void wa_vue_revenue(MoteurWa& moteur);

void vue_wa_montrer(Application& app);
void vue_wa_cacher(Application& app);
void vue_wa_quitter(Application& app);

// The four WhatsApp menu ids; false for any other.
bool wa_menu_traiter(Application& app, std::string_view id);
// "afficher", "masquer", "console"; false for any other.
bool wa_action_vue(Application& app, std::string_view action);
// Body of the command of the same name.
void onglet_whatsapp_basculer(Application& app);

// Every navigation of the view. Frames are not judged (WhatsApp Web loads
// its own frames); the top-level document must stay on WhatsApp.
Decision navigation_wa_filtrer(Application& app, const DemandeNavigation& demande);
// True when an address may be the view's top-level document.
bool adresse_wa_autorisee(std::string_view adresse);
// Every new-window request: never a window.
Decision fenetre_wa_refuser(Application& app, const std::string& adresse);
// http and https addresses go to the default browser; anything else is dropped.
void ouvrir_si_web(Application& app, std::string_view adresse);

}  // namespace kaldo
