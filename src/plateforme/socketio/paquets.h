#pragma once
// Wire format of engine.io 4 and socket.io 5 packets. Pure functions: nothing
// here touches the network, so hostile input can be fed to them directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/enregistrement.h"
#include "plateforme/resultat.h"

namespace kaldo::sio {

// engine.io packet types (first character of a text packet).
enum class TypeMoteur : char {
  Ouverture = '0',
  Fermeture = '1',
  Ping = '2',
  Pong = '3',
  Message = '4',
  Amelioration = '5',
  Rien = '6',
};

// socket.io packet types (first character of an engine.io message).
enum class TypePaquet : int {
  Connexion = 0,
  Deconnexion = 1,
  Evenement = 2,
  Accuse = 3,
  ErreurConnexion = 4,
  EvenementBinaire = 5,
  AccuseBinaire = 6,
};

// Contents of the engine.io open packet.
struct Ouverture {
  std::string sid;
  uint32_t intervalle_ping_ms = 25'000;
  uint32_t delai_ping_ms = 20'000;
  uint64_t charge_max = 1'000'000;
};

struct Paquet {
  TypePaquet type = TypePaquet::Evenement;
  std::string espace = "/";
  std::optional<uint64_t> id;
  uint32_t pieces = 0;          // binary attachments that follow
  nlohmann::json donnees;       // null when the packet has none
};

// JSON nested deeper than this is refused before parsing (the limit of
// every outside input, see plateforme/enregistrement.h).
inline constexpr int kProfondeurMax = kProfondeurJsonMax;

// The open packet's JSON text (after the '0'). Error: not an object, no sid,
// numbers missing or out of range.
Resultat<Ouverture> ouverture_lire(std::string_view json);

// One socket.io packet (the data of an engine.io message). Error: anything
// that is not a well-formed packet of a known type, or data of a kind its
// type does not carry (CONNECT: an object; DISCONNECT: none; EVENT: an array
// starting with a string; ACK: an array; CONNECT_ERROR: a string or an
// object). Every packet read, but a binary one, reads the same once written
// again by `paquet_ecrire`.
Resultat<Paquet> paquet_lire(std::string_view texte);

// The text of a socket.io packet ("42[...]", "4012[...]", "40{...}").
std::string paquet_ecrire(TypePaquet type, std::optional<uint64_t> id, const nlohmann::json* donnees,
                          std::string_view espace = "/");

// A long-polling body split into engine.io packets. A binary packet ("b" and
// base64) is given as its decoded bytes with `binaire` set; an undecodable one
// is dropped.
struct PaquetMoteur {
  std::string donnees;
  bool binaire = false;
};
std::vector<PaquetMoteur> charge_polling_lire(std::string_view corps);

// JSON parsed strictly (json_analyser): none for a syntax error, a key given
// twice, a NUL byte or text after the value, or nesting beyond kProfondeurMax.
std::optional<nlohmann::json> json_lire(std::string_view texte);

// Compact JSON that never throws (invalid UTF-8 replaced).
std::string json_ecrire(const nlohmann::json& valeur);

}  // namespace kaldo::sio
