#pragma once
// Layout of the main window: the tab bar "barre" across the top (hidden, 40
// or 28 high), the tabs and the WhatsApp view in the content area under it;
// the tab-bar snapshot and the events sent to the bar.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coquille/coquille.h"
#include "maj/maj.h"
#include "plateforme/enregistrement.h"
#include "whatsapp/resume.h"

namespace kaldo {

inline constexpr double BARRE_NORMALE = 40.0;
inline constexpr double BARRE_COMPACTE = 28.0;

struct EtatOnglet {
  std::string label;
  std::string titre;
  bool actif = false;
  static auto champs_json() {
    return std::tuple{champ("label", &EtatOnglet::label), champ("titre", &EtatOnglet::titre),
                      champ("actif", &EtatOnglet::actif)};
  }
};

struct EtatOnglets {
  std::vector<EtatOnglet> onglets;
  bool peut_ajouter = true;
  ResumeWa whatsapp;
  std::optional<std::string> maj_prete;
  static auto champs_json();
};

struct ZoneRect {
  double x = 0, y = 0, largeur = 0, hauteur = 0;
  bool operator==(const ZoneRect&) const = default;
};

// The geometry alone, for a given state (tested as a table).
double barre_hauteur_pour(size_t onglets, bool wa_actif, bool maj_prete,
                          std::optional<bool> plein_ecran);
ZoneRect zone_pour(double largeur, double hauteur, double barre, double correction);
// The correction a bar page of `hauteur_utile` asks for, in a bar webview of
// `hauteur_vue` logical pixels (never negative, 0 for NaN).
double correction_candidate(double hauteur_vue, double hauteur_utile);

double barre_hauteur(Application& app);
double barre_correction_lire(Application& app);
ZoneRect zone_contenu_calculer(Application& app);
void vues_disposer(Application& app);
void barre_calibre(Application& app, double hauteur_utile);
EtatOnglets onglets_etat_construire(Application& app);
JsonOrdonne onglets_etat_json(const EtatOnglets& etat);
void onglets_publier(Application& app);

// What publishing a snapshot also refreshes, filled by the tray's area
// (empty: nothing). Registered as a shared state.
struct CrochetsBarre {
  std::function<void(Application&)> tray_rafraichir;
};

}  // namespace kaldo

#include "lib/disposition_json.h"
