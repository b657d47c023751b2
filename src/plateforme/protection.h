#pragma once
// Protection of a secret (the desk's device token) for the current user on
// this computer: authenticated encryption (libsodium secretbox) under a random
// key kept in a 0600 file of the user's own data folder, made on first use.
// Only the same user with the same key file can open what was protected.
//
// The protected form is a text: "kaldo-protege:v1:" followed by the standard
// Base64 of the 24-byte nonce and the sealed bytes. A text without that
// prefix is not a protected secret (an older file holding the plain value).
//
// Any thread may call these functions.
#include <filesystem>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr std::string_view PREFIXE_PROTEGE = "kaldo-protege:v1:";

// The key file used for the secrets of `dossier` (the local data folder).
std::filesystem::path cle_protection_chemin(const std::filesystem::path& dossier);

// True when `texte` has the protected form's prefix (whether or not it opens).
bool texte_protege(std::string_view texte);

// Seals `secret` under the key of `dossier`, creating the key file (0600) when
// there is none yet. Error (French text): the key cannot be read or created.
Resultat<std::string> secret_proteger(const std::filesystem::path& dossier, std::string_view secret);

// Opens a text made by `secret_proteger` with the key of `dossier`; never
// creates a key. Error (French text): not in the protected form, no key,
// a damaged text or another key.
Resultat<std::string> secret_deproteger(const std::filesystem::path& dossier, std::string_view protege);

}  // namespace kaldo
