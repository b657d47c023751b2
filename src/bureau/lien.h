#pragma once
// The desk link: the live connection between this computer, paired as a desk
// with the gateway, and the WhatsApp engine. One shared object, `LienBureau`,
// holds all of its state, each collection behind its own mutex; the shell
// keeps the current one in the slot `BureauCourant`.
//
// Threads: the link start runs on whatever thread starts the engine; the
// link thread "wa-vartelo" holds the gateway connection; the socket client's
// receiving thread runs the gateway's handlers and acknowledgement callbacks;
// every publishing thread of the engine enters `publier`.
//
// Lock order: the slot before the engine mutex and the engine's Passerelle
// lock (a replacement of the Passerelle takes both) and before `acces`; the
// registry before the engine mutex and before the index;
// `a_emettre` before `entrants` and before `sorties`; `sorties` before
// `entrants` (an acknowledged received message leaves the one as it enters
// the other); `boite` before the index. The registry and the index are
// released before reports are queued; no lock is held while emitting or
// while a script is evaluated.
//
// Files: a writer changes its record under the record's lock and hands the
// new content to the desk files' writer thread (fichiers_bureau.h). Nothing
// leaves before the content it reveals is on disk, and waits for that content
// only: an order's report and the answer to "sync.request" wait for the
// registry content that holds what they tell, an alert or a received message
// for the outbox, a batch for its two files (emissions.h, sync.h), and the
// engine's hand-over of a send to the page for the registry content that
// holds it `en_cours` (`depart_attendre`). No wait for the disk sits on the
// socket client's receiving thread. Once `arret` is set, none of the
// link's writers hands anything over: each checks `ecriture_permise()` with
// its collection's lock held, and the stop takes every collection's lock once
// after raising the flag, then waits for the newest contents of the link's own
// six files (bounded; never for the writer's whole queue), so nothing of the
// link is written once the stop returns. A stop that deletes the files (a
// detach, a new pairing) waits for none of those contents: the deletion drops
// them, and no save of the old identity lands after it. A stopped link also
// admits nothing its socket still delivers (orders, media and shared-inbox
// requests) and answers no status request.
//
// Start and stop: a link becomes the engine's Passerelle only by the start
// that built it, under the slot. A stop replaces, once it has released the
// slot, only the Passerelle the engine held when it emptied the slot, so a
// start that comes in between keeps its link installed.
//
// Sends: the engine hands an order to the page only while the link that
// admitted it is its Passerelle. The stop installs the PasserelleLocale right
// after raising `arret`: the link's orders still queued in the engine fail
// there as never sent, told to that local Passerelle only (its journal and
// log line), so the page never has them and the registry on disk keeps them
// `en_file`. A send already taken for the page asks its departure of the link
// that admitted it, which, stopped, saved nothing and answers false; a new
// link answers false for an order it does not hold.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/curseurs.h"
#include "bureau/emissions.h"
#include "bureau/identite.h"
#include "bureau/index_wa.h"
#include "bureau/medias.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"
#include "bureau/sync.h"
#include "plateforme/aleatoire.h"
#include "plateforme/horloge.h"
#include "whatsapp/passerelle.h"

namespace kaldo {

class Application;
class MoteurWa;

class LienBureau final : public Passerelle, public std::enable_shared_from_this<LienBureau> {
 public:
  LienBureau(std::optional<std::filesystem::path> dossier, std::weak_ptr<MoteurWa> moteur,
             std::shared_ptr<Horloge> horloge);

