#include "plateforme/unicode.h"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kaldo {

namespace {

// The valid UTF-8 form of `texte` (U+FFFD for bad bytes), up to its first NUL.
std::string valide(std::string_view texte) {
  gchar* v = g_utf8_make_valid(texte.data(), static_cast<gssize>(texte.size()));
  std::string r(v);
  g_free(v);
  return r;
}

enum class Casse { minuscules, majuscules };

// Full case mapping of ICU's root locale: the same under every process
// locale (GLib's follows LC_CTYPE, where a Turkish locale maps "I" to "ı").
std::string casse_changer(std::string_view texte, Casse casse) {
  std::string v = valide(texte);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
  if (casse == Casse::minuscules) u.toLower(icu::Locale::getRoot());
  else u.toUpper(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

}  // namespace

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

std::string texte_minuscules(std::string_view texte) { return casse_changer(texte, Casse::minuscules); }

std::string texte_majuscules(std::string_view texte) { return casse_changer(texte, Casse::majuscules); }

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

std::u32string caracteres_decoder(std::string_view utf8) {
  std::string v = valide(utf8);
  std::u32string r;
  for (const gchar* p = v.data(); *p; p = g_utf8_next_char(p))
    r.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
  return r;
}

std::string caracteres_encoder(std::u32string_view caracteres) {
  std::string r;
  for (char32_t c : caracteres) {
    gchar tampon[6];
    gint n = g_unichar_to_utf8(static_cast<gunichar>(c), tampon);
    r.append(tampon, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace kaldo
