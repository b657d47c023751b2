#pragma once
// What a link start reads from the six desk files, one function per file,
// each with its diagnostic line and its fallback: a missing, unreadable or
// non-UTF-8 file counts as missing, silently; a file that does not parse is
// reported with its bare name and the reader's error, and gives the empty
// record. Called in this order, with one `maintenant` (unix seconds) taken
// before the outbox.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "bureau/curseurs.h"
#include "bureau/index_wa.h"
#include "bureau/lots.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"

namespace kaldo {

inline constexpr size_t SORTIES_MAX_DEMARRAGE = 500;
inline constexpr std::string_view ERREUR_INTERROMPU = "interrompu : l'application s'est arrêtée pendant l'envoi";

// The registry repaired by ordres_reparer (not written back): its en_file
// orders leave it, each with its refusal report "pas_pret" put in `refus`
// (registry order); en_cours ones become echoue with code "UNCERTAIN".
// "Bureau : {} illisible ({}), registre vide".
Registre ordres_charger(const std::filesystem::path& dossier, std::vector<Sortie>& refus);

// The outbox filtered with `maintenant`, then its newest 500.
// "Bureau : {} illisible ({}), file vide".
FileSorties sorties_charger(const std::filesystem::path& dossier, int64_t maintenant);

// The cursor with its newest 500 ids; missing, unparsable ("Bureau : {}
// illisible ({}), curseur neuf") or with t < 0 ("Bureau : {} invalide, curseur
// neuf"): {t = maintenant, no id}, written at once.
Curseur curseur_charger(const std::filesystem::path& dossier, int64_t maintenant);

// The index pruned with `maintenant`. "Bureau : {} illisible ({}), index vide".
IndexWa index_charger(const std::filesystem::path& dossier, int64_t maintenant);

// The shared-inbox cursor with its newest 2000 ids (chats not cut).
// "Bureau : {} illisible ({}), curseur vide".
CurseurSync curseur_sync_charger(const std::filesystem::path& dossier);

// The batches sorted by seq (stable). "Bureau : {} illisible ({}), aucun lot à
// rejouer". The caller raises its cursor's seq to the last batch's.
FileLots lots_charger(const std::filesystem::path& dossier);

}  // namespace kaldo
