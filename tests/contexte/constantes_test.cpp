/*
 * Checks the build constants and the window icon built into the program. The version text, the
 * update key and the addresses are parsed back with the program's own semver and URL code or with
 * libsodium, then compared piece by piece with the constants they were made from. The icon is
 * checked by its pixels, since no reference picture is kept here.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "contexte/constantes.h"
#include "contexte/icone.h"
#include "plateforme/semver.h"
#include "plateforme/url.h"

using namespace kaldo;

namespace {
// The text's own length is room enough, since base64 turns four characters into at most three
// bytes. With no ignored characters and no end pointer, libsodium fails on a stray character, a
// newline included, and an empty vector then tells the caller.
std::vector<unsigned char> base64_lire(std::string_view texte) {
  std::vector<unsigned char> octets(texte.size());
  size_t longueur = 0;
  if (sodium_base642bin(octets.data(), octets.size(), texte.data(), texte.size(), nullptr,
                        &longueur, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  octets.resize(longueur);
  return octets;
}
}  // namespace

TEST(Constantes, VersionLueCommeVersionSemantique) {
  auto v = semver_analyser(version_texte);
  ASSERT_TRUE(v.ok()) << v.erreur();
  EXPECT_EQ(v->majeure, 0u);
  EXPECT_EQ(v->mineure, 5u);
  EXPECT_EQ(v->correctif, 0u);
  EXPECT_TRUE(v->pre_publication.empty());
  EXPECT_TRUE(v->construction.empty());
  EXPECT_EQ(v->texte(), "0.5.0");
}

TEST(Constantes, CleDeMiseAJourAuFormatMinisign) {
  // The decoded file has 113 bytes: a 39-character prefix, 16 hex digits and a newline, then 56
  // base64 characters and a newline. In groups of three bytes that makes 38 groups, or 152
  // characters.
  ASSERT_EQ(cle_publique_maj.size(), 152u);
  auto fichier = base64_lire(cle_publique_maj);
  ASSERT_FALSE(fichier.empty());
  std::string texte(fichier.begin(), fichier.end());
  auto fin_ligne = texte.find('\n');
  ASSERT_NE(fin_ligne, std::string::npos);
  std::string commentaire = texte.substr(0, fin_ligne);
  const std::string prefixe = "untrusted comment: minisign public key ";
  ASSERT_TRUE(commentaire.starts_with(prefixe)) << commentaire;
  std::string id_hexa = commentaire.substr(prefixe.size());
  ASSERT_EQ(id_hexa.size(), 16u);

  std::string ligne_cle = texte.substr(fin_ligne + 1);
  ASSERT_TRUE(ligne_cle.ends_with("\n"));
  // base64_lire refuses a newline, so it has to go before decoding.
  ligne_cle.pop_back();
  auto cle = base64_lire(ligne_cle);
  ASSERT_EQ(cle.size(), 42u);  // "Ed", key id, Ed25519 public key
  EXPECT_EQ(cle[0], 'E');
  EXPECT_EQ(cle[1], 'd');
  // The comment shows the key id as hex, most significant byte first; the key
  // line stores it little-endian.
  std::string id_lu;
  // Bytes 2 to 9 are the key id; walking them backwards gives eight pairs of digits, the 16
  // characters of id_hexa.
  for (int i = 9; i >= 2; --i) {
    char t[3];
    std::snprintf(t, sizeof t, "%02X", cle[i]);
    id_lu += t;
  }
  EXPECT_EQ(id_lu, id_hexa);
}

TEST(Constantes, AdressesConstruitesDepuisLesDomaines) {
  auto flux = url_analyser(adresse_flux_maj());
  ASSERT_TRUE(flux.ok());
  EXPECT_EQ(flux->schema, "https");
  EXPECT_EQ(flux->hote, domaine_web);
  EXPECT_FALSE(flux->port.has_value());
  EXPECT_EQ(flux->chemin, "/downloads/latest.json");
  EXPECT_FALSE(flux->requete.has_value());
  auto r = reglages_mise_a_jour();
  ASSERT_EQ(r.endpoints.size(), 1u);
  EXPECT_EQ(r.endpoints[0], flux->texte());
  EXPECT_EQ(r.pubkey, cle_publique_maj);

  auto wa = url_analyser(adresse_whatsapp());
  ASSERT_TRUE(wa.ok());
  EXPECT_EQ(wa->texte(), "https://" + std::string(hote_whatsapp) + "/");

  auto locale = url_analyser(adresse_locale(page_onglets));
  ASSERT_TRUE(locale.ok());
  EXPECT_EQ(locale->schema, schema_local);
  EXPECT_EQ(locale->hote, hote_local);
  EXPECT_EQ(locale->chemin, "/onglets.html");
  EXPECT_EQ(locale->origine(), origine_locale);
  EXPECT_EQ(identifiant_application, "fr.kaldo.desktop");
}

TEST(Constantes, IconeDisqueBleuAvecDisquePaleSurFondTransparent) {
  auto icone = icone_fenetre();
  ASSERT_EQ(icone.largeur, 16);
  ASSERT_EQ(icone.hauteur, 16);
  ASSERT_EQ(icone.rgba.size(), 1024u);
  // Referenced, not copied.
  EXPECT_EQ(icone.rgba.data(), icone_fenetre_rgba.data());
  // Four bytes a pixel, row by row: pixel(8, 2) starts at byte (2 * 16 + 8) * 4 = 160.
  auto pixel = [&](int x, int y) { return &icone.rgba[size_t(y * 16 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(pixel(x, y)[3], 0);
  const uint8_t* anneau = pixel(8, 2);  // between the two circles
  const uint8_t* centre = pixel(8, 8);
  EXPECT_EQ(anneau[3], 255);
  EXPECT_EQ(centre[3], 255);
  EXPECT_GT(anneau[2], anneau[0] + 100);  // blue
  EXPECT_GT(centre[2], centre[0]);        // still bluish
  for (int c = 0; c < 3; ++c) EXPECT_GT(centre[c], anneau[c]);  // paler
  // Symmetric, edges smoothed.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(pixel(x, y)[3], pixel(15 - x, y)[3]);
  int partiels = 0;
  // Alpha 0 and 255 both leave a remainder of 0, so only partly transparent pixels count.
  for (int i = 0; i < 256; ++i) partiels += icone.rgba[size_t(i) * 4 + 3] % 255 != 0;
  EXPECT_GT(partiels, 8);
}
