#include "plateforme/unicode.h"

#include <glib.h>

namespace kaldo {

bool texte_utf8_valide(std::string_view texte) {
  return g_utf8_validate_len(texte.data(), texte.size(), nullptr);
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
