#pragma once
// The incoming-messages cursor (wa-entrants.json) and the shared-inbox cursor
// (wa-sync.json).
//
// The writers run with the lock of their record held by the caller
// (`entrants` or `boite` of the desk link).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr size_t VUS_ENTRANTS_MAX = 500;
inline constexpr size_t VUS_SYNC_MAX = 2000;
inline constexpr size_t CHATS_SYNC_MAX = 1000;

struct Curseur {
  int64_t t = 0;                // unix second of the newest acknowledged incoming message
  std::deque<std::string> vus;  // acknowledged WhatsApp ids, oldest first
  bool operator==(const Curseur&) const = default;
};

struct CurseurSync {
  uint64_t seq = 0;                      // number of the last batch created
  std::map<std::string, int64_t> chats;  // chat id -> newest acknowledged second
  std::deque<std::string> vus;           // acknowledged message ids, oldest first
  bool operator==(const CurseurSync&) const = default;
};

// Keeps only the newest `max` ids (drops from the front).
void vus_couper(std::deque<std::string>& vus, size_t max);

// {"t":…,"vus":[…]}
std::string curseur_serialiser(const Curseur& curseur);
// `t` required (a signed 64-bit integer), `vus` may be absent. A negative `t`
// is read as it is (the link start refuses it).
Resultat<Curseur> curseur_lire(std::string_view texte);
// Writes wa-entrants.json in `dossier`. A failure writes "Bureau : curseur
// des entrants non sauvegardé ({})".
void curseur_ecrire(const Curseur& curseur, const std::filesystem::path& dossier);
inline constexpr std::string_view LIGNE_ENTRANTS_NON_SAUVE = "Bureau : curseur des entrants non sauvegardé (";

// {"seq":…,"chats":{…},"vus":[…]}
std::string curseur_sync_serialiser(const CurseurSync& curseur);
// Every key may be absent; a chat id given twice keeps the later value.
Resultat<CurseurSync> curseur_sync_lire(std::string_view texte);
// Writes wa-sync.json in `dossier` (nothing without a folder), label
// "curseur de la boîte partagée".
void curseur_sync_ecrire(const CurseurSync& curseur, const std::optional<std::filesystem::path>& dossier);

}  // namespace kaldo
