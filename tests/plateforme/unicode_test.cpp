#include <gtest/gtest.h>

#include <clocale>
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
      {"", ""},
  };
  for (const auto& c : cas) EXPECT_EQ(texte_minuscules(c.entree), c.attendu) << c.entree;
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
