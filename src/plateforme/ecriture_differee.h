#pragma once
// Files written off the caller's thread, for records rewritten whole on every
// change by threads that must not wait for the disk (the main thread among
// them). The caller serialises while it holds its record's lock and hands the
// bytes over here; one writer thread, "ecriture", lands them with the atomic
// writer. For each path the newest content handed over is always the last one
// written; a content still waiting when a newer one comes is skipped. Paths
// are served in the order their oldest waiting content was handed over, so a
// file rewritten without pause never holds the others back. While an ending
// waits for them (`fichiers_differes_vider`), the waiting paths are written
// side by side, each by a thread of its own, one write at a time per path. A
// path removed through here (fichier_effacer_differe) keeps none of what was
// handed over for it before: the removal is its newest content.
//
// Every content handed over gets a ticket. Whoever must not let something
// leave the process before a content is on disk waits for that ticket (or for
// the newest one of a path) and for nothing else.
//
// Any thread may call these functions. At process exit the contents still
// waiting are written first (for at most a few seconds).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kaldo {

// One content handed over: its path and its number (numbers grow with every
// content handed over, whatever the path). A ticket of number 0 stands for
// nothing to wait for.
struct JetonEcriture {
  std::string chemin;
  uint64_t numero = 0;
};

// Hands `octets` over for `cible`. `echec` runs on the writer thread with the
// writer's error text when that write starts the failing state of the writes
// of `cible` (echec_sauvegarde.h), not at every failure of a disk that stays
// full; `reprise` runs when a write ends that state: one that lands at the
// size that failed, or a smaller one after which the folder is found to have
// room for that size (or for the content grown by `croissance`, when given:
// how much the caller's record must be able to grow by). A smaller content
// that lands meanwhile is on disk (its ticket is `pose`) and ends nothing.
// Both callbacks are dropped when the content is skipped. When the writer
// thread cannot be started, the write happens here and now.
JetonEcriture fichier_ecrire_differe(const std::filesystem::path& cible, std::string octets,
                                     std::function<void(const std::string& erreur)> echec,
                                     std::function<void()> reprise = {},
                                     std::optional<size_t> croissance = std::nullopt);

// The same for a record too large, or changed too often, to be serialised on
// every change by the caller: its bytes are made on the writer thread right
// before the write, by `produire`, which takes the record's lock itself (the
// writer holds none of its own meanwhile) and returns the record as it is
// then, holding every change made before the hand-over. A burst of changes
// thus costs one serialisation per write, not one per change. `produire`
// returning none (the record is gone) writes nothing: the ticket counts as
// failed, without `echec`. None, and nothing handed over, when the writer
// thread cannot run: the caller hands its bytes over instead.
std::optional<JetonEcriture> fichier_produire_differe(const std::filesystem::path& cible,
                                                      std::function<std::optional<std::string>()> produire,
                                                      std::function<void(const std::string& erreur)> echec,
                                                      std::function<void()> reprise = {},
                                                      std::optional<size_t> croissance = std::nullopt);

// For a caller about to take something `cible` would then have to record at
// `octets` bytes: none when its folder has room for that (place_manquante,
// echec_sauvegarde.h); otherwise the error, and the path's failing state
// starts as at a failed write of that size (`echec` told when it starts it),
// to end as that one would, by a write of the path (fichier_differe_en_echec
// says it meanwhile).
std::optional<std::string> fichier_differe_place_essayer(const std::filesystem::path& cible, size_t octets,
                                                         const std::function<void(const std::string& erreur)>& echec);

// The error of the last failed write of `cible` while its failing state
// lasts: from a failed write of it until a write ends that state as above (a
// content on its way meanwhile, or a smaller one that lands, changes
// nothing). None otherwise, and when no write was made; a removal of the path
// (fichier_effacer_differe) clears it.
std::optional<std::string> fichier_differe_en_echec(const std::filesystem::path& cible);

