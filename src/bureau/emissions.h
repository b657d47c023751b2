#pragma once
// The desk link's emission queue (`a_emettre`): the reports and the answers
// to "sync.request" waiting to leave on "wa-vartelo", each with the file
// content it reveals. One leaves only once that content is on disk; one whose
// content failed to land waits for a later save of its file that lands (the
// loop saves that file again, one second after the failure was first seen,
// then after twice the previous delay each time, at most ten seconds, however
// slowly the disk answers), and holds back no emission that depends on
// another content. The link's own records whose saves fail are saved again
// in the same way when no emission waits for them, for as long as their
// failing state lasts (a smaller content that lands ends nothing: each such
// save then tries the room the failed one lacked, ecriture_differee.h): a
// full disk that makes room gets them back within those ten seconds, with no
// change needed.
//
// An order's final report is queued once per order: a newer outcome takes the
// place of the one queued. Which is newer, the registry content each was read
// from tells (its ticket): a report read before an outcome changed, and
// queued after the new one, never takes its place. What the gateway is owed (final reports, refusals) is never dropped while
// the connection can still carry it; when the queue cannot take more of it,
// the connection gives way instead (`ajouter` says so): at the next
// connection every unacknowledged final report comes back from the registry,
// and the gateway sends again the orders it has no outcome for.
//
// Bounds by kind:
// - final order reports: twice the registry's hard bound (every final report
//   queued belongs to an order the registry held). Past it the oldest goes,
//   and the connection gives way.
// - refusals: 1,000. Past it the new one is not queued, and the connection
//   gives way.
// - answers to "sync.request": 10. One dropped is not answered, as after a
//   failed answer; the gateway asks again.
// - the others (receipts, device states, alerts, received messages): 1,000,
//   the oldest going. Alerts and received messages come back from the outbox
//   at the next connection, a device state is built afresh there, a receipt
//   is lost.
// The first drop since the queue was last empty writes one line.
//
// Threads: filled from any thread with `a_emettre_verrou` held, emptied by
// "wa-vartelo" (the link loop's emission step and the reports sent again at a
// connection), which never waits for the disk longer than one turn's rest.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/ordres.h"
#include "bureau/sorties.h"
#include "plateforme/ecriture_differee.h"

namespace kaldo {

class ClientSocketIo;
class LienBureau;

inline constexpr size_t FINAUX_A_EMETTRE_MAX = 2 * ORDRES_PLAFOND;
inline constexpr size_t REFUS_A_EMETTRE_MAX = 1'000;
inline constexpr size_t REPONSES_A_EMETTRE_MAX = 10;
inline constexpr size_t AUTRES_A_EMETTRE_MAX = 1'000;
inline constexpr uint64_t RELANCE_PREMIERE_MS = 1'000;
inline constexpr uint64_t RELANCE_MAX_MS = 10'000;
// The most emissions one step hands to the socket.
inline constexpr size_t LOT_EMISSION_MAX = 256;
// How long after an order's final report went out its answer is still
// awaited for the intake's sake (monotonic ms): twelve times the socket's
// 15 s wait and four times the heartbeat's silence bound (ping 25 s + 20 s).
// A gateway that keeps answering pings for that long without answering the
// report has lost it; the next connection tells it again.
inline constexpr uint64_t ACCUSE_FINAL_PERDU_MS = 180'000;

// Why the connection is to give way (LienBureau::coupure).
enum class Coupure : uint8_t { aucune, rapports_dus, registre_bloque };

// The answer to one "sync.request", emitted without acknowledgement.
struct ReponseStatuts {
  nlohmann::json payload;
  bool operator==(const ReponseStatuts&) const = default;
};

struct Emission {
  std::variant<Sortie, ReponseStatuts> contenu;
  JetonEcriture jeton;  // the content it reveals; number 0: none
};

// What the queue has to give to the emission step.
struct ChoixEmission {
  // The oldest emission whose content is on disk, taken out of the queue.
  std::optional<Emission> prete;
  // None ready: the ticket of the oldest emission whose content is on its way.
  std::optional<JetonEcriture> en_route;
  // The paths whose last write failed while emissions wait for them, and
  // those whose content is on its way while emissions wait for them.
  std::vector<std::string> echoues;
  std::vector<std::string> en_route_chemins;
};

// Only touched with `a_emettre_verrou` held.
class FileEmission {
 public:
  // At the back, within the bounds. False when the connection is to give way
  // (an owed report could not be kept: see above).
  [[nodiscard]] bool ajouter(Emission emission);
  // At the head, in the order of `liste`: the reports sent again at a
  // connection that could not leave at once, and those the socket handed
  // back. One whose kind is full is left out (the next connection sends it
  // again, or the gateway sends the order again).
  void ajouter_en_tete(std::vector<Emission> liste);
  // Kept aside, in order: an emission the socket handed back unwritten at the
  // end of its connection. `rendus_remettre` puts them at the head, once that
  // connection's client is gone (a connection lost by an error hands its
  // emissions back while the link loop may still be emitting on it: one
  // taken then would fail on the closed socket, and be lost).
  void rendre(Emission emission) { rendus_.push_back(std::move(emission)); }
  void rendus_remettre() { ajouter_en_tete(std::exchange(rendus_, {})); }
  ChoixEmission choisir();
  // Removes the alerts and received messages (sent again from the outbox).
  void retirer_cles();
  // Removes the final reports of these orders (sent again from the registry
  // content `lu`), save those read from a newer content: an outcome that
  // changed since `lu` was read. Those stay, and their orders are returned.
  std::unordered_set<std::string> retirer_finaux(const std::unordered_set<std::string>& ordres,
                                                 const JetonEcriture& lu);

