/*
 * Parses minisign keys and signatures into fixed-size structures, then checks a message against
 * them with libsodium. Both parsers split the text into lines, decode the Base64 and test the
 * exact decoded length before copying fields at fixed offsets. The verifier takes their results
 * and returns the trusted comment only after both the message signature and the global signature
 * hold, so a parsed comment proves nothing before that.
 */
#include "plateforme/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "plateforme/base64.h"
#include "plateforme/diagnostic.h"

namespace kaldo {

namespace {

void sodium_pret() {
  // sodium_init answers 1 when the library is already set up, so only a negative value is a
  // failure. The static makes the call run once, even when several threads arrive together.
  static const bool pret = sodium_init() >= 0;
  if (!pret) invariant_rompu("libsodium : initialisation impossible");
}

// The lines of a text file, without their "\n" (or "\r\n"); a final line
// break does not make an empty last line.
std::vector<std::string_view> lignes_de(std::string_view texte) {
  std::vector<std::string_view> lignes;
  while (!texte.empty()) {
    auto fin = texte.find('\n');
    std::string_view l = texte.substr(0, fin);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lignes.push_back(l);
    // Without a newline this was the last line; going on, npos + 1 would wrap to 0 and the loop
    // would never advance.
    if (fin == std::string_view::npos) break;
    texte.remove_prefix(fin + 1);
  }
  return lignes;
}

bool commence_par(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

constexpr std::string_view ENTETE_NON_FIABLE = "untrusted comment:";
constexpr std::string_view ENTETE_CONFIANCE = "trusted comment: ";

}  // namespace

std::string minisign_id_texte(const std::array<uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number, in upper-case
  // hex without leading zeros.
  static const char* chiffres = "0123456789ABCDEF";
  std::string t;
  // Walks from the last byte to the first, high digit first: the bytes 0x34, 0x12 and six zeros
  // give "0000000000001234", then "1234" once trimmed.
  for (size_t i = id.size(); i-- > 0;) {
    t += chiffres[id[i] >> 4];
    t += chiffres[id[i] & 15];
  }
  auto premier = t.find_first_not_of('0');
  return premier == std::string::npos ? "0" : t.substr(premier);
}

Resultat<CleMinisign> minisign_cle_lire(std::string_view base64_fichier) {
  auto fichier = base64_decoder(base64_fichier);
  if (!fichier.ok()) return erreur("clé publique illisible (" + fichier.erreur() + ")");
  std::string texte(fichier->begin(), fichier->end());
  auto lignes = lignes_de(texte);
  if (lignes.size() != 2 || !commence_par(lignes[0], ENTETE_NON_FIABLE)) {
    return erreur(std::string("clé publique illisible (deux lignes attendues)"));
  }
  auto octets = base64_decoder(lignes[1]);
  if (!octets.ok()) return erreur("clé publique illisible (" + octets.erreur() + ")");
  // 2 algorithm bytes, 8 of key id and 32 of key make 42; the copies below rely on that length.
  if (octets->size() != 42 || (*octets)[0] != 'E' || (*octets)[1] != 'd') {
    return erreur(std::string("clé publique illisible (clé Ed25519 attendue)"));
  }
  CleMinisign cle;
  std::copy_n(octets->begin() + 2, 8, cle.id.begin());
  std::copy_n(octets->begin() + 10, 32, cle.publique.begin());
  return cle;
}

Resultat<SignatureMinisign> minisign_signature_lire(std::string_view texte) {
  auto lignes = lignes_de(texte);
  if (lignes.size() != 4 || !commence_par(lignes[0], ENTETE_NON_FIABLE) ||
      !commence_par(lignes[2], ENTETE_CONFIANCE)) {
    return erreur(std::string("signature illisible (quatre lignes attendues)"));
  }
  auto corps = base64_decoder(lignes[1]);
  if (!corps.ok()) return erreur("signature illisible (" + corps.erreur() + ")");
  // 2 + 8 + 64 bytes, checked before any of them is indexed.
  if (corps->size() != 74) return erreur(std::string("signature illisible (longueur)"));
  SignatureMinisign s;
  if ((*corps)[0] != 'E') return erreur(std::string("signature illisible (algorithme inconnu)"));
  if ((*corps)[1] == 'D') {
    s.prehachee = true;
  } else if ((*corps)[1] != 'd') {
    return erreur(std::string("signature illisible (algorithme inconnu)"));
  }
  std::copy_n(corps->begin() + 2, 8, s.id_cle.begin());
  std::copy_n(corps->begin() + 10, 64, s.signature.begin());
  s.commentaire_confiance = std::string(lignes[2].substr(ENTETE_CONFIANCE.size()));
  auto globale = base64_decoder(lignes[3]);
  if (!globale.ok()) return erreur("signature illisible (" + globale.erreur() + ")");
  if (globale->size() != 64) return erreur(std::string("signature illisible (longueur)"));
  std::copy(globale->begin(), globale->end(), s.signature_globale.begin());
  return s;
}

Resultat<std::string> minisign_verifier(const CleMinisign& cle, const SignatureMinisign& s,
                                        std::string_view message) {
  sodium_pret();
  // The id is a label and proves nothing by itself; comparing it first gives a clearer error than
  // "signature invalide" when the wrong key is used.
  if (s.id_cle != cle.id) {
    return erreur("signature d'une autre clé (" + minisign_id_texte(s.id_cle) + " au lieu de " +
                  minisign_id_texte(cle.id) + ")");
  }
  const auto* m = reinterpret_cast<const unsigned char*>(message.data());
  int r;
  if (s.prehachee) {
    unsigned char empreinte[crypto_generichash_BYTES_MAX];
    // The null key gives the plain unkeyed hash. Its full 64-byte length matters, since BLAKE2b
    // mixes the output length into the result and a shorter one would not be a prefix of it.
    crypto_generichash(empreinte, sizeof empreinte, m, message.size(), nullptr, 0);
    r = crypto_sign_verify_detached(s.signature.data(), empreinte, sizeof empreinte, cle.publique.data());
  } else {
    r = crypto_sign_verify_detached(s.signature.data(), m, message.size(), cle.publique.data());
  }
  if (r != 0) return erreur(std::string("signature invalide"));
  // The global signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix, so the parser must keep that text exactly as it was.
  std::string global(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  global += s.commentaire_confiance;
  if (crypto_sign_verify_detached(s.signature_globale.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  cle.publique.data()) != 0) {
    return erreur(std::string("commentaire de confiance altéré"));
  }
  return s.commentaire_confiance;
}

}  // namespace kaldo
