#pragma once
// The WhatsApp engine: one shared object, all its changing data under one
// mutex, the current Passerelle behind a read-write lock, five atomic flags.
//
// Rule of the engine: the events of a change are collected in a list while
// `donnees_verrou` is held and published only after it is released; no lock
// of the engine is held while a file is written, an event is published or a
// script is evaluated in a page.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/aleatoire.h"
#include "plateforme/echec_sauvegarde.h"
#include "plateforme/horloge.h"
#include "plateforme/resultat.h"
#include "whatsapp/envoi.h"
#include "whatsapp/etat.h"
#include "whatsapp/evenement_web.h"
#include "whatsapp/evenements.h"
#include "whatsapp/passerelle.h"
#include "whatsapp/reglages.h"
#include "whatsapp/resume.h"

namespace kaldo {

class Application;

inline constexpr std::string_view VUE_WHATSAPP = "whatsapp";
inline constexpr std::string_view FICHIER_HISTORIQUE = "whatsapp-envois.json";
inline constexpr size_t FILE_MAX = 20;
inline constexpr size_t IDS_RECENTS_MAX = 500;
inline constexpr int64_t FENETRE_HEURE_S = 3'600;
inline constexpr int64_t FENETRE_JOUR_S = 86'400;
// The code of the failure of a send taken for the page whose departure could
// not be recorded (its history entry, or its Passerelle's record of it): it
// never reached the page.
inline constexpr std::string_view CODE_NON_ENREGISTRE = "non_enregistre";
// The detail of the failure of a send whose Passerelle stopped being current
// before the page had it.
inline constexpr std::string_view DETAIL_PASSERELLE_REMPLACEE = "passerelle remplacée avant l'envoi";
// While the history's saves fail, the sender loop saves it again this often
// (monotonic ms), so that a disk that makes room takes it back with no send
// needed: the admission refuses sends meanwhile.
inline constexpr uint64_t HISTORIQUE_RELANCE_MS = 10'000;
// What one send adds to the history's file (",-9223372036854775808"): what
// the file must be able to grow by for a send to be taken again once its
// saves failed (echec_sauvegarde.h).
inline constexpr size_t HISTORIQUE_DEPART_OCTETS_MAX = 21;

// The send handed to the page and not answered yet.
struct EnvoiEnCours {
  std::string id;
  uint64_t remis = 0;  // monotonic ms of the hand-over
  int64_t t = 0;       // unix second of the hand-over (its history entry)
};

// Only ever touched with MoteurWa::donnees_verrou held. Instants are
// monotonic milliseconds.
struct DonneesMoteur {
  std::deque<Envoi> file;
  // The number of the current Passerelle: raised by every replacement, so
  // that a send knows whether the Passerelle that admitted it still is the
  // current one (Envoi::passerelle).
  uint64_t generation_passerelle = 1;
  std::deque<int64_t> historique;
  // Counts the changes of `historique` that must reach the file, so that an
  // older copy never lands after a newer one.
  uint64_t generation_historique = 0;
  std::deque<std::string> ids_recents;
  std::optional<std::string> detail = std::string("demarrage");
  std::optional<std::string> restriction;
  std::optional<EnvoiEnCours> en_cours;
  uint64_t prochain_envoi = 0;
  uint64_t debut = 0;
  std::optional<uint64_t> dernier_evenement;
  std::optional<uint64_t> dernier_rechargement;
  std::optional<uint64_t> derniere_alerte_logout;
  std::optional<uint64_t> dernier_service;
  std::optional<nlohmann::json> info;
  uint32_t echecs_consecutifs = 0;
  bool visible = false;
  std::optional<bool> fin_deconnexion;
  EtatWa etat = EtatWa::deconnecte;

  // No restriction and the page says pret.
  bool pret() const { return !restriction && etat == EtatWa::pret; }
  EtatWa etat_effectif() const { return restriction ? EtatWa::restreint : etat; }
  // The stop reason when set, else the detail.
  std::optional<std::string> wa_raison() const { return restriction ? restriction : detail; }
  evt::Etat evenement_etat() const { return {etat_effectif(), wa_raison()}; }
};

// A copy of the history taken under the mutex, to be written after it.
struct CopieHistorique {
  uint64_t generation = 0;
  std::vector<int64_t> valeurs;
};

// What the engine asks of the application layer, which fills these before
// any engine thread runs and never changes them afterwards. Empty: nothing.
struct CrochetsMoteur {
  // A fresh tab-bar snapshot ("onglets-maj").
  std::function<void(Application&)> onglets_publier;
  // Starts the shared-inbox import when one is wanted (after the session has
  // just become ready); it does nothing by itself while a logout runs.
  std::function<void(Application&)> synchronisation_lancer;
};

class MoteurWa {
 public:
  MoteurWa(std::optional<std::filesystem::path> historique_chemin, Reglages reglages,
           std::deque<int64_t> historique, std::shared_ptr<Horloge> horloge,
           std::shared_ptr<Aleatoire> aleatoire);
  MoteurWa(const MoteurWa&) = delete;
  MoteurWa& operator=(const MoteurWa&) = delete;

