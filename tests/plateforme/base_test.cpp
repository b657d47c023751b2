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

TEST(Diagnostic, CitationCoupeeSurUnCaractereEtMarquee) {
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
  };
  for (const auto& c : cas) EXPECT_EQ(citation(c.texte, c.max), c.attendu) << c.texte;
  // The usual bound: a 10 MB text becomes a line of a few hundred bytes.
  std::string grand(10'000'000, '7');
  std::string cite = citation(grand);
  EXPECT_EQ(cite, std::string(CITATION_OCTETS_MAX, '7') + "… [coupé, 10000000 octets]");
}

TEST(HorlogeFactice, AvanceLesDeuxHorloges) {
  HorlogeFactice h(1'000, 5'000);
  h.avancer_s(2.5);
  EXPECT_EQ(h.monotone_ms(), 7'500u);
  EXPECT_EQ(h.secondes_unix(), 1'002u);
}
