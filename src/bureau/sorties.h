#pragma once
// The reports waiting for the gateway (Sortie) and the persistent outbox
// bureau-evenements.json: its writer, its reader and the filter applied at
// start.
//
// The writer runs with the outbox lock held by its caller.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "plateforme/ecriture_differee.h"
#include "plateforme/resultat.h"

namespace kaldo {

namespace sortie {
struct Ack {  // "message.ack"
  std::string attempt_id;
  bool final_ = false;
  nlohmann::json payload;
  bool operator==(const Ack&) const = default;
};
struct Refus {  // "message.refused"
  nlohmann::json payload;
  bool operator==(const Refus&) const = default;
};
struct Etat {  // "device.state"
  nlohmann::json payload;
  bool operator==(const Etat&) const = default;
};
struct Alerte {  // "device.alert"
  std::string cle;  // code ":" unix second
  nlohmann::json payload;
  bool operator==(const Alerte&) const = default;
};
struct Recu {  // "message.received"
  std::string id;           // WhatsApp id of the received message
  nlohmann::json payload;   // its "timestamp" holds milliseconds
  bool operator==(const Recu&) const = default;
};
}  // namespace sortie

// Variant order is the order of the "type" words: ack, refus, etat, alerte, recu.
using Sortie = std::variant<sortie::Ack, sortie::Refus, sortie::Etat, sortie::Alerte, sortie::Recu>;
using FileSorties = std::deque<Sortie>;

inline constexpr int64_t DUREE_RECU_S = 172'800;    // two days
inline constexpr int64_t DUREE_ALERTE_S = 21'600;   // six hours

// One report as compact JSON: "type" first, then the variant's fields.
std::string sortie_serialiser(const Sortie& sortie);

// The outbox as a compact JSON array, oldest first ([] when empty).
std::string sorties_serialiser(const FileSorties& sorties);

// Strict reading: every element needs "type" (one of the five words) and the
// fields of its variant; one bad element makes the whole file unreadable.
Resultat<FileSorties> sorties_lire(std::string_view texte);

// The reports worth keeping after a restart, in their order: received messages
// younger than two days (or without a readable timestamp), alerts younger than
// six hours by the second at the end of their cle; nothing else.
FileSorties sorties_filtrer(const FileSorties& sorties, int64_t maintenant);

// The start of the line of a failed save of the outbox.
inline constexpr std::string_view LIGNE_SORTIES_NON_SAUVEES = "Bureau : événements en attente non sauvegardés (";

// Writes bureau-evenements.json when `dossier` is given. Failures write
// "Bureau : événements en attente non sérialisés ({})" or "Bureau : événements
// en attente non sauvegardés ({})". The ticket of the content handed over
// (number 0 without `dossier`).
JetonEcriture sorties_ecrire(const std::optional<std::filesystem::path>& dossier, const FileSorties& sorties);

}  // namespace kaldo
