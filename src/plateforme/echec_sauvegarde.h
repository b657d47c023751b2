#pragma once
// The failing state of one file's saves. Its start and its end are the two
// moments told (one line when the saves start failing, one when they land
// again), and while it lasts whoever must not take what the file cannot
// record refuses it.
//
// A failed write starts it, and so does a try of the room that fails for an
// owner that looks before it takes what the file would then have to record
// (place_manquante), as a failed write of the size tried. A write that lands
// ends it only when its content is at least as large as the smallest one that
// failed meanwhile: on a disk nearly full, a smaller content (a record that
// shrank, an order taken back out of it) lands where the larger one still does
// not, and says nothing of the room that one lacked. After such a landing the
// folder's room is tried instead (fichier_place_essayer): for the size that
// failed, or, when the file's owner says by how much its file must be able to
// grow (`croissance`), for the smaller of that size and the content that
// landed grown by it, so that a record that shrank for good is not held to a
// size it no longer needs. The state thus lasts until the disk takes what it
// refused (or what the record now needs), whatever the sizes tried in between.
//
// Not locked: its owner serialises the calls for one file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

// What a write turns: the file's saves start failing, or land again.
enum class Tournant { aucun, echec, reprise };

class EchecSauvegarde {
 public:
  struct Constat {
    Tournant tournant = Tournant::aucun;
    // A smaller content landed while the state lasts: the room to try
    // (fichier_place_essayer), whose outcome goes to place_constater.
    std::optional<size_t> place;
  };
  // The outcome of one write of `taille` bytes (`erreur` none: it landed).
  Constat constater(size_t taille, const std::optional<std::string>& erreur,
                    std::optional<size_t> croissance = std::nullopt);
  // The outcome of the try of the room that constater asked for: the state
  // ends when the room was found (and the state still lasts).
  Tournant place_constater(bool trouvee);
  // The file was removed: what failed to land there is gone with it.
  void oublier() { erreur_.reset(); }
  // The error of the last failed write while the state lasts; none otherwise.
  const std::optional<std::string>& erreur() const { return erreur_; }

 private:
  std::optional<std::string> erreur_;
  size_t refusee_ = 0;  // the smallest size that failed while the state lasts
};

// For an owner that writes its file on its own thread: writes `octets` to
// `cible` with fichier_ecrire_atomique, then turns `etat` by the outcome,
// trying the room when it asks.
struct EcritureSuivie {
  Resultat<void> resultat;
  Tournant tournant = Tournant::aucun;
};
EcritureSuivie fichier_ecrire_suivi(const std::filesystem::path& cible, std::string_view octets,
                                    EchecSauvegarde& etat, std::optional<size_t> croissance = std::nullopt);

// For an owner about to take something its file would then have to record:
// whether the folder has room for the file at `octets` bytes, tried
// (fichier_place_essayer). None when it has; otherwise the error, which the
// owner turns into its failing state as a failed write of that size does
// (EchecSauvegarde::constater), so that its end is judged the same way. A
// try that cannot be made now (the writes suspended for a restart) tells
// nothing of the disk: none.
std::optional<std::string> place_manquante(const std::filesystem::path& cible, size_t octets);

}  // namespace kaldo
