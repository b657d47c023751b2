#include <gtest/gtest.h>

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
