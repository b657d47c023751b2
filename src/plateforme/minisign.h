#pragma once
// Minisign signatures (the format of the `minisign` tool), verified with
// libsodium. Any thread.
//
//   auto cle = minisign_cle_lire(texte_base64_du_fichier_pub);
//   auto sig = minisign_signature_lire(texte_du_fichier_minisig);
//   auto ok  = minisign_verifier(*cle, *sig, octets);  // ok: the trusted comment
//
// Both signature forms are accepted: "ED" (the file's BLAKE2b-512 hash is
// signed, what minisign writes by default) and the legacy "Ed" (the file
// itself). The global signature over the signature and the trusted comment is
// always checked, so a changed trusted comment fails too.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

struct CleMinisign {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> publique{};
};

struct SignatureMinisign {
  bool prehachee = false;  // "ED"
  std::array<uint8_t, 8> id_cle{};
  std::array<uint8_t, 64> signature{};
  std::string commentaire_confiance;  // after "trusted comment: "
  std::array<uint8_t, 64> signature_globale{};
};

// The key id as minisign shows it: upper-case hex, no leading zeros.
std::string minisign_id_texte(const std::array<uint8_t, 8>& id);

// A public key from the Base64 text of the whole .pub file (its two lines).
// Errors: "clé publique illisible (…)".
Resultat<CleMinisign> minisign_cle_lire(std::string_view base64_fichier);

// A signature from the text of a .minisig file (four lines).
// Errors: "signature illisible (…)".
Resultat<SignatureMinisign> minisign_signature_lire(std::string_view texte);

// Checks `message` against `signature` and `cle`; answers the trusted
// comment. Errors: "signature d'une autre clé (…)", "signature invalide",
// "commentaire de confiance altéré".
Resultat<std::string> minisign_verifier(const CleMinisign& cle, const SignatureMinisign& signature,
                                        std::string_view message);

}  // namespace kaldo
