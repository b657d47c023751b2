#pragma once
// The desk link's saves of its own records: the registry, the outbox, the
// incoming cursor and the WhatsApp-id index. Each is called with its record's
// lock held, right after a change, and hands the record over to the desk
// files' writer without serialising it: the writer thread copies it under the
// same lock just before the write and serialises the copy, so a burst of
// changes (a flood of orders or of acknowledgements on the socket's receiving
// thread) costs one serialisation per write, and the lock is held for a copy
// only. The ticket says when a content holding the change is on disk.
//
// A stopped link saves nothing: each returns no ticket (number 0) once
// `arret` is set, and none of the link's records changes after its stop, so a
// content handed over before the stop and made afterwards holds what the link
// held when it stopped.
#include <optional>

#include "plateforme/ecriture_differee.h"

namespace kaldo {

class LienBureau;

// Prunes the registry (registre_elaguer), then saves it. None when the link is
// stopped.
std::optional<JetonEcriture> registre_sauver(LienBureau& lien);
JetonEcriture sorties_sauver(LienBureau& lien);
JetonEcriture entrants_sauver(LienBureau& lien);
JetonEcriture index_sauver(LienBureau& lien);

// The ticket of the newest registry content handed over so far (number 0:
// none).
JetonEcriture registre_dernier(const LienBureau& lien);

// The writer's error while the registry's saves fail: from a failed save
// until the disk takes it again with room for one more order leaving (a
// smaller content that lands meanwhile, such as the registry without an order
// given back, ends nothing: ecriture_differee.h); none otherwise, and without
// a local data folder.
std::optional<std::string> registre_en_echec(const LienBureau& lien);

// With the registry lock, before an order is taken (the engine's admission
// asks it last, under the engine mutex): none when the data folder can take
// the registry as it is with one more order leaving, judged by a look at its
// room (fichier_place_assuree) and, when that room is short, tried
// (fichier_bureau_place_essayer). Otherwise the error, and the registry's
// saves are failing from now on, as after a failed save: one line,
// registre_en_echec says it, and the link loop's saves again find the end.
std::optional<std::string> registre_place_manquante(LienBureau& lien);

// With the registry lock: the order `id` left the registry in the content of
// `jeton`. Noted until that content is on disk.
void retrait_noter(LienBureau& lien, const std::string& id, const JetonEcriture& jeton);
// With the registry lock: what a refusal of `id` waits for, the content that
// holds its removal when that may not be on disk yet (number 0: nothing).
JetonEcriture retrait_attendu(const LienBureau& lien, const std::string& id);

}  // namespace kaldo
