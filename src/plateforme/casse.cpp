/*
 * Applies GLib's Unicode tables to text and converts between UTF-8 and scalar values. Upper-casing
 * and decoding pass their input through `utf8_reparer` first, because the GLib calls behind them
 * expect well-formed UTF-8.
 */
#include "plateforme/casse.h"

#include <glib.h>

#include "plateforme/url.h"

namespace kaldo {

std::string texte_majuscules(std::string_view texte) {
  std::string propre = utf8_reparer(texte);
  gchar* haut = g_utf8_strup(propre.data(), static_cast<gssize>(propre.size()));
  // GLib hands over a new allocation, so the text is copied before it is freed.
  std::string r(haut);
  g_free(haut);
  return r;
}

bool lettre_ou_chiffre(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool utf8_valide(std::string_view octets) {
  return g_utf8_validate(octets.data(), static_cast<gssize>(octets.size()), nullptr);
}

std::u32string caracteres_decoder(std::string_view utf8) {
  std::string propre = utf8_reparer(utf8);
  std::u32string r;
  // `p` advances by the length its lead byte announces, which holds only on the repaired text.
  for (const gchar* p = propre.data(); p < propre.data() + propre.size(); p = g_utf8_next_char(p))
    r.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
  return r;
}

std::string caracteres_encoder(std::u32string_view caracteres) {
  std::string r;
  for (char32_t c : caracteres) {
    // Six bytes are the most GLib writes, without a terminator, so `n` alone bounds the append:
    // U+00E9 gives two.
    gchar tampon[6];
    gint n = g_unichar_to_utf8(static_cast<gunichar>(c), tampon);
    r.append(tampon, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace kaldo
