/*
 * Parses version text strictly and orders the results by precedence. semver_analyser cuts off the
 * build part, then the pre-release part, and reads what remains as three numbers; the first error
 * ends the reading. semver_comparer relies on the checks made there, above all the refusal of
 * leading zeros, so a structure filled by hand must respect the same rules.
 */
#include "plateforme/semver.h"

#include <vector>

namespace kaldo {
namespace {

bool chiffre(char c) { return c >= '0' && c <= '9'; }
bool caractere_identifiant(char c) {
  return chiffre(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool numerique(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!chiffre(c)) return false;
  return true;
}

// Splits at dots and keeps empty pieces, so that callers can refuse them: "1..3" gives "1", "" and
// "3", and an empty text gives one empty piece. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> identifiants(std::string_view s) {
  std::vector<std::string_view> r;
  size_t debut = 0;
  for (;;) {
    auto p = s.find('.', debut);
    r.push_back(s.substr(debut, p == std::string_view::npos ? p : p - debut));
    if (p == std::string_view::npos) return r;
    debut = p + 1;
  }
}

Resultat<uint64_t> nombre(std::string_view s, const char* quoi) {
  if (!numerique(s)) return erreur(std::string("version : ") + quoi + " invalide");
  if (s.size() > 1 && s[0] == '0')
    return erreur(std::string("version : ") + quoi + " avec un zéro en tête");
  uint64_t v = 0;
  for (char c : s) {
    // Tested before multiplying, so that v * 10 + 9 always fits in 64 bits and an overlong number
    // is refused instead of wrapping.
    if (v > (UINT64_MAX - 9) / 10) return erreur(std::string("version : ") + quoi + " trop grand");
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

Resultat<void> partie_valide(std::string_view s, bool zeros_interdits) {
  for (auto id : identifiants(s)) {
    if (id.empty()) return erreur("version : identifiant vide");
    for (char c : id)
      if (!caractere_identifiant(c)) return erreur("version : caractère invalide");
    // Applies to the pre-release part only: "rc.01" is refused there but accepted as a build part.
    if (zeros_interdits && numerique(id) && id.size() > 1 && id[0] == '0')
      return erreur("version : identifiant numérique avec un zéro en tête");
  }
  return {};
}

}  // namespace

std::string VersionSemantique::texte() const {
  std::string r = std::to_string(majeure) + "." + std::to_string(mineure) + "." +
                  std::to_string(correctif);
  if (!pre_publication.empty()) r += "-" + pre_publication;
  if (!construction.empty()) r += "+" + construction;
  return r;
}

Resultat<VersionSemantique> semver_analyser(std::string_view s) {
  VersionSemantique v;
  // The build part goes first because it may contain '-': in "1.0.0+a-b", looking for '-' first
  // would find a pre-release part that is not there.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto b = s.substr(plus + 1);
    if (auto ok = partie_valide(b, false); !ok) return erreur(ok.erreur());
    v.construction = std::string(b);
    s = s.substr(0, plus);
  }
  // Only the first '-' separates; later ones belong to the identifiers, as in "1.0.0-a-b".
  if (auto moins = s.find('-'); moins != std::string_view::npos) {
    auto p = s.substr(moins + 1);
    if (auto ok = partie_valide(p, true); !ok) return erreur(ok.erreur());
    v.pre_publication = std::string(p);
    s = s.substr(0, moins);
  }
  auto nombres = identifiants(s);
  if (nombres.size() != 3) return erreur("version : trois nombres attendus");
  auto a = nombre(nombres[0], "numéro majeur");
  if (!a) return erreur(a.erreur());
  auto b = nombre(nombres[1], "numéro mineur");
  if (!b) return erreur(b.erreur());
  auto c = nombre(nombres[2], "correctif");
  if (!c) return erreur(c.erreur());
  v.majeure = *a;
  v.mineure = *b;
  v.correctif = *c;
  return v;
}

std::strong_ordering semver_comparer(const VersionSemantique& a, const VersionSemantique& b) {
  if (auto c = a.majeure <=> b.majeure; c != 0) return c;
  if (auto c = a.mineure <=> b.mineure; c != 0) return c;
  if (auto c = a.correctif <=> b.correctif; c != 0) return c;
  if (a.pre_publication.empty() || b.pre_publication.empty())
    return a.pre_publication.empty() <=> b.pre_publication.empty();
  auto ia = identifiants(a.pre_publication), ib = identifiants(b.pre_publication);
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    bool na = numerique(ia[i]), nb = numerique(ib[i]);
    if (na && nb) {
      // Without leading zeros, the longer number is the larger: "9" comes before "10", which a
      // plain text comparison would reverse. Equal lengths then compare digit by digit, so no size
      // of number can overflow.
      if (auto c = ia[i].size() <=> ib[i].size(); c != 0) return c;
      if (auto c = ia[i].compare(ib[i]) <=> 0; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = ia[i].compare(ib[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list is the higher: "alpha" comes before
  // "alpha.1".
  return ia.size() <=> ib.size();
}

}  // namespace kaldo