// Returns once the ticket's content, or a newer content of its path that
// replaced it, has been written or has failed. True when such a content is on
// disk (a ticket of number 0 is always true).
bool fichier_differe_attendre(const JetonEcriture& jeton);

// The same for the newest content handed over for `cible` before the call
// (true at once when none was handed over).
bool fichier_differe_attendre(const std::filesystem::path& cible);

// Where a ticket's content stands. `pose`: it, or a newer content of its path
// that replaced it, is on disk. `en_route`: it or a newer content of its path
// is still to be written. `echoue`: the last write of its path failed and
// nothing newer waits: only a content handed over later can land it; or a
// later removal of its path took what it held away for good.
enum class EtatJeton { en_route, pose, echoue };

// The ticket's state now, without waiting (a ticket of number 0, or of a path
// this process never wrote, is `pose`).
EtatJeton fichier_differe_etat(const JetonEcriture& jeton);

// The same, once the ticket is no longer `en_route` or once `limite` has
// passed: for the threads that must stay responsive while the disk is slow.
EtatJeton fichier_differe_attendre(const JetonEcriture& jeton, std::chrono::milliseconds limite);
// The same until `fin`: one bound shared by the waits for several tickets.
EtatJeton fichier_differe_attendre(const JetonEcriture& jeton, std::chrono::steady_clock::time_point fin);

// The ticket of the newest content handed over for `cible` (number 0 when
// none was), to wait for what a record holds now.
JetonEcriture fichier_differe_dernier(const std::filesystem::path& cible);

// Removes `cible` for good: its contents still waiting are dropped (never
// written; their failure callbacks do not run), and the file goes now, unless
// a write of it is under way: the removal then waits in the writer as the
// path's newest job and runs right after that write. A content handed over
// later for the path replaces that waiting removal, as any newer content does.
// Every ticket of the path older than the removal then stands `echoue` (its
// content is gone, or never lands), whatever comes later; the removal's own
// ticket, returned, is `pose` once the file is gone.
JetonEcriture fichier_effacer_differe(const std::filesystem::path& cible);

// For a reader of `cible`: waits like fichier_differe_attendre(cible) for the
// newest content handed over before the call, and returns true; false, at
// once, when that newest is a removal (or a removal comes meanwhile): the file
// is to be taken as missing, even while a write of it still under way may
// bring its old content back until the removal runs.
bool fichier_differe_lisible(const std::filesystem::path& cible);

// Returns once every content handed over before the call is written or has
// failed.
void fichiers_differes_attendre();

// Lands what is still waiting before the process ends: returns once every
// content handed over before the call is written or has failed, or once
// `limite` has passed. True when nothing is left waiting. For the endings of
// the process, which must not hang on a disk that no longer answers. The
// waiting paths are written side by side from the call on (a `limite` of 0
// starts that and returns), and so are those handed over during the call.
bool fichiers_differes_vider(std::chrono::milliseconds limite);

// The paths whose newest content (or removal) handed over is still to be
// written or is being written now, in path order.
std::vector<std::string> fichiers_differes_en_route();

// For the very end of the process, right before it goes: as
// fichiers_differes_vider, and when something is still waiting past
// `limite`, one line naming its paths ("KALDO : écriture abandonnée à la fin
// ({chemin})", or "écritures abandonnées" and the paths separated by ", "):
// what they held never reaches the disk.
bool fichiers_differes_vider_avant_la_fin(std::chrono::milliseconds limite);

// The last files step of the process, right before it goes: as
// fichiers_differes_vider_avant_la_fin (nothing is landed when `limite` is
// none: a restart's old program, whose writes are suspended), then every write
// of the process still under way is abandoned (fichiers_ecritures_abandonner),
// and the one line names every path left unwritten, those handed over here and
// those written directly with the atomic writer alike.
void fichiers_abandonner_a_la_fin(std::optional<std::chrono::milliseconds> limite);

}  // namespace kaldo