  const std::optional<std::filesystem::path> historique_chemin;
  const Reglages reglages;  // as read at start; `actif` below is the live switch
  const std::shared_ptr<Horloge> horloge;
  const std::shared_ptr<Aleatoire> aleatoire;
  CrochetsMoteur crochets;

  std::mutex donnees_verrou;
  DonneesMoteur donnees;

  std::atomic<bool> actif;
  std::atomic<bool> moteur_lance{false};
  std::atomic<bool> pret_publie{false};
  std::atomic<bool> deconnexion_en_cours{false};
  std::atomic<bool> vue_videe{false};

  // The sender loop's steps under way, and the stop of its hand-overs
  // (`moteur_remises_arreter`).
  std::mutex remises_verrou;
  std::condition_variable remises_changees;
  bool remises_arretees = false;
  // Stopped by an exit: for good, whatever a restart given up asks.
  bool remises_finies = false;
  uint32_t remises_en_cours = 0;
  // A send's departure could not be recorded, and none was since: its line
  // is said (once, not at every send given back meanwhile).
  std::atomic<bool> departs_non_enregistres{false};

  // A new reference to the current Passerelle (the lock is held only for the copy).
  std::shared_ptr<Passerelle> passerelle_lire() const;
  // Makes `nouvelle` current. The queued sends that the previous one admitted
  // fail there and then as never sent ("pas_pret"): they never reach the page.
  // Their failures are published to `nouvelle` once the locks are released.
  // Takes the engine mutex, then the Passerelle lock: never called with
  // either held.
  void passerelle_remplacer(std::shared_ptr<Passerelle> nouvelle);
  // The same, only while the current Passerelle is still `attendue` (a
  // replacement made meanwhile by another thread stays). True when replaced.
  bool passerelle_remplacer_si(const std::shared_ptr<Passerelle>& attendue, std::shared_ptr<Passerelle> nouvelle);

  // Writes whatsapp-envois.json from a copy; a copy older than one already
  // written is skipped. True when the file holds this copy or a newer one
  // (or there is no file to write). One line when its saves start failing,
  // one when they land again, judged as the desk's files are
  // (echec_sauvegarde.h: a smaller history landing, such as the one without
  // a send given back, ends nothing until the folder has room for one more
  // send).
  bool historique_ecrire(const CopieHistorique& copie);
  // The error while the history's saves fail; none otherwise. Never waits
  // for a write under way: the admission reads it under the engine mutex.
  std::optional<std::string> historique_en_echec() const;
  // Under the engine mutex, before a send is taken while the history's saves
  // do not fail: none when its folder can take `historique` (the history
  // now) with one more send, judged by a look at the folder's room
  // (fichier_place_assuree) and, when that room is short, tried. Otherwise
  // the error, and the history's saves are failing from now on as after a
  // failed write (its one line, historique_en_echec, the sender loop's saves
  // again): the send would otherwise be admitted only to be given back at
  // its departure. Waits for a write of the history under way only when the
  // room is short.
  std::optional<std::string> historique_place_manquante(const std::deque<int64_t>& historique);
  // True when the history's saves fail and none was tried for
  // HISTORIQUE_RELANCE_MS by `maintenant` (monotonic ms): the sender loop
  // saves it again.
  bool historique_relance_due(uint64_t maintenant) const;

 private:
  // `attendue`: none, or the Passerelle that must still be current.
  bool remplacer_(std::shared_ptr<Passerelle> nouvelle, const std::shared_ptr<Passerelle>* attendue);

  mutable std::shared_mutex passerelle_verrou_;
  std::shared_ptr<Passerelle> passerelle_;
  // With ecriture_verrou_: after `tournant` of historique_etat_ (`erreur`,
  // that of the failed write or try; `essai`, when it was made), what the
  // admission and the sender loop read of it, and the line it calls for.
  void historique_tourner(Tournant tournant, const std::string& erreur, uint64_t essai);

