#include "plateforme/unicode.h"

#include <glib.h>

namespace kaldo {

bool texte_utf8_valide(std::string_view texte) {
  const auto* p = reinterpret_cast<const unsigned char*>(texte.data());
  const size_t n = texte.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t longueur;
    unsigned char min2 = 0x80, max2 = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      longueur = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      longueur = 3;
      if (c == 0xE0) min2 = 0xA0;       // overlong
      if (c == 0xED) max2 = 0x9F;       // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      longueur = 4;
      if (c == 0xF0) min2 = 0x90;       // overlong
      if (c == 0xF4) max2 = 0x8F;       // above U+10FFFF
    } else {
      return false;
    }
    if (i + longueur > n) return false;
    if (p[i + 1] < min2 || p[i + 1] > max2) return false;
    for (size_t k = 2; k < longueur; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += longueur;
  }
  return true;
}

std::string texte_minuscules(std::string_view texte) {
  gchar* valide = g_utf8_make_valid(texte.data(), static_cast<gssize>(texte.size()));
  gsize longueur = 0;
  for (const gchar* p = valide; *p; ++p) ++longueur;
  gchar* bas = g_utf8_strdown(valide, static_cast<gssize>(longueur));
  std::string r(bas);
  g_free(bas);
  g_free(valide);
  return r;
}

}  // namespace kaldo
