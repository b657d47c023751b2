#pragma once
// The desk identity (bureau.json) and the shop it was paired for: reading,
// writing with the device token protected, comparing the stored shop with the
// configured one, and the reconciliation run when a shop is saved and when the
// engine starts.
//
// Any thread may call these functions; they take no lock of their own (the
// file is replaced atomically, a reader sees the old or the new identity).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plateforme/resultat.h"

namespace kaldo {

// In memory the token is always the plain device token.
struct Identite {
  std::string u;          // "https://" + gateway host, no trailing "/"
  std::string token;      // device token (protected on disk)
  std::string device_id;
  std::string name;
  std::optional<std::string> shop_name;  // written as null when absent
  std::optional<std::string> magasin;    // normalised shop; left out when absent
  bool operator==(const Identite&) const = default;
};

// Reads bureau.json in `dossier`. None, silently: missing or unreadable file,
// an empty token. None with "Bureau : bureau.json illisible ({raison})": the
// content does not parse or breaks the record's rules. None with
// "Bureau : jeton de bureau.json non déchiffré ({raison}), identité indisponible":
// a protected token that does not open here (the file is left as it is; a text
// that is not in the protected form is taken as a plain token). None with
// "Bureau : adresse de bureau.json non autorisée, identité indisponible": a `u`
// other than the one pairing writes for the configured gateway host
// (adresse_passerelle). A token sealed under the key file alone (older
// form) is written again at once bound to this computer; a failure writes
// "Bureau : jeton de bureau.json non protégé pour ce poste ({erreur})" and the
// identity is read all the same.
// Readings repeat (the status poll reads the file every second or two): the
// last three lines are written once for a content of the file in a folder,
// again only after a reading without that fault or of another content, and the
// rewrite is tried once for a content; the "illisible" line is written at
// every reading.
std::optional<Identite> identite_lire(const std::filesystem::path& dossier);

// The bytes of bureau.json for `identite` whose token is already protected
// (two-space indent, keys in field order, magasin left out when absent).
std::string identite_serialiser(const Identite& identite_protegee);

// Protects the token and writes bureau.json through the
// atomic writer. Error (French text): the token cannot be protected (nothing
// is written, never the token in the clear) or the write failed. No line.
Resultat<void> identite_ecrire(const std::filesystem::path& dossier, const Identite& identite);

// Trims white space at both ends, removes every trailing ".", then lower-cases
// (full Unicode case mapping).
std::string magasin_normaliser(std::string_view texte);

namespace comparaison {
struct Rien {
  bool operator==(const Rien&) const = default;
};
struct Change {
  bool operator==(const Change&) const = default;
};
struct Memoriser {
  std::string magasin;  // the normalised configured shop
  bool operator==(const Memoriser&) const = default;
};
}  // namespace comparaison
using ComparaisonMagasin = std::variant<comparaison::Rien, comparaison::Change, comparaison::Memoriser>;

ComparaisonMagasin magasin_comparer(const std::optional<std::string>& stocke,
                                    const std::optional<std::string>& configure);

enum class Conciliation { rien, memorise, change };

// Reconciles the identity of `dossier` with the configured shop. Changed:
// the identity and the six files were deleted, by `effacer` when given (the
// callers stop the desk link and delete the files there in one step,
// bureau_arreter_effacer, so that nothing of the link lands afterwards), else
// by bureau_fichiers_effacer. Stored: magasin written (a failure writes
// "Bureau : magasin non mémorisé dans bureau.json ({erreur})").
Conciliation bureau_concilier(const std::filesystem::path& dossier,
                              const std::optional<std::string>& configure,
                              const std::function<void()>& effacer = {});

}  // namespace kaldo
