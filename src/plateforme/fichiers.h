#pragma once
// Files the program writes: always whole, never half written.
#include <filesystem>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

// The temporary file used for `cible`: its extension replaced by "tmp"
// (bureau.json -> bureau.tmp; a name without extension gets ".tmp").
std::filesystem::path fichier_chemin_temporaire(const std::filesystem::path& cible);

// Writes `octets` so that `cible` holds either its previous content or the
// whole new content: the temporary file (0600) is written, flushed to the
// disk, renamed over the target, then the folder is flushed. Writers of the
// same temporary file are serialised (one lock per path). After a failure the target is
// untouched and the temporary file stays (the next write truncates it).
// Error: the system's description of the first failure met.
Resultat<void> fichier_ecrire_atomique(const std::filesystem::path& cible, std::string_view octets);

// The whole content of a file. Error: missing or unreadable (the system's
// description).
Resultat<std::string> fichier_lire(const std::filesystem::path& chemin);

}  // namespace kaldo
