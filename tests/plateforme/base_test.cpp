#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"
#include "plateforme/horloge.h"
#include "plateforme/resultat.h"

using namespace kaldo;

namespace {
Resultat<int> diviser(int a, int b) {
  if (b == 0) return erreur("division par zéro");
  return a / b;
}
}  // namespace

TEST(Resultat, ValeurOuErreur) {
  auto bon = diviser(6, 3);
  ASSERT_TRUE(bon.ok());
  EXPECT_EQ(*bon, 2);
  auto mauvais = diviser(1, 0);
  ASSERT_FALSE(mauvais.ok());
  EXPECT_EQ(mauvais.erreur(), "division par zéro");
}

TEST(Diagnostic, UneLigneParAppelEtObservable) {
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  diagnostic("WhatsApp : essai");
  diagnostic_observer({});
  diagnostic("non observée");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0], "WhatsApp : essai");
}

TEST(Diagnostic, CitationEchappeeCoupeeSurUnCaractereEtMarquee) {
  struct Cas {
    std::string texte;
    size_t max;
    std::string attendu;
  };
  const Cas cas[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd… [coupé, 5 octets]"},
      // "é" is two bytes: a cut between them keeps neither.
      {"abcé", 4, "abc… [coupé, 5 octets]"},
      {"ab€x", 4, "ab… [coupé, 6 octets]"},
      {"« Épicerie » ✓ \xF0\x9F\x98\x80", 300, "« Épicerie » ✓ \xF0\x9F\x98\x80"},
      // Control characters, C1 included, and the line separators.
      {"refus\nKALDO : ligne forgée\r\n", 300, "refus\\u000AKALDO : ligne forgée\\u000D\\u000A"},
      {std::string("a\0b\tc\x1B[31md\x7F", 12), 300, "a\\u0000b\\u0009c\\u001B[31md\\u007F"},
      {"\xC2\x85\xC2\x9B\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9", 300, "\\u0085\\u009B\xC2\xA0\\u2028\\u2029"},
      // Bytes that are not UTF-8, one escape each: a lone byte, a cut
      // sequence before a line break, an overlong form, a surrogate.
      {"\xFF" "a", 300, "\\xFFa"},
      {"a\xC3\nb", 300, "a\\xC3\\u000Ab"},
      {"\xE2\x1B\x9B", 300, "\\xE2\\u001B\\x9B"},
      {"\xC0\xAF\xED\xA0\x80", 300, "\\xC0\\xAF\\xED\\xA0\\x80"},
      // An escape is never cut: what does not fit waits for the marker.
      {"ab\ncd", 7, "ab… [coupé, 5 octets]"},
      {"ab\ncd", 8, "ab\\u000A… [coupé, 5 octets]"},
      {"a\xFF", 4, "a… [coupé, 2 octets]"},
  };
  for (const auto& c : cas) EXPECT_EQ(citation(c.texte, c.max), c.attendu) << c.texte;
  // The usual bound: a 10 MB text becomes a line of a few hundred bytes.
  std::string grand(10'000'000, '7');
  EXPECT_EQ(citation(grand), std::string(CITATION_OCTETS_MAX, '7') + "… [coupé, 10000000 octets]");
  // A long text full of line breaks: one line of at most the bound, the marker aside.
  std::string hostile;
  for (int i = 0; i < 10'000; ++i) hostile += "\nKALDO : ligne forgée ";
  auto cite = citation(hostile);
  EXPECT_EQ(cite.find('\n'), std::string::npos);
  EXPECT_LE(cite.size(), CITATION_OCTETS_MAX + std::string("… [coupé, 300000 octets]").size());
  EXPECT_TRUE(cite.starts_with("\\u000AKALDO : ligne forgée \\u000AKALDO"));
  // The cut alone, for JSON text: control characters and stray bytes stay.
  EXPECT_EQ(citation_coupee("a\nb\xFF", 300), "a\nb\xFF");
  EXPECT_EQ(citation_coupee("ab€x", 4), "ab… [coupé, 6 octets]");
}

// Whatever a caller puts in a line, one line is written: the words of a
// plain line stay as they are, the rest is escaped and bounded.
TEST(Diagnostic, UneLigneQuoiQuOnLuiDonne) {
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  diagnostic("Bureau : connexion perdue (« ping » dépassé…)");
  diagnostic("Bureau : x\nKALDO : forgée\xFF");
  diagnostic("WhatsApp : " + std::string(100'000, 'z'));
  diagnostic_observer({});
  ASSERT_EQ(lignes.size(), 3u);
  EXPECT_EQ(lignes[0], "Bureau : connexion perdue (« ping » dépassé…)");
  EXPECT_EQ(lignes[1], "Bureau : x\\u000AKALDO : forgée\\xFF");
  EXPECT_EQ(lignes[2], "WhatsApp : " + std::string(LIGNE_OCTETS_MAX - 11, 'z') + "… [coupé, 100011 octets]");
}

TEST(HorlogeFactice, AvanceLesDeuxHorloges) {
  HorlogeFactice h(1'000, 5'000);
  h.avancer_s(2.5);
  EXPECT_EQ(h.monotone_ms(), 7'500u);
  EXPECT_EQ(h.secondes_unix(), 1'002u);
}
