#pragma once
// The simulated shell, for tests. No display, no hidden thread: it records
// every operation the program asks for in a journal, plays the pages, the
// user and the engine when the test says so, and runs the work posted to the
// main thread only in `executer_postes`.
//
// The main thread is the thread that made the CoquilleSimulee (the test's).
// On it, operations act at once. From another thread, a change is queued
// (fire and forget, like the real shell) and only happens, and is journaled,
// when the test calls `executer_postes`; queries read the current state.
//
// Journal lines (one per operation that took effect; labels are bare, texts
// in double quotes, sizes "LxH", positions "x,y", numbers shortest):
//   fenetre_creer principale "KALDO" 1280x800 min=800x600 visible|cachee
//   fenetre_montrer|fenetre_cacher|fenetre_focaliser|fenetre_restaurer|fenetre_minimiser <label>
//   fenetre_titre <label> "<titre>"          fenetre_fermer <label> (request)
//   fenetre_fermee <label>                   fenetre_menu <label>
//   fenetre_gestionnaire <label>             (window-event handler set)
//   vue_ajouter <label> <fenetre> <adresse> <x,y> <LxH> scripts=<n>
//   vue_montrer|vue_cacher|vue_focaliser|vue_fermer|vue_imprimer <label>
//   vue_deplacer <label> <x,y>               vue_redimensionner <label> <LxH>
//   vue_naviguer <label> <adresse>           vue_zoom <label> <facteur>
//   vue_evaluer <label> <script>             vue_effacer_donnees <label>
//   emettre <evenement> <json>               emettre_vers <cible> <evenement> <json>
//   element_creer <genre> <id> "<texte>"     element_texte <id> "<texte>"
//   element_cocher <id> oui|non              element_activer <id> oui|non
//   menu_creer <id,id,…>                     menu_application <id,id,…>
//   tray_creer <id> "<infobulle>" image|sans_image <id,id,…>
//   gestionnaire_menu
//   dialogue "<titre>" "<texte>" "<oui>" "<non>" parent=<label> -> oui|non
//   vues_fermer <ms> <label,label,…>         (every webview closed, in order)
//   vues_rouvrir <ms> <label,label,…>        (those that came back)
//   quitter <code>                           terminer_processus <code> (after the
//                                            pending deferred writes are landed)
//   preparation_echouee <erreur>
//   echec <operation> <label>: <erreur>      (an injected failure)
// A separator's id in menu lists is "-", a predefined item's "@<texte>".
//
// Failures: `echouer("vue_ajouter", "raison")` makes every later call of that
// operation fail with that text; `echouer("vue_ajouter:barre", …)` only for
// that label. A failure of "vues_fermer" stands for an engine that did not
// end in time: the webviews are closed all the same, as the real shell
// leaves them; one of "vues_rouvrir" brings them back all the same. Operation names are the journal's first words, plus the
// queries "taille_interieure", "facteur_echelle", "plein_ecran", "adresse".
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coquille/coquille.h"
#include "coquille/pont.h"

namespace kaldo {

// The answer a simulated page received for one call.
struct ReponseSimulee {
  int reponses = 0;        // must end at exactly 1
  bool resolue = false;
  Json valeur;
  std::string texte;  // the value as the page receives it (keys in their order)
  bool repondue() const { return reponses > 0; }
};

struct VueObservee {
  std::string label;
  std::string fenetre;
  std::string adresse;
  PositionLogique position;
  TailleLogique taille;
  bool visible = true;
  double zoom = 1.0;
  std::vector<ScriptInitial> scripts;
  std::optional<std::string> dossier_donnees;
  std::optional<std::string> id_magasin_donnees;
  std::vector<std::string> evalues;  // scripts evaluated, in order
};

struct FenetreObservee {
  std::string label;
  std::string titre;
  TailleLogique taille;
  std::optional<TailleLogique> taille_min;
  bool visible = true;
  bool minimisee = false;
  double echelle = 1.0;
  bool plein_ecran = false;
  bool a_menu = false;
  bool a_gestionnaire = false;
};

struct ElementObserve {
  DescriptionElement::Genre genre;
  std::string id;
  std::string texte;
  bool actif = true;
  bool coche = false;
  std::optional<std::string> raccourci;
  std::vector<ElementObserve> enfants;
};

struct EmissionObservee {
  std::string cible;  // empty: every webview
  std::string evenement;
  Json charge;
  std::string texte;  // the payload as the page receives it (keys in their order)
};

class CoquilleSimulee final : public Coquille {
 public:
  explicit CoquilleSimulee(std::vector<std::string> arguments = {});
  ~CoquilleSimulee() override;

  Resultat<std::shared_ptr<Application>> construire(ConstructionApplication construction) override;
  int executer(std::shared_ptr<Application> app, RappelExecution rappel) override;

  // The application built by `construire` (null before).
  std::shared_ptr<Application> application() const;

  // Process-wide: run on every application built here, right after its
  // shared states are registered (a test process replaces services there).
  static void apres_etats(std::function<void(Application&)> crochet);