  std::mutex ecriture_verrou_;
  uint64_t generation_ecrite_ = 0;
  bool generation_posee_ = true;  // the last write of generation_ecrite_ landed
  EchecSauvegarde historique_etat_;  // with ecriture_verrou_
  // What the admission and the sender loop read of it, copied after each
  // write or try of the room: the failing state's error, and when a write
  // was last tried.
  mutable std::mutex historique_echec_verrou_;
  std::optional<std::string> historique_erreur_;
  uint64_t historique_essai_ms_ = 0;
};

// --- State ------------------------------------------------------------------

ResumeWa wa_resume(MoteurWa& moteur);

struct InstantaneMoteur {
  bool actif = false;
  EtatWa etat = EtatWa::deconnecte;
  std::optional<std::string> raison;
  bool visible = false;
  uint64_t en_file = 0;
  std::optional<std::string> en_cours;
  uint64_t envois_heure = 0;
  uint64_t envois_jour = 0;
  Reglages reglages;
  uint64_t silence_s = 0;
  std::optional<uint64_t> dernier_evenement_s;
  std::optional<nlohmann::json> info;
  std::string passerelle;
  bool passerelle_connectee = false;
};
InstantaneMoteur wa_instantane(MoteurWa& moteur);
// Compact JSON, keys in the order of the snapshot.
std::string instantane_json(const InstantaneMoteur& instantane);

// Clears a stop reason and publishes the state; nothing without one.
void wa_reprendre(MoteurWa& moteur);

// --- Events -----------------------------------------------------------------

// Hands the events to the current Passerelle, in order; returns that
// Passerelle (read once for the whole list).
std::shared_ptr<Passerelle> evenements_publier(MoteurWa& moteur, ListeEvenements evenements);
// The same to a given Passerelle, current or not.
void evenements_publier(Passerelle& passerelle, ListeEvenements evenements);
void evenement_moteur_publier(MoteurWa& moteur, EvenementMoteur evenement);
void evenements_inserer_tete(ListeEvenements& liste, EvenementMoteur evenement);
// Empties the queue, one echec per send, in queue order. Each of those sends
// certainly never left: its id leaves `ids_recents`, so that the same send
// asked again later is admitted (envoi_oublier).
void envois_echouer(DonneesMoteur& d, std::string_view code, ListeEvenements& liste);
// A send given back as certainly not sent: its id no longer refuses a new
// send as a duplicate. Queued, in flight or possibly sent, an id stays.
void envoi_oublier(DonneesMoteur& d, const std::string& id);
// The codes of an echec for which the message certainly did not leave.
bool code_non_envoye(std::string_view code);
// Takes out of the queue every send bound to a Passerelle that is no longer
// the current one: one echec "pas_pret" each, in queue order, each id
// forgotten as by envois_echouer.
void envois_delies_echouer(DonneesMoteur& d, ListeEvenements& liste);
// True while the Passerelle that admitted `envoi` is the current one (always
// for a local send). Takes the engine mutex.
bool envoi_lie_courant(MoteurWa& moteur, const Envoi& envoi);
// Sets the stop reason unless one is set: alerte, then the queue fails.
void restriction_poser(DonneesMoteur& d, const std::string& raison, ListeEvenements& liste);

// --- Pacing and history (with the mutex held) ------------------------------

// prochain_envoi := maintenant + a whole number of seconds in [delai_min_s, delai_max_s].
void rythme_tirer(const MoteurWa& moteur, DonneesMoteur& d, uint64_t maintenant_ms);
CopieHistorique historique_copier(DonneesMoteur& d);
// The array of whatsapp-envois.json: "[1,2,3]".
std::string historique_texte(const std::vector<int64_t>& valeurs);
// Start-up reading: entries newer than maintenant - 86,400, in file order.
std::deque<int64_t> historique_charger(const std::optional<std::filesystem::path>& chemin,
                                       int64_t maintenant);
Resultat<std::vector<int64_t>> historique_lire(std::string_view texte);

// --- Admission --------------------------------------------------------------

// Digits of the number, a leading "00" dropped; none when it does not read.
std::optional<std::string> numero_nettoyer(std::string_view to);
uint64_t historique_compter(const std::deque<int64_t>& historique, int64_t maintenant,
                            int64_t fenetre);
std::optional<RefusEnvoi> plafonds_verifier(uint32_t plafond_heure, uint32_t plafond_jour,
                                            const std::deque<int64_t>& historique,
                                            uint64_t en_file, int64_t maintenant);
// `origine`: the Passerelle that admits it (the desk link for a gateway
// order), which must be the current one; the send is then handed to the page
// only while it still is. None: a local send, bound to no Passerelle.
// `derniere`: the caller's own check, made under the engine mutex once the
// engine would take the send, right before it does (the desk link: whether
// its registry could record the order's departure); a refusal it returns is
// the admission's.
Resultat<void, RefusEnvoi> envoi_admettre(MoteurWa& moteur, Envoi envoi, const Passerelle* origine = nullptr,
                                          const std::function<std::optional<RefusEnvoi>()>& derniere = {});
// The test console's send: resolves with its id.
Resultat<std::string, RefusEnvoi> wa_envoyer_test(MoteurWa& moteur, std::string_view to,
                                                   std::string texte);
// {"code":…,"detail":…,"reessayer_apres_s":…}
std::string refus_json(const RefusEnvoi& refus);

// --- Page events and the sender loop ---------------------------------------

// Applies one page event; true when the engine has just become ready.
bool wa_evenement_traiter(MoteurWa& moteur, EvenementWeb evenement);

// The send object handed to the page, and the script that hands it over.
nlohmann::json envoi_objet(const Envoi& envoi);
std::string script_envoi(const Envoi& envoi);

// One step of the sender thread (without its 500 ms sleep).
void moteur_pas(Application& app, MoteurWa& moteur);

// Before another program takes the engine's files over (a restart): from now
// on no step of the sender loop takes a send from the queue, and the call
// waits, at most `limite`, for a step under way to have handed its send to
// the page or failed it. True when none is under way any more. Any thread
// but "wa-moteur".
bool moteur_remises_arreter(MoteurWa& moteur, std::chrono::milliseconds limite);
// The loop hands sends over again (the other program did not start),
// unless an exit has begun meanwhile.
void moteur_remises_reprendre(MoteurWa& moteur);

// An exit: stops the hand-overs as `moteur_remises_arreter` does, without
// waiting and for good (`moteur_remises_reprendre` no longer turns them
// back on), and tells whether a send is still on its way to the page or at
// the page unanswered, that is whether `moteur_envois_finir` has something
// to wait for. Any thread.
bool moteur_envois_en_suspens(MoteurWa& moteur);

// The page that had the send under way is gone (a restart closed it): its
// answer can never come, so the send is decided at once as uncertain, as
// the no-answer watchdog would decide it (without counting against the
// page). Nothing under way: nothing done. Any thread.
void moteur_envoi_page_perdue(MoteurWa& moteur);

// The send at the page at an ending: the hand-overs stop and a step under
// way ends first (`moteur_remises_arreter`), then the send handed over gets
// its answer and the hearing of its outcome (`Passerelle::issue_entendue`),
// all within `limite` (the engine's clock, polled with the view's `dormir`).
// The answer is recorded and reported by its usual road meanwhile; a send
// still unanswered at the bound stays in flight (on disk too: uncertain at
// the next start), with one line. False when a step under way still holds
// a send for the page. Not on the main thread, where the page answers, nor
// on "wa-moteur".
bool moteur_envois_finir(Application& app, MoteurWa& moteur, std::chrono::milliseconds limite);
// The thread "wa-moteur": a step every 500 ms, forever.
[[noreturn]] void moteur_boucler(std::shared_ptr<Application> app, std::shared_ptr<MoteurWa> moteur);

// The script that hands a catch-up instruction to the page.
std::string script_rattrapage(const nlohmann::json& consigne);

// Asks the Passerelle for the shared-inbox instruction and hands it, with the
// export settings, to the page's `synchroniser`; nothing while a logout runs,
// without an instruction or without the view. Any thread.
void synchronisation_lancer(Application& app, MoteurWa& moteur);
std::string script_synchronisation(const nlohmann::ordered_json& consigne);

// The engine built at start-up from the configuration folder (none: defaults,
// no history file) and the value of KALDO_WHATSAPP (null: unset).
std::shared_ptr<MoteurWa> moteur_construire(const std::optional<std::filesystem::path>& dossier,
                                            const char* valeur_kaldo_whatsapp,
                                            std::shared_ptr<Horloge> horloge,
                                            std::shared_ptr<Aleatoire> aleatoire);

// The configuration folder of the application, created when missing; none
// when it cannot be had (no diagnostic).
std::optional<std::filesystem::path> reglages_dossier(const Application& app);

// The address of WhatsApp Web ("https://" host "/").
std::string adresse_whatsapp_web();

}  // namespace kaldo
