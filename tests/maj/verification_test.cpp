// Package signatures: keys and signatures made with the real minisign tool,
// read and checked by the program, and the version bound to the package.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contexte/constantes.h"
#include "maj/signatures_essai.h"
#include "plateforme/mise_a_jour.h"
#include "plateforme/minisign.h"

namespace kaldo {
namespace {

using essai::Signeur;

// The literal is split after \x7f because E is a hex digit and would be read as part of the
// escape. The length 23 covers that byte, the 21 characters of text and the newline; the 3000 x
// bytes follow.
const std::string kPaquet = std::string("\x7f" "ELF programme de test\n", 23) + std::string(3000, 'x');
// Passed to minisign as the trusted comment and compared whole with what minisign_verifier
// returns, so the tabs between its fields count.
const std::string kCommentaire = "timestamp:1\tfile:kaldo-desktop-0.6.0\tversion:0.6.0";

// Line `n` (from 0) of a text replaced by `ligne`.
std::string ligne_remplacee(const std::string& texte, size_t n, const std::string& ligne) {
  std::string r;
  size_t debut = 0;
  for (size_t i = 0;; ++i) {
    auto fin = texte.find('\n', debut);
    std::string l = texte.substr(debut, fin == std::string::npos ? std::string::npos : fin - debut);
    r += (i == n ? ligne : l);
    // Leaving before the newline is added keeps a text without a final newline as it was.
    if (fin == std::string::npos) break;
    r += '\n';
    debut = fin + 1;
  }
  return r;
}

// Line n must exist: the search skips n newlines without checking that each was found.
std::string ligne_de(const std::string& texte, size_t n) {
  size_t debut = 0;
  for (size_t i = 0; i < n; ++i) debut = texte.find('\n', debut) + 1;
  return texte.substr(debut, texte.find('\n', debut) - debut);
}

// A key that cannot be read marks the test as failed and yields a zeroed key, since a fatal ASSERT
// cannot be used in a function that returns a value.
CleMinisign cle(const std::string& nom) {
  auto c = minisign_cle_lire(Signeur::instance().publique_base64(nom));
  if (!c.ok()) ADD_FAILURE() << c.erreur();
  return c.ok() ? *c : CleMinisign{};
}

TEST(Verification, SignaturesDuVraiOutil) {
  const auto& s = Signeur::instance();
  const std::string prehachee = s.signer(kPaquet, "a", kCommentaire);
  const std::string ancienne = s.signer(kPaquet, "a", kCommentaire, true);
  const std::string de_b = s.signer(kPaquet, "b", kCommentaire);
  const CleMinisign a = cle("a");
  const CleMinisign b = cle("b");
  // A's id with B's key bytes: the id matches, the key does not.
  CleMinisign fausse_a = b;
  fausse_a.id = a.id;

  std::string paquet_change = kPaquet;
  // Index 100 lies in the run of x, past the 23 header bytes; flipping the low bit gives y and
  // leaves the size unchanged.
  paquet_change[100] ^= 1;
  // Line 2 holds the algorithm, the key id and the signature.
  std::string corps = ligne_de(prehachee, 1);

  // Each damaged text is built to fail at one precise check. The three-line text is cut by
  // searching back from before the final newline. Sixty characters of the body are still valid
  // Base64, a multiple of 4, but decode to only 45 bytes, hence the length error. "R*" and "%%%%"
  // keep lengths divisible by 4, so the bad character is what gets reported.
  struct Cas {
    const char* nom;
    std::string signature;
    std::string paquet;
    CleMinisign cle;
    std::string attendu;  // empty: passes
  } cas[] = {
      {"ED, préhachée, bonne", prehachee, kPaquet, a, ""},
      {"Ed, ancienne, bonne", ancienne, kPaquet, a, ""},
      {"un octet du paquet changé (ED)", prehachee, paquet_change, a, "signature invalide"},
      {"un octet du paquet changé (Ed)", ancienne, paquet_change, a, "signature invalide"},
      {"commentaire de confiance changé", ligne_remplacee(prehachee, 2, "trusted comment: version:9.9.9"),
       kPaquet, a, "commentaire de confiance altéré"},
      {"une autre clé", de_b, kPaquet, a,
       "signature d'une autre clé (" + minisign_id_texte(b.id) + " au lieu de " + minisign_id_texte(a.id) + ")"},
      {"l'id de la clé mais pas la clé", prehachee, kPaquet, fausse_a, "signature invalide"},
      {"signature tronquée (trois lignes)", prehachee.substr(0, prehachee.rfind('\n', prehachee.size() - 2) + 1),
       kPaquet, a, "signature illisible (quatre lignes attendues)"},
      {"corps tronqué", ligne_remplacee(prehachee, 1, corps.substr(0, 60)), kPaquet, a,
       "signature illisible (longueur)"},
      {"corps non Base64", ligne_remplacee(prehachee, 1, "R*" + corps.substr(2)), kPaquet, a,
       "signature illisible (base64 invalide : caractère)"},
      {"signature globale non Base64", ligne_remplacee(prehachee, 3, "%%%%"), kPaquet, a,
       "signature illisible (base64 invalide : caractère)"},
      {"texte quelconque", "pas une signature\n", kPaquet, a, "signature illisible (quatre lignes attendues)"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto lue = minisign_signature_lire(c.signature);
    // A reading error and a verification error end up in the same result, so one expected text
    // serves both steps; the verifier runs only on a signature that was read.
    Resultat<std::string> r = lue.ok() ? minisign_verifier(c.cle, *lue, c.paquet) : Resultat<std::string>(erreur(lue.erreur()));
    if (c.attendu.empty()) {
      ASSERT_TRUE(r.ok()) << r.erreur();
      EXPECT_EQ(*r, kCommentaire);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erreur(), c.attendu);
    }
  }
}

// Every case is freshly signed with key a over the same package, so the signature itself holds and
// only the version decides. The match is exact: 0.6.0-rc.1 does not pass for 0.6.0, a space ends
// the version, and a number in the file name does not count.
TEST(Verification, LaVersionSigneeEstCelleDuFlux) {
  const auto& s = Signeur::instance();
  const CleMinisign a = cle("a");
  struct Cas {
    const char* commentaire;
    const char* version;
    std::string attendu;
  } cas[] = {
      {"timestamp:1\tfile:x\tversion:0.6.0", "0.6.0", ""},
      {"version:0.6.0 publiée", "0.6.0", ""},
      {"timestamp:1\tfile:x\tversion:0.4.0", "0.6.0", "version signée 0.4.0 au lieu de 0.6.0"},
      {"timestamp:1\tfile:x\tversion:0.6.0-rc.1", "0.6.0", "version signée 0.6.0-rc.1 au lieu de 0.6.0"},
      {"timestamp:1\tfile:kaldo-desktop-0.6.0", "0.6.0", "version absente de la signature"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.commentaire);
    auto r = paquet_verifier(a, s.signer(kPaquet, "a", c.commentaire), kPaquet, c.version);
    if (c.attendu.empty()) {
      EXPECT_TRUE(r.ok()) << r.erreur();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erreur(), c.attendu);
    }
  }
}

TEST(Verification, ClesPubliques) {
  // The project's key as the context holds it: 152 characters.
  ASSERT_EQ(cle_publique_projet.size(), 152u);
  auto projet = minisign_cle_lire(cle_publique_projet);
  ASSERT_TRUE(projet.ok()) << projet.erreur();
  EXPECT_EQ(minisign_id_texte(projet->id), "2437A71488F38F55");

  // The id that minisign prints in the .pub file's comment.
  const auto& s = Signeur::instance();
  auto a = minisign_cle_lire(s.publique_base64("a"));
  ASSERT_TRUE(a.ok()) << a.erreur();
  // The newline after the id makes the match cover its end, so a mere prefix of the printed id
  // would not pass.
  EXPECT_NE(essai::lire_fichier(s.cle_publique("a")).find("public key " + minisign_id_texte(a->id) + "\n"),
            std::string::npos);
  CleMinisign zeros{};
  // The first byte is the least significant: 0a 0b reads as 0x0B0A and prints as B0A, without
  // leading zeros, and an all-zero id prints as a single 0.
  zeros.id = {0x0a, 0x0b, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(minisign_id_texte(zeros.id), "B0A");
  EXPECT_EQ(minisign_id_texte({}), "0");

  // There are two Base64 layers: the first text fails in the outer one, the others decode to a
  // .pub text that is then refused. RWQ= holds just the two bytes "Ed", with no id or key after
  // them.
  struct Cas {
    std::string texte;
    std::string attendu;
  } cas[] = {
      {"pas du base64 !!", "clé publique illisible (base64 invalide : caractère)"},
      {s.base64("une seule ligne"), "clé publique illisible (deux lignes attendues)"},
      {s.base64("untrusted comment: x\nRWQ=\n"), "clé publique illisible (clé Ed25519 attendue)"},
  };
  for (const auto& c : cas) {
    auto r = minisign_cle_lire(c.texte);
    ASSERT_FALSE(r.ok()) << c.texte;
    EXPECT_EQ(r.erreur(), c.attendu);
  }
}

}  // namespace
}  // namespace kaldo
