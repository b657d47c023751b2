/*
 * Lower-cases text through GLib, repairing it first because g_utf8_strdown needs valid UTF-8, then
 * frees both buffers.
 */
#include "plateforme/minuscules.h"

#include <glib.h>

namespace kaldo {

std::string texte_minuscules(std::string_view texte) {
  gchar* valide = g_utf8_make_valid(texte.data(), static_cast<gssize>(texte.size()));
  gchar* bas = g_utf8_strdown(valide, -1);
  std::string r(bas);
  g_free(bas);
  g_free(valide);
  return r;
}

}  // namespace kaldo