  // 1. The local data folder; without it the writers write nothing.
  const std::optional<std::filesystem::path> dossier;
  // 2. Never keeps the engine alive.
  const std::weak_ptr<MoteurWa> moteur;
  // 3. Shared with the media tasks.
  const std::shared_ptr<MediasPartages> medias;
  // 4. The last 200 published events.
  Journal journal;
  // 5. attemptId -> Ordre.
  std::mutex registre_verrou;
  Registre registre;
  // The registry contents that hold the removal of orders the engine handed
  // back as never sent, by attemptId, while they may not be on disk yet: a
  // refusal of the same attemptId waits for its removal, a refusal of another
  // one for nothing (sauvegardes.h). With the registry lock.
  std::map<std::string, JetonEcriture> retraits;
  // The newest of the removals no longer noted one by one (past the bound):
  // what a refusal of an attemptId not noted waits for.
  JetonEcriture retraits_oublies;
  // 6. In memory only, oldest first, bounded (emissions.h).
  std::mutex a_emettre_verrou;
  FileEmission a_emettre;
  // Told of every emission queued, so that a resting link loop emits it at
  // once (with `a_emettre_verrou`).
  std::condition_variable a_emettre_signal;
  uint64_t a_emettre_ajouts = 0;
  // 7. Alerts and received messages until acknowledged, oldest first, at most 500.
  std::mutex sorties_verrou;
  FileSorties sorties;
  // 8.
  std::mutex entrants_verrou;
  Curseur entrants;
  // 9. WhatsApp message id -> EntreeIndex, with its own lock.
  IndexVerrouille index;
  // 10.
  std::mutex boite_verrou;
  EtatSync boite;
  // 11.
  std::mutex consigne_verrou;
  std::optional<ConsigneSync> consigne;
  // 12.
  std::mutex acces_verrou;
  std::optional<AccesPasserelle> acces;
  // 13.
  std::atomic<bool> sync_demandee{false};
  std::atomic<bool> connectee{false};
  std::atomic<bool> arret{false};
  // Why the link loop is to give the connection up, the first reason raised
  // since the last connection (emissions.h, `coupure_demander`): the
  // emission queue could not keep a report the gateway is owed, or the
  // registry is full of outcomes the gateway has not acknowledged while none
  // of their acknowledgements is still awaited (none can come, or each was
  // awaited past its bound), so that only the next connection, which sends
  // them again, can free the intake.
  std::atomic<Coupure> coupure{Coupure::aucune};
  // The final reports of this connection whose acknowledgement can still
  // come, and since when each order's is awaited (emissions.h).
  FinauxAttendus finaux_attendus;
  // Orders whose outcome the gateway acknowledged, since the link was built.
  std::atomic<uint64_t> acquittes{0};
  // `acquittes` when the registry last gave the connection up (with
  // `a_emettre_verrou`): no second such cut before an outcome is
  // acknowledged in between.
  std::optional<uint64_t> coupure_registre;
  // The back-off the link loop chose after its latest loss (ms; 0 before the
  // first): the rhythm of its reconnections, apart from the time each
  // connection itself takes.
  std::atomic<uint64_t> derniere_attente_ms{0};
  // Raised as the link thread's body returns (`bureau_arreter_attendre`).
  std::mutex fil_verrou;
  std::condition_variable fil_fin;
  bool fil_termine = false;

  // Unix seconds and monotonic time of the link (the engine's clock).
  const std::shared_ptr<Horloge> horloge;

  // False once the link is stopped: a stopped link writes no file.
  bool ecriture_permise() const { return dossier.has_value() && !arret.load(); }

  // Passerelle.
  void publier(const EvenementMoteur& evenement) override;
  std::vector<EntreeJournal> journal_lire() override { return journal.lire(); }
  std::string nom_passerelle() override { return "vartelo"; }
  bool est_connectee() override { return connectee.load(); }
  std::optional<nlohmann::json> consigne_rattrapage() override;
  void sync_recevoir(std::string source, std::vector<nlohmann::json> items) override;
  std::optional<nlohmann::json> consigne_sync() override;
  void media_recevoir(EvenementMedia evenement) override;
  // The registry content that holds the order `id` as `en_cours` is on disk.
  bool depart_attendre(const std::string& id) override;
  // The gateway acknowledged the order's final report (or refusal emitted),
  // or the link is down (issue.cpp).
  bool issue_entendue(const std::string& id) override;

