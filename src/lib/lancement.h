#pragma once
// Start-up and setup: `point_entree` -> `lancer` -> the shell's event loop ->
// `preparer` (the setup hook), and the operations of other areas that they
// call, in the order they call them.
#include <memory>
#include <string>
#include <vector>

#include "coquille/coquille.h"
#include "plateforme/resultat.h"
#include "whatsapp/commandes_wa.h"
#include "whatsapp/resume.h"

namespace kaldo {

class MoteurWa;
struct ContexteApplication;

// The program's entry (main): never returns.
[[noreturn]] void point_entree(int argc, char** argv);

// Builds, configures and runs the application on the real shell; never
// returns (the process ends inside the event loop).
[[noreturn]] void lancer(int argc, char** argv);

// The same on a given shell: the exit code when the loop ends (the
// simulated shell returns after setup, leaving the loop to the test). A
// failure to build the application is diagnosed here and gives 1.
int lancer_sur(Coquille& coquille);

// The setup hook. Once it is done, with the loop running, a program started
// by a restart gives the old one its sign.
Resultat<void> preparer(Application& app);

// The check mode (ARGUMENT_VERIFIER): the context built, the version written
// on standard output; the exit code (0). No display, no file.
int programme_verifier();

// True when one argument is exactly "--au-demarrage".
bool demarrage_cache(const std::vector<std::string>& arguments);

inline constexpr const char* ARGUMENT_AU_DEMARRAGE = "--au-demarrage";
inline constexpr const char* FENETRE_PRINCIPALE = "principale";
inline constexpr const char* VUE_BARRE = "barre";

// The texts of the tray status item.
std::string texte_etat_whatsapp(const ResumeWa& resume);

// --- operations of other areas, in the order `lancer` and `preparer` call them

// Registers the self-update service, its settings taken from the context.
void service_maj_enregistrer(ConstructionApplication& construction, const ContexteApplication& contexte);
// Registers `Onglets`, then `Telechargements` (tabs, downloads).
void etats_onglets_enregistrer(ConstructionApplication& construction);
// Registers `MajPrete`, then `MajEnAttente` (self-update).
void etats_maj_enregistrer(ConstructionApplication& construction);
// The run-event handler. Exit requested: no send goes to the page any more,
// and one at the page first gets its answer (DELAI_ENVOI_FIN; the exit waits
// on the thread "wa-fin", then is asked again). Exit: sleep allowed again,
// the pending files landed while the waiting update installs.
void sur_evenement_execution(Application& app, EvenementExecution& evenement);
// True once an exit has begun (asked, or the display gone): what it stops
// comes back no more. Any thread.
bool sortie_en_cours(Application& app);

// Opens a tab on `adresse`; reports its own failure.
void onglet_creer(Application& app, const AdresseVue& adresse, bool impression);
// (WhatsApp settings, send history, then `MoteurWa` registered:
// `whatsapp_preparer`, whatsapp/commandes_wa.h.)
// Registers `BureauCourant` (no desk link yet).
void bureau_courant_enregistrer(Application& app);
// (The engine's flag `actif`: `wa_actif`, whatsapp/commandes_wa.h.)
// Engine start: true when the WhatsApp view exists and the engine runs.
bool wa_demarrer(Application& app, Fenetre& principale, MoteurWa& moteur);
// Lays the tab bar, the tabs and the WhatsApp view out.
void vues_disposer(Application& app);
// Applies the start-with-the-computer preference.
void demarrage_auto_appliquer(Application& app);
// (The WhatsApp summary: `wa_resume_app`, whatsapp/commandes_wa.h.)
// The start-with-the-computer preference.
bool preferences_lire(Application& app);
// The check item "demarrage_auto".
Resultat<std::shared_ptr<ElementMenu>> case_demarrage_creer(Application& app, bool coche);
// The window-event handler of "principale".
void sur_evenement_fenetre(Application& app, EvenementFenetre& evenement);
// The application menu, with or without the "WhatsApp" submenu.
Resultat<std::shared_ptr<Menu>> menu_construire(Application& app, bool avec_whatsapp);
// The menu-event handler of every menu.
void sur_evenement_menu(Application& app, const std::string& id);

}  // namespace kaldo