  size_t size() const { return file_.size(); }
  size_t finaux() const { return nombres_[finale]; }
  bool empty() const { return file_.empty(); }
  const std::deque<Emission>& elements() const { return file_; }

  // True when the failed content of `chemin` is to be saved again now (at
  // `maintenant`, monotonic ms): one second after it was first seen failed,
  // then after twice the previous delay, at most RELANCE_MAX_MS.
  bool relance_due(const std::string& chemin, uint64_t maintenant);
  // Forgets the delays of the paths whose content no longer fails: those
  // neither failed (`echoues`) nor on their way after a failure (`en_route`:
  // a save again not yet landed keeps its path's delay).
  void relances_garder(const std::vector<std::string>& echoues, const std::vector<std::string>& en_route);

 private:
  enum Sorte : size_t { finale, refus, reponse, autre, sortes };
  static Sorte sorte(const Emission& e);
  static const std::string* ordre_de(const Emission& e);  // a final report's attemptId
  void compter(const Emission& e);                     // one more queued
  Emission retirer(std::deque<Emission>::iterator i);  // taken out, and counted out
  enum class Place { faite, refusee };
  Place place_faire(const Emission& e, bool en_tete, bool& ceder);
  // `a` is a newer content of the same file than `b`: of two final reports
  // of one order, the one read from it tells the newer outcome.
  static bool plus_recent(const JetonEcriture& a, const JetonEcriture& b);

  std::deque<Emission> file_;
  std::array<size_t, sortes> nombres_{};
  std::unordered_set<std::string> finaux_;  // attemptIds of the final reports queued
  bool trop_plein_ = false;                 // a drop was logged since the queue was last empty
  struct Relance {
    uint64_t prochaine = 0;
    uint64_t delai = 0;
  };
  std::map<std::string, Relance> relances_;
  std::vector<Emission> rendus_;
};

// The final reports of the current connection whose answer the socket still
// waits for (within its 15 s or kept past them), by order: how many waits,
// and when the first of them went out. The answer counts whenever it comes
// while its wait lives; for the intake it counts as lost once
// ACCUSE_FINAL_PERDU_MS have passed since that first report went out, however
// often the gateway repeated the order meanwhile (each repeat tells the
// outcome again and opens one more wait). Any thread; its own lock, taken
// last.
class FinauxAttendus {
 public:
  // One more wait for the report of `ordre`, gone out at `maintenant`.
  void ouvrir(const std::string& ordre, uint64_t maintenant);
  // One of its waits ended: answered, or dropped by the socket.
  void fermer(const std::string& ordre);
  // At `maintenant`, an order's answer is still awaited within the bound.
  bool en_cours(uint64_t maintenant) const;

 private:
  struct Attente {
    std::multiset<uint64_t>::iterator depuis;
    size_t nombre = 0;
  };
  mutable std::mutex verrou_;
  std::unordered_map<std::string, Attente> ordres_;
  std::multiset<uint64_t> debuts_;  // each order's first report, one entry per order
};

// Raises the link's `coupure` with `motif` unless a reason is raised already.
// True when this call raised it.
bool coupure_demander(LienBureau& lien, Coupure motif);

// Queues one emission (takes `a_emettre_verrou`); when the connection is to
// give way, raises the link's `coupure`.
void emission_ajouter(LienBureau& lien, Emission emission);

// An order was refused because the registry is full of outcomes the gateway
// has not acknowledged (registry lock released): when none of their reports
// is queued and no answer is still awaited within its bound (one past it
// counts as lost, though it still counts should it come before the cut),
// raises the link's `coupure` and wakes the link loop, which gives the
// connection up; not twice without an outcome acknowledged in between.
void registre_bloque_noter(LienBureau& lien);

// A refusal or a receipt the socket handed back at the end of its
// connection, not known to have reached the gateway (takes
// `a_emettre_verrou`): kept for the next connection,
// which tells it once, ahead of the queue (`connexion_emettre`). Nothing of a
// stopped link is kept. Refusals and receipts are kept nowhere else: final
// reports come back from the registry, alerts and received messages from the
// outbox, a device state is built afresh, and an answer to "sync.request" is
// asked again.
void emission_rendre(LienBureau& lien, Emission emission);

// With `a_emettre_verrou` held, once emissions were queued: wakes the link
// loop's rest.
void emission_signaler(LienBureau& lien);
// The number of wake-ups given so far, and a wait of at most `limite` for the
// next one (or for the link to stop or give up its connection). False when
// the wait ran out.
uint64_t emission_ajouts(LienBureau& lien);
bool emission_attendre(LienBureau& lien, uint64_t vu, std::chrono::milliseconds limite);

// What one emission step did.
struct PasEmission {
  bool emise = false;  // something left or was dropped: the next step may follow at once
  bool echec = false;  // the client refused a report: the connection is to be taken as lost
  // Nothing ready: the content on its way to disk worth waiting for.
  std::optional<JetonEcriture> attendue;
};

// The emission step of a connected turn: emits the oldest emissions ready,
// up to LOT_EMISSION_MAX and while the socket's send queue has room; when
// none is ready, saves again the records whose failed content holds
// emissions back, when their delay has come.
PasEmission emission_pas(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client);

// What is sent again right after a connection (`sorties_connexion`): emitted
// at once, all of it even when one fails, as far as its contents are on disk;
// from the first that is not, the rest goes to the head of the queue, ahead
// of what the previous connections' sockets handed back. False when an
// emission failed.
bool connexion_emettre(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client);

}  // namespace kaldo
