#pragma once
// The tabs of the main window: at most three ordinary tabs plus one print
// tab. `Onglets` is the one shared state behind a mutex; it is never held
// while a window or webview operation runs or an event is emitted.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coquille/coquille.h"

namespace kaldo {

inline constexpr size_t ONGLETS_MAX = 3;
inline constexpr std::string_view VUE_BARRE_ONGLETS = "barre";
inline constexpr std::string_view FENETRE_ONGLETS = "principale";

struct Onglets {
  std::mutex verrou;
  std::vector<std::string> labels;            // creation order = bar order
  std::map<std::string, std::string> titres;  // one entry per label
  std::optional<std::string> actif;
  std::optional<std::string> impression;
  uint64_t compteur = 0;
  double correction_barre = 0.0;              // layout only

  // Labels other than `impression`. Call with `verrou` held.
  size_t hors_impression() const;
};

// The label made from a counter value: "onglet" followed by the number.
std::string label_onglet(uint64_t numero);

// Creates one tab (or refuses it: "plafond-onglets" to the bar).
void onglet_creer(Application& app, const AdresseVue& adresse, bool impression);
// A new ordinary tab on `adresse`, else on the home address.
void onglet_ouvrir(Application& app, const std::optional<AdresseVue>& adresse);
// "https://<stored shop>", else the local shop-choice page.
AdresseVue adresse_accueil(Application& app);
void fenetre_montrer(Application& app);
// The main window is on screen again, whoever brought it back (the program,
// the task bar, the window manager): with no tab left, it shows the shop
// choice.
void fenetre_revenue(Application& app);
std::optional<std::string> onglet_actif_lire(Application& app);
void onglet_activer(Application& app, const std::string& label);
void onglet_fermer(Application& app, const std::string& label);
size_t onglets_compter(Application& app);
size_t onglets_hors_impression_compter(Application& app);
// The title reported by the page of the tab `label`.
void onglet_titre_regler(Application& app, const std::string& label, const std::string& titre);
// An address that a page wants opened: external, print tab or new tab.
void onglet_ouvrir_url(Application& app, const std::string& url);

// True for the paths of receipts, labels and print pages.
bool chemin_impression(std::string_view chemin);

// The two initialization scripts of every tab: the tab bridge, then the desk
// bridge with "__VERSION_APP__" replaced by the version as a JSON string.
std::vector<ScriptInitial> scripts_onglet(Application& app);
// The desk bridge text before the version is put in (empty until it exists).
std::string_view bureau_pont_modele();

}  // namespace kaldo
