#pragma once
// Protection of a secret (the desk's device token) for the current user on
// this computer: authenticated encryption (libsodium secretbox) under a key
// derived from a random key kept in a 0600 file of the user's own data folder
// (made on first use) and from the computer's identity (its machine id). Only
// the same user, with the same key file, on the same computer can open what
// was protected: a copy of the data folder on another computer opens nothing.
//
// The protected form is a text: a version prefix followed by the standard
// Base64 of the 24-byte nonce and the sealed bytes.
//   "kaldo-protege:v2:": the key file and the computer's identity;
//   "kaldo-protege:v1:": the key file alone (written by older versions, and
//     on a computer that has no identity to bind to).
// The two kinds never open one another. A text without either prefix is not a
// protected secret (an older file holding the plain value).
//
// Any thread may call these functions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr std::string_view PREFIXE_PROTEGE = "kaldo-protege:v2:";
inline constexpr std::string_view PREFIXE_PROTEGE_V1 = "kaldo-protege:v1:";

// The key file used for the secrets of `dossier` (the local data folder).
std::filesystem::path cle_protection_chemin(const std::filesystem::path& dossier);

// True when `texte` has one of the protected form's prefixes (whether or not
// it opens).
bool texte_protege(std::string_view texte);

// Seals `secret` under the key of `dossier`, creating the key file (0600) when
// there is none yet, bound to `machine` (the computer's identity, id_machine());
// without one, in the form of the key file alone. Error (French text): the key
// cannot be read or created.
Resultat<std::string> secret_proteger(const std::filesystem::path& dossier, std::string_view secret,
                                      const std::optional<std::string>& machine);
// The same, bound to this computer.
Resultat<std::string> secret_proteger(const std::filesystem::path& dossier, std::string_view secret);

// Opens a text made by `secret_proteger` with the key of `dossier` and, for
// the bound form, `machine`; never creates a key. Error (French text): not in
// the protected form, no key, no identity for a bound text, a damaged text, or
// another key or computer.
Resultat<std::string> secret_deproteger(const std::filesystem::path& dossier, std::string_view protege,
                                        const std::optional<std::string>& machine);
// The same, on this computer.
Resultat<std::string> secret_deproteger(const std::filesystem::path& dossier, std::string_view protege);

// True when `protege` is a text of the key file alone and `machine` is
// known: sealing it again binds it to the computer.
bool protection_a_renouveler(std::string_view protege, const std::optional<std::string>& machine);

}  // namespace kaldo
