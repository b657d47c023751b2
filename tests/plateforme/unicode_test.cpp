#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "plateforme/unicode.h"

using namespace kaldo;

TEST(Unicode, MinusculesCompletes) {
  struct {
    std::string entree, attendu;
  } cas[] = {
      {"Orla.KALDO.test", "orla.kaldo.test"},
      {"ÉPICERIE-ÇA", "épicerie-ça"},
      {"ΑΘΗΝΑ", "αθηνα"},
      {"МАГАЗИН", "магазин"},
      {"İ", "i\xCC\x87"},  // one capital, two code points in lower case
      {"\xFF" "A", "\xEF\xBF\xBD" "a"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},  // one U+FFFD per byte
      {"", ""},
      // A NUL is a character like the others: the text goes on after it.
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cas) EXPECT_EQ(texte_minuscules(c.entree), c.attendu) << c.entree;
  EXPECT_EQ(texte_majuscules(std::string("a\0\xFF", 3)), std::string("A\0\xEF\xBF\xBD", 5));
  EXPECT_EQ(caracteres_decoder(std::string("a\0b", 3)), std::u32string(U"a\0b", 3));
  // An empty view may carry no data at all.
  EXPECT_EQ(texte_minuscules(std::string_view()), "");
  EXPECT_EQ(texte_majuscules(std::string_view()), "");
  EXPECT_EQ(caracteres_decoder(std::string_view()), U"");
}

TEST(Unicode, CaractereLuEtSaLongueur) {
  struct Cas {
    std::string texte;
    std::optional<char32_t> caractere;
    size_t octets;
  } cas[] = {
      {"a", U'a', 1},
      {std::string(1, '\0'), U'\0', 1},
      {"é", U'é', 2},
      {"€", U'€', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      // The length comes from every byte of the sequence, not the first alone.
      {"\xC3\x0A", std::nullopt, 1},
      {"\xE2\x1B\x9B", std::nullopt, 1},
      {"\xE2\x82", std::nullopt, 1},
      {"\x80", std::nullopt, 1},
      {"\xC1\xBF", std::nullopt, 1},          // overlong
      {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
  };
  for (const auto& c : cas) {
    CaractereLu lu = caractere_lire(c.texte, 0);
    EXPECT_EQ(lu.caractere, c.caractere) << c.texte;
    EXPECT_EQ(lu.octets, c.octets) << c.texte;
  }
}

TEST(Unicode, Utf8Valide) {
  EXPECT_TRUE(texte_utf8_valide("épicerie ✓ \xF0\x9F\x98\x80"));
  EXPECT_TRUE(texte_utf8_valide(std::string("a\0b", 3)));
  EXPECT_FALSE(texte_utf8_valide("\xC3"));            // cut sequence
  EXPECT_FALSE(texte_utf8_valide("\xC0\xAF"));        // overlong
  EXPECT_FALSE(texte_utf8_valide("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(texte_utf8_valide("\xF4\x90\x80\x80"));  // above U+10FFFF
}

// GTK sets the process locale from the environment: under a Turkish one, the
// locale's own mapping would turn "I" into "ı" and "i" into "İ". Case mapping
// must give the same text under every locale.
TEST(Unicode, CasseIndependanteDeLaLangueDuProcessus) {
  struct Cas {
    std::string entree, minuscules, majuscules;
  } cas[] = {
      {"I", "i", "I"},
      {"i", "i", "I"},
      {"ı", "ı", "I"},
      {"İ", "i\xCC\x87", "İ"},
      {"PASSERELLE.KALDO.TEST", "passerelle.kaldo.test", "PASSERELLE.KALDO.TEST"},
      {"Straße", "straße", "STRASSE"},
      {"ΟΔΟΣ", "οδο\xCF\x82", "ΟΔΟΣ"},  // final sigma, as the root locale maps it
      {"abcd2345", "abcd2345", "ABCD2345"},
  };
  const std::string avant = std::setlocale(LC_ALL, nullptr);
  const char* turc = std::setlocale(LC_ALL, "tr_TR.UTF-8");
  ASSERT_NE(turc, nullptr) << "locale tr_TR.UTF-8 absente : outils/installer-dependances.sh la génère";
  for (const char* langue : {"tr_TR.UTF-8", "C.UTF-8"}) {
    ASSERT_NE(std::setlocale(LC_ALL, langue), nullptr) << langue;
    for (const auto& c : cas) {
      EXPECT_EQ(texte_minuscules(c.entree), c.minuscules) << langue << " : " << c.entree;
      EXPECT_EQ(texte_majuscules(c.entree), c.majuscules) << langue << " : " << c.entree;
    }
  }
  std::setlocale(LC_ALL, avant.c_str());
}
