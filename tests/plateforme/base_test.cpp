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

TEST(HorlogeFactice, AvanceLesDeuxHorloges) {
  HorlogeFactice h(1'000, 5'000);
  h.avancer_s(2.5);
  EXPECT_EQ(h.monotone_ms(), 7'500u);
  EXPECT_EQ(h.secondes_unix(), 1'002u);
}