 private:
  // The save of the last `Depart` published, under the registry lock: none
  // when the stopped link saved nothing.
  struct DepartNote {
    std::string id;
    std::optional<JetonEcriture> jeton;
  };
  std::optional<DepartNote> depart_;
};

// The shell's slot of the current link.
struct BureauCourant {
  std::mutex lien_verrou;
  std::shared_ptr<LienBureau> lien;
  std::atomic<bool> appairage_en_cours{false};
};

// What the desk area is given by the application layer, registered as a
// shared state at setup. Empty members fall back to the noted default.
struct CrochetsBureau {
  // The local data folder (created); empty: none.
  std::function<std::optional<std::filesystem::path>(Application&)> dossier_donnees;
  // The configured shop as stored in config.json; empty: none.
  std::function<std::optional<std::string>(Application&)> magasin_configure;
  // PEM certificates trusted for the gateway instead of the system's (tests).
  std::string ancre_pem;
  // Where the link connects and uploads instead of the identity's `u`, once
  // `u` passed its check (tests run their gateway on a port of their own).
  std::optional<std::string> base_passerelle;
  // The link loop's waits; empty: the real sleep. (The desk's threads start
  // and the detach thread sleeps through the WhatsApp view's hooks.)
  std::function<void(std::chrono::milliseconds)> dormir;
  // Tests: run by every stop between releasing the slot and installing the
  // PasserelleLocale.
  std::function<void()> arret_pause;
  // Tests: run by a connection's close handler, on the socket's receiving
  // thread, before it notes the close (the socket already refuses emissions).
  std::function<void()> fermeture_pause;
  // Tests: the socket's acknowledgement waits last at most this long (ms)
  // instead of their 15 s, so that an answer counts as late at once.
  std::optional<uint32_t> delai_accuse_ms;
};

// The registered hooks, else bare defaults.
std::shared_ptr<const CrochetsBureau> crochets_bureau(const Application& app);

// The desk-link step of the engine start (any thread that starts the engine).
void bureau_demarrer(Application& app, std::shared_ptr<MoteurWa> moteur);

// Stops the current link, if any, and puts a fresh PasserelleLocale in the
// engine (the link's queued sends fail there) unless a start installed a newer
// link meanwhile, then waits for the link's own files (bounded): for a stop
// whose files stay (a restart's old program).
void bureau_arreter(Application& app);
// bureau_arreter, then a wait of at most `limite` for the stopped link's
// thread to end (its connection closed). True when it ended, or when there
// was no link. For a restart, whose new program connects in its turn.
bool bureau_arreter_attendre(Application& app, std::chrono::milliseconds limite);
// The one stop that ends a desk: the link stopped as by bureau_arreter but
// without waiting for its files, then bureau.json and the six queue files of
// the local data folder deleted for good (bureau_fichiers_effacer): the
// link's saves still waiting are dropped, and the only wait, bounded in all by
// ATTENTE_FILES_BUREAU_MAX (one line past it), is for removals that follow a
// write of their file under way. Nothing of the old identity lands
// afterwards, and a link built afterwards reads none of it. Used by every
// detach (a saved shop, the engine start's shop check, the shop page's
// logout, the gateway's refusal).
void bureau_arreter_effacer(Application& app);
// bureau_arreter_effacer, then the alert "appareil_detache" and the WhatsApp logout.
void bureau_detacher(Application& app);
// A new pairing's identity in place of the old one, in the same way: the
// current link stopped (without waiting for its files), `identite` written
// to bureau.json in `dossier` (identite_ecrire), then, once it is written,
// the six queue files of the old identity deleted for good
// (bureau_files_effacer, one bounded wait). The write's error: the six files
// are then left as they are, the link stays stopped.
Resultat<void> bureau_identite_remplacer(Application& app, const std::filesystem::path& dossier,
                                         const Identite& identite);
// The gateway's refusal seen by `lien`: the detach, only while `lien` is still
// the slot's current link (a stale link never detaches a newer pairing). True
// when it detached.
bool bureau_detacher_si_courant(Application& app, const std::shared_ptr<LienBureau>& lien);
// Body of the thread "wa-detachement".
void bureau_detachement_finir(Application& app);
// The shop-save reaction (save_shop_config, after config.json was written).
void bureau_magasin_enregistre(Application& app, const std::filesystem::path& donnees,
                               const std::optional<std::string>& magasin);

// The order-registry repair at start, the silent drop of queued orders made a
// report: every `en_file` order leaves the registry with a refusal report
// "pas_pret" (the gateway may send it again, nothing was handed to the page);
// every `en_cours` order becomes `echoue` "UNCERTAIN". The refusals, in
// registry order.
std::vector<Sortie> ordres_reparer(Registre& registre);

}  // namespace kaldo
