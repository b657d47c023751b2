#pragma once
// What the engine tells the outside world (EvenementMoteur), the media events
// the page produces (EvenementMedia) and the journal entries of a gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "whatsapp/etat.h"

namespace kaldo {

namespace evt {
struct Etat {
  EtatWa etat = EtatWa::deconnecte;  // always the effective state
  std::optional<std::string> raison;
  bool operator==(const Etat&) const = default;
};
struct Accuse {
  std::string id;
  std::string wa_id;
  int64_t ack = 1;
  bool operator==(const Accuse&) const = default;
};
struct Depart {
  std::string id;
  bool operator==(const Depart&) const = default;
};
struct StatutMessage {
  std::string wa_id;
  std::string statut;  // "read" or "delivered"
  bool operator==(const StatutMessage&) const = default;
};
struct Echec {
  std::string id;
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const Echec&) const = default;
};
struct Entrant {
  std::string id;
  std::optional<std::string> de;
  std::optional<std::string> nom;
  std::string texte;
  int64_t horodatage = 0;
  std::optional<std::string> type_message;
  bool operator==(const Entrant&) const = default;
};
struct Alerte {
  std::string code;
  std::optional<std::string> detail;
  bool operator==(const Alerte&) const = default;
};
}  // namespace evt

// Variant order is the tag order of the JSON form.
using EvenementMoteur = std::variant<evt::Etat, evt::Accuse, evt::Depart, evt::StatutMessage,
                                     evt::Echec, evt::Entrant, evt::Alerte>;
using ListeEvenements = std::vector<EvenementMoteur>;

// Compact JSON: "type" first, then the fields in order; none is null.
std::string evenement_moteur_json(const EvenementMoteur& evenement);
// The same JSON with every text cut as a diagnostic quotes it (citation_coupee:
// a page's text never makes a long line), for the line "WhatsApp : {json}".
std::string evenement_moteur_ligne(const EvenementMoteur& evenement);

namespace media {
struct Debut {
  std::string request_id;
  std::optional<std::string> nom;
  std::optional<std::string> mime;
  uint64_t taille = 0;
  bool operator==(const Debut&) const = default;
};
struct Morceau {
  std::string request_id;
  uint64_t index = 0;
  std::string base64;
  bool operator==(const Morceau&) const = default;
};
struct Fin {
  std::string request_id;
  bool operator==(const Fin&) const = default;
};
struct Echec {
  std::string request_id;
  std::optional<std::string> erreur;
  bool operator==(const Echec&) const = default;
};
}  // namespace media

using EvenementMedia = std::variant<media::Debut, media::Morceau, media::Fin, media::Echec>;

struct EntreeJournal {
  int64_t t = 0;  // unix seconds at publication
  EvenementMoteur evenement;
  bool operator==(const EntreeJournal&) const = default;
};

// {"t":…,"evenement":{…}}
std::string entree_journal_json(const EntreeJournal& entree);
// A compact array of entries, oldest first; "[]" when empty.
std::string journal_json(const std::vector<EntreeJournal>& journal);

}  // namespace kaldo
