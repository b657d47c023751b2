#pragma once
// Files the program writes: always whole, never half written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

// The temporary file through which the thread `fil` of the process
// `processus` writes `cible`: in the target's folder, its extension replaced
// by "<processus>-<fil>.tmp" (bureau.json -> bureau.1234-1240.tmp; a name
// without extension gets ".<processus>-<fil>.tmp"). Without arguments: the
// calling thread's. No two writers alive at the same time share one, so two
// processes writing the same target never mix their bytes.
std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible);
std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible, long processus, long fil);

// Writes `octets` so that `cible` holds either its previous content or the
// whole new content: the writer's temporary file (0600) is written, flushed
// to the disk, renamed over the target, then the folder is flushed (the
// rename survives a power cut only then). A folder whose file system has no
// flush for folders (EINVAL, ENOTSUP, EOPNOTSUPP), or that may be written but
// not opened for reading (EACCES), is not flushed and the write succeeds: the
// rename is then as durable as that file system makes it. Writers of the same
// target in this process are serialised (one lock per path). After a failure
// the temporary file is removed; the target is untouched unless the failure
// is the folder's flush (the target may then hold the new content, and may
// lose it at a power cut). The first write of a target in a process also
// removes the temporary files of that target left by processes that no longer
// run (a crash, a power cut). `mode`: the new file's permissions (0755 for a
// program). Error: the system's description of the first failure met
// ("dossier non synchronisé (…)" for the folder's flush), ECRITURE_SUSPENDUE
// while the writes are suspended, or "écriture abandonnée à la fermeture"
// once the target's writes were abandoned (below).
Resultat<void> fichier_ecrire_atomique(const std::filesystem::path& cible, std::string_view octets,
                                       unsigned mode = 0600);

// Whether the folder of `cible` has room for a content of `octets` bytes as
// fichier_ecrire_atomique writes it, beside the target as it is: the writer's
// temporary file is given that size (its blocks allocated, not written),
// flushed to the disk, then removed; the target is untouched. Error: the
// system's description of the first failure met, as the atomic writer's
// (ECRITURE_SUSPENDUE while the writes are suspended).
Resultat<void> fichier_place_essayer(const std::filesystem::path& cible, size_t octets);

// Below this much room left, fichier_place_assuree takes nothing for granted,
// however small the file.
inline constexpr uint64_t PLACE_ASSUREE_PLANCHER = 1 << 20;

// A cheap look for a caller that must know whether `cible` can be written
// grown by `croissance` bytes, and would otherwise try the room
// (fichier_place_essayer, which costs a flush): true when the file system of
// its folder has at least max(PLACE_ASSUREE_PLANCHER, 4 × (its size now +
// `croissance`)) bytes left (dossier_place_libre); nothing is written. The
// write needs its content once beside the file as it is; the rest is room
// for what the caller's record gained since its last save landed and for the
// folder's other files written meanwhile, and the floor for what the file
// system rounds up (a block per file and per temporary file) and keeps for
// itself. False when the room or the file's size cannot be read (a missing
// file is empty).
bool fichier_place_assuree(const std::filesystem::path& cible, size_t croissance);

// Removes `chemin` (a file that is not there is already removed), after a
// write of it under way in this process. While the writes are suspended it
// waits for their resumption, so that a restart's old program takes away
// nothing the new one reads.
void fichier_effacer(const std::filesystem::path& chemin);

// Removes `chemin` now unless a write of it is under way in this process:
// false then, and nothing is done. Otherwise `decider`, when given, runs
// first while no write of the path can begin, and calls the removal off by
// returning false; true. It waits like fichier_effacer while the writes are
// suspended.
bool fichier_effacer_si_libre(const std::filesystem::path& chemin, const std::function<bool()>& decider = {});

// The whole content of a file. Error: missing or unreadable (the system's
// description).
Resultat<std::string> fichier_lire(const std::filesystem::path& chemin);

// For a process that hands its files over to another one (a restart's old
// program, before the new one starts): from now on no atomic write of this
// process touches the disk until the writes are resumed; the writes already
// under way end first. True when none is left under way within `limite`.
// A write asked meanwhile fails at once with ECRITURE_SUSPENDUE (its caller
// says so as it says any failed save: nothing waits silently, no window
// freezes), unless the calling thread waits out suspensions.
bool fichiers_ecritures_suspendre(std::chrono::milliseconds limite);
// Lets the writes go on (the new program did not start).
void fichiers_ecritures_reprendre();
// True between the two.
bool fichiers_ecritures_suspendues();
// The calling thread's writes wait for the resumption instead of failing:
// for threads no one waits for (the writer thread of ecriture_differee.h),
// whose contents then land if the restart is given up.
void fichiers_suspension_attendre_sur_ce_fil();

// While it lives, the calling thread's atomic writes pass a suspension: for
// the last write a process makes once it has suspended the others, before it
// hands over (a restart's mark, written right before the new program
// starts). One at a time per thread; not for a thread that others wait for.
class PassageSuspension {
 public:
  PassageSuspension();
  ~PassageSuspension();
  PassageSuspension(const PassageSuspension&) = delete;
  PassageSuspension& operator=(const PassageSuspension&) = delete;
};

// The error of a write asked while the writes are suspended.
inline constexpr std::string_view ECRITURE_SUSPENDUE = "KALDO redémarre pour sa mise à jour";

// For an ending that stops waiting for the writes of `cible` (an install
// past its bound): the temporary files of those under way are removed and
// every later write of `cible` fails, so that nothing of them is left beside
// the target once the process ends. Their rename then fails and the target
// keeps its content.
void fichier_ecriture_abandonner(const std::filesystem::path& cible);
// The same for every write of the process (the forced end, right before the
// process ends). The targets whose writes under way it gave up, each as its
// writer named it.
std::set<std::string> fichiers_ecritures_abandonner();

}  // namespace kaldo
