#pragma once
// Permission manifests: what could be granted, command by command, for the
// program itself, the shell's core set, its nine families and the three
// components. The access rules grant from them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kaldo {

struct PorteePermission {
  std::vector<nlohmann::json> permises;
  std::vector<nlohmann::json> refusees;
};

struct PermissionCommande {
  std::string identifiant;
  std::optional<std::string> description;
  std::vector<std::string> permises;  // operation names, as the manifest spells them
  std::vector<std::string> refusees;
  std::optional<PorteePermission> portee;
  std::optional<std::vector<std::string>> plateformes;
  std::optional<uint32_t> version;
};

struct JeuPermissions {
  std::string identifiant;
  std::string description;
  // Permission identifiers of the manifest, or "<manifest>:default" for the
  // default set of another manifest.
  std::vector<std::string> membres;
};

struct ManifestePermissions {
  std::optional<JeuPermissions> defaut;
  std::map<std::string, PermissionCommande> permissions;
  std::map<std::string, JeuPermissions> jeux;
  std::optional<nlohmann::json> schema_portee;
};

// Manifest keys.
inline constexpr const char* manifeste_application = "__kaldo__";  // sorts first
inline constexpr const char* manifeste_coeur = "core";

// "allow-" / "deny-" followed by the operation with '_' written as '-'.
std::string permission_autoriser(std::string_view operation);
std::string permission_refuser(std::string_view operation);

// The 14 manifests, by key in byte order.
std::map<std::string, ManifestePermissions> manifestes_construire();

// The command key of an operation named in a manifest: the bare name for the
// program's own manifest, "plugin:<family>|<operation>" otherwise.
std::string cle_commande(const std::string& manifeste, const std::string& operation);

}  // namespace kaldo
