#pragma once
// The desk's files in the local data folder: their names, the whole-text read
// that the link start uses, and the labelled save of the queue files.
//
// Every file is written through the atomic writer (one lock per path), so a
// reader always sees a whole file, old or new. Any thread may call these
// functions; the callers hold the lock of the record they write.
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::string_view FICHIER_IDENTITE = "bureau.json";
inline constexpr std::string_view FICHIER_ORDRES = "bureau-ordres.json";
inline constexpr std::string_view FICHIER_SORTIES = "bureau-evenements.json";
inline constexpr std::string_view FICHIER_ENTRANTS = "wa-entrants.json";
inline constexpr std::string_view FICHIER_SYNC = "wa-sync.json";
inline constexpr std::string_view FICHIER_LOTS = "wa-sync-lots.json";
inline constexpr std::string_view FICHIER_INDEX = "bureau-wa-ids.json";

// The six queue files, in the order they are deleted with the identity.
inline constexpr std::array<std::string_view, 6> FICHIERS_FILES_BUREAU = {
    FICHIER_ORDRES, FICHIER_SORTIES, FICHIER_ENTRANTS, FICHIER_SYNC, FICHIER_LOTS, FICHIER_INDEX};

// Labels of the labelled save.
inline constexpr std::string_view LIBELLE_INDEX = "index des envois WhatsApp";
inline constexpr std::string_view LIBELLE_SYNC = "curseur de la boîte partagée";
inline constexpr std::string_view LIBELLE_LOTS = "lots de la boîte partagée";

// The whole text of `nom` in `dossier`, once the newest save of that file
// handed over before has landed or failed; none when the file is missing,
// unreadable or not valid UTF-8 (silently), and at once when the newest thing
// handed over for it is its deletion (bureau_files_effacer), even while an
// older write of it is still under way.
std::optional<std::string> fichier_bureau_lire(const std::filesystem::path& dossier,
                                               std::string_view nom);

// Writes `octets` to `nom` in `dossier` with the atomic writer. The first
// failure since the file was last saved writes "Bureau : {libelle} non
// sauvegardé ({erreur})", the next save that lands "Bureau : {libelle} de
// nouveau sauvegardé"; the failures in between write nothing. Nothing is
// returned.
//
// The queue files (this one and every writer of the registry, outbox,
// cursors, batches and index) are written off the caller's thread: the caller
// serialises under its record's lock and hands the bytes over; a single writer
// thread lands them, the newest content of a file always last (a content not
// yet written when a newer one comes is skipped). Failure lines therefore come
// from that thread.
void fichier_bureau_ecrire(const std::filesystem::path& dossier, std::string_view nom,
                           std::string_view octets, std::string_view libelle);

// Waits until every desk file handed over so far is written or has failed
// (tests, and whoever must see the files on disk).
void fichiers_bureau_attendre();

// Held by every writer and by the deletion of bureau.json (a leaf lock: taken
// last, nothing taken under it but the atomic writer's own), so that a
// rewrite of the identity as read never lands after a newer write or a
// deletion.
std::mutex& identite_fichier_verrou();

// The longest wait for the queue files of a stopped link: past it the disk is
// taken for one that no longer answers.
inline constexpr std::chrono::milliseconds ATTENTE_FILES_BUREAU_MAX{10'000};

// Waits until the newest content handed over so far of each of the six queue
// files of `dossier` is written or has failed, and for nothing else of the
// writer (other files may keep coming), for at most `limite`. Past it: false,
// and the line "Bureau : fichiers du bureau toujours en écriture après {n} s,
// la suite ne les attend plus".
bool fichiers_files_bureau_attendre(const std::filesystem::path& dossier,
                                    std::chrono::milliseconds limite = ATTENTE_FILES_BUREAU_MAX);

// Deletes the six queue files of `dossier` for good, in their order
// (fichier_effacer_differe): their saves still waiting are dropped, never
// written, and each file goes at once unless a write of it is under way; the
// removal then follows that write, and only those removals are waited for,
// for at most `limite` in all (fichiers_files_bureau_attendre: false past it,
// with its line). Whatever the wait, no older save of them lands afterwards
// and their readers (fichier_bureau_lire) take them as missing at once. The
// caller has stopped the link that writes them. Failures to remove (a
// missing file included) are ignored and not logged.
bool bureau_files_effacer(const std::filesystem::path& dossier,
                          std::chrono::milliseconds limite = ATTENTE_FILES_BUREAU_MAX);

// Deletes bureau.json (under the identity's lock), then the six queue files
// (bureau_files_effacer, one bounded wait).
void bureau_fichiers_effacer(const std::filesystem::path& dossier);

}  // namespace kaldo
