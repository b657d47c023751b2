#pragma once
// The user's folders: configuration, local data, Downloads, temporary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

// $XDG_CONFIG_HOME/<identifiant> ($HOME/.config when unset or relative).
// Error: no home folder can be found (the reason).
Resultat<std::filesystem::path> dossier_configuration_localiser(std::string_view identifiant);

// $XDG_DATA_HOME/<identifiant> ($HOME/.local/share when unset or relative).
Resultat<std::filesystem::path> dossier_donnees_localiser(std::string_view identifiant);

// Creates `dossier` with every missing parent, each created folder 0700. An
// existing folder is fine. Error: the system's description.
Resultat<void> dossier_creer(const std::filesystem::path& dossier);

// The bytes an unprivileged writer may still put on the file system that
// holds `chemin` (an existing file or folder): statvfs's f_bavail × f_frsize.
// Error: the system's description.
Resultat<uint64_t> dossier_place_libre(const std::filesystem::path& chemin);

// The user's Downloads folder (XDG user dirs), else the home folder; none when
// neither is known.
std::optional<std::filesystem::path> dossier_telechargements();

// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path dossier_temporaire();

// The running program's file (/proc/self/exe), read at the first call and
// kept: the program calls it at start, before an update can replace the file.
// Once `executable_place_regler` has named it, the path given there.
Resultat<std::filesystem::path> executable_courant();
// A program that runs from a file beside its place (a restart's new program,
// which takes that place once it runs): `executable_courant` answers `place`
// from now on. Any thread.
void executable_place_regler(const std::filesystem::path& place);

}  // namespace kaldo
