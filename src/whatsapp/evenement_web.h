#pragma once
// Everything the WhatsApp page tells the host: one EvenementWeb, a JSON object
// whose key "type" holds the tag and whose other keys are the variant's fields.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/resultat.h"
#include "whatsapp/etat.h"

namespace kaldo {

namespace web {
struct Etat {
  EtatWa etat = EtatWa::deconnecte;
  std::optional<std::string> raison;
};
struct Deconnexion {
  std::optional<std::string> raison;
};
struct Battement {
  std::optional<EtatWa> etat;
};
struct Info {
  std::optional<std::string> wajs;
  std::optional<std::string> waweb;
  std::optional<std::string> ua;
};
struct Accuse {
  std::string id;
  std::string wa_id;
  std::optional<int64_t> ack;  // none: level 1
};
struct Echec {
  std::string id;
  std::string code;
  std::optional<std::string> detail;
};
struct Entrant {
  std::string id;
  std::optional<std::string> de;
  std::optional<std::string> nom;
  std::string texte;
  int64_t horodatage = 0;
  std::optional<std::string> type_message;
};
struct StatutMessage {
  std::string wa_id;
  std::string statut;
};
struct Sync {
  std::optional<std::string> source;  // none: "direct"
  std::vector<nlohmann::json> items;
};
struct MediaDebut {
  std::string request_id;
  std::optional<std::string> mime;
  std::optional<std::string> nom;
  uint64_t taille = 0;
};
struct MediaMorceau {
  std::string request_id;
  uint64_t index = 0;
  std::string base64;
};
struct MediaFin {
  std::string request_id;
};
struct MediaEchec {
  std::string request_id;
  std::optional<std::string> erreur;
  std::optional<std::string> detail;
};
struct FinDeconnexion {
  bool ok = false;
  std::optional<std::string> detail;
};
}  // namespace web

// The variant index is the dispatch order.
using EvenementWeb =
    std::variant<web::Etat, web::Deconnexion, web::Battement, web::Info, web::Accuse, web::Echec,
                 web::Entrant, web::StatutMessage, web::Sync, web::MediaDebut, web::MediaMorceau,
                 web::MediaFin, web::MediaEchec, web::FinDeconnexion>;

// The fourteen tags, in variant order.
extern const char* const TYPES_EVENEMENT_WEB[14];

// Reads the value found under `payload`. No side effect, no lock. The error
// text only goes into a diagnostic line.
Resultat<EvenementWeb> evenement_web_lire(const nlohmann::json& valeur);

}  // namespace kaldo
