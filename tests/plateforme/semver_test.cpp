/*
 * Checks that semver_analyser accepts well-formed versions and gives them back unchanged through
 * texte(), refuses malformed ones, and that semver_comparer orders the results.
 */
#include <gtest/gtest.h>

#include <iterator>

#include "plateforme/semver.h"

using namespace kaldo;

TEST(VersionSemantique, TexteRefusEtOrdre) {
  for (const char* bon : {"0.5.0", "1.2.3-rc.1+abc.5", "10.20.30", "1.0.0-0.3.7", "1.0.0+20130313"}) {
    auto v = semver_analyser(bon);
    ASSERT_TRUE(v.ok()) << bon << " : " << v.erreur();
    EXPECT_EQ(v->texte(), bon);
  }
  for (const char* mauvais : {"", "0.5", "v0.5.0", "0.5.0.1", "01.5.0", "0.5.x", " 0.5.0",
                              "0.5.0-", "0.5.0-01", "0.5.0+", "0.5.0-a..b", "0.5.0-é"})
    EXPECT_FALSE(semver_analyser(mauvais).ok()) << mauvais;
  // Precedence from lowest to highest.
  const char* ordre[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                         "1.1.0", "2.0.0", "10.0.0"};
  // Neighbours are compared both ways, so a comparison stuck on one sign fails; beta.2 before
  // beta.11 holds only if numeric parts compare as numbers.
  for (size_t i = 0; i + 1 < std::size(ordre); ++i) {
    auto a = *semver_analyser(ordre[i]);
    auto b = *semver_analyser(ordre[i + 1]);
    EXPECT_TRUE(semver_comparer(a, b) < 0) << ordre[i] << " < " << ordre[i + 1];
    EXPECT_TRUE(semver_comparer(b, a) > 0) << ordre[i + 1] << " > " << ordre[i];
  }
  // Build metadata takes no part in precedence: +a and +b compare equal.
  EXPECT_TRUE(semver_comparer(*semver_analyser("1.0.0+a"), *semver_analyser("1.0.0+b")) == 0);
}
