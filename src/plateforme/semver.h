#pragma once
// Semantic versions (semver 2.0.0): "MAJOR.MINOR.PATCH[-pre][+build]".
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

struct VersionSemantique {
  uint64_t majeure = 0;
  uint64_t mineure = 0;
  uint64_t correctif = 0;
  std::string pre_publication;  // without '-', empty when none
  std::string construction;     // without '+', empty when none

  // The text form: "0.5.0", "1.2.3-rc.1+abc".
  std::string texte() const;
};

// Strict reading: no leading zeros in numbers, no "v" prefix, no spaces.
Resultat<VersionSemantique> semver_analyser(std::string_view texte);

// Precedence: numbers, then a version with a pre-release part comes before the
// same version without one; identifiers compared one by one (numeric ones as
// numbers, and below alphanumeric ones). The build part is ignored.
std::strong_ordering semver_comparer(const VersionSemantique& a, const VersionSemantique& b);

}  // namespace kaldo
