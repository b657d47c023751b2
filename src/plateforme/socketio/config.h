#pragma once
// What a client is built with (ConstructeurSocketIo), read by every layer of
// it once `connecter` has made its copy: never changed after that.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "plateforme/horloge.h"
#include "plateforme/socketio/client_socketio.h"

namespace kaldo {

struct ConstructeurSocketIo::Config {
  std::string adresse;
  std::string hote;  // without brackets
  std::string port = "443";
  std::string hote_entete;  // Host header: host[:port]
  std::string espace = "/";
  nlohmann::json auth;
  std::map<std::string, RappelSocketIo, std::less<>> evenements;
  RappelSocketIo connexion, fermeture, erreur;
  std::string ancre;
  std::string chemin = "/socket.io/";
  uint32_t delai_ouverture_ms = 10'000;
  uint64_t taille_max_entree = 16u << 20;
  bool websocket = true;
  uint64_t file_paquets_max = FILE_ENVOI_PAQUETS_MAX;
  uint64_t file_octets_max = FILE_ENVOI_OCTETS_MAX;
  uint64_t accuses_max = ACCUSES_EN_ATTENTE_MAX;
  uint32_t delai_accuse_max_ms = UINT32_MAX;
  std::shared_ptr<const Horloge> horloge = horloge_systeme();
};

}  // namespace kaldo