  // --- the journal -------------------------------------------------------
  std::vector<std::string> journal() const;
  void journal_vider();
  // Lines that start with `prefixe`.
  std::vector<std::string> lignes(std::string_view prefixe) const;
  // Index of the first line starting with `prefixe` (-1: none).
  int position(std::string_view prefixe) const;

  // --- failures and settings --------------------------------------------
  void echouer(std::string operation, std::string erreur);
  void reussir(const std::string& operation);
  // Scale factor of windows created from now on (1.0 by default).
  void echelle_par_defaut(double echelle);
  // Inner size that the window `label` reports from its creation on
  // (by default: its logical size times the scale factor).
  void taille_forcee(std::string label, TaillePhysique taille);
  // Answers of the next dialogs, in order; none queued: the dialog is closed
  // (answer no).
  void dialogue_reponses(std::vector<bool> reponses);
  // Whether a desktop panel shows the tray icon `id` (yes by default).
  void tray_affichee(const std::string& id, bool affichee);

  // --- the main loop -----------------------------------------------------
  // Runs the posted work, oldest first, until none is left; the number run.
  size_t executer_postes();
  size_t postes_en_attente() const;
  bool boucle_en_marche() const;
  std::optional<int> code_sortie() const;
  std::optional<std::string> erreur_preparation() const;

  // --- pages -------------------------------------------------------------
  // A call of the page shown in webview `vue`, through the same gate as the
  // real shell. The document address is the webview's current address
  // unless given (a frame's document, a page mid-navigation).
  std::shared_ptr<ReponseSimulee> appeler(const std::string& vue, const std::string& commande,
                                          Json arguments = Json::object(),
                                          std::optional<std::string> adresse_document = std::nullopt);
  // The same call carrying raw bytes instead of an argument object.
  std::shared_ptr<ReponseSimulee> appeler_octets(const std::string& vue, const std::string& commande,
                                                 std::vector<uint8_t> octets);
  // A raw message of the page-side script.
  std::shared_ptr<ReponseSimulee> message(const std::string& vue, const std::string& fenetre,
                                          const std::string& adresse_document,
                                          const std::string& texte);
  // The page of `vue` subscribes to an event (through the gate); true when
  // accepted.
  bool abonner(const std::string& vue, const std::string& evenement);
  // Events delivered to the page of `vue` since its document loaded:
  // (event, payload).
  std::vector<std::pair<std::string, Json>> evenements_recus(const std::string& vue) const;
  // Every emission the program asked for, in order.
  std::vector<EmissionObservee> emissions() const;

  // The engine asks the webview's navigation handler (no handler: allowed).
  // An allowed top-level navigation loads the document (subscriptions end).
  Decision navigation(const std::string& vue, const std::string& adresse, bool cadre_principal = true);
  // A document loads without asking (the end of a redirect, say).
  void charger(const std::string& vue, const std::string& adresse);
  // The page asks for a new window: the new-window handler (none: blocked);
  // an allowed request goes through `navigation` in the same webview.
  Decision nouvelle_fenetre(const std::string& vue, const std::string& adresse);
  // A download starts: the destination chosen, or none when refused.
  std::optional<std::string> telechargement(const std::string& vue, const std::string& adresse,
                                            const std::string& proposition);
  void telechargement_fini(const std::string& vue, FinTelechargement fin);
  // Completes the pending clears of browsing data; the number completed.
  size_t effacements_terminer(Resultat<void> resultat = {});

  // --- the user ----------------------------------------------------------
  // Delivers a window event; returns whether the handler prevented it. A
  // close request that is not prevented closes the window (and the loop ends
  // when it was the last one).
  bool evenement_fenetre(const std::string& fenetre, EvenementFenetre evenement);
  bool demander_fermeture(const std::string& fenetre);
  // The window gets a new inner size (and scale factor): the event follows.
  void redimensionner(const std::string& fenetre, TaillePhysique taille);
  void changer_echelle(const std::string& fenetre, double echelle);
  // The desktop brings the window back (a task-bar click, the window
  // manager): shown and no longer minimized; when it was off screen the
  // event Montree follows, as it does after the program's own show or
  // restore (posted then, as the real shell delivers it later).
  void ramener(const std::string& fenetre);
  void menu_choisir(const std::string& id);

  // --- what is there -----------------------------------------------------
  std::optional<VueObservee> vue(const std::string& label) const;
  std::optional<FenetreObservee> fenetre(const std::string& label) const;
  std::optional<std::vector<ElementObserve>> menu_application() const;
  std::optional<std::vector<ElementObserve>> menu_fenetre(const std::string& label) const;
  // Tray icons by id: (tooltip, menu).
  std::optional<std::pair<std::string, std::vector<ElementObserve>>> tray(const std::string& id) const;

  struct Etat;

 private:
  std::shared_ptr<Etat> etat_;
  std::function<Resultat<void>(Application&)> preparation_;
};

// Formats a number the way the journal writes it (1280, 0.5).
std::string nombre_journal(double v);

}  // namespace kaldo
