/*
 * Moves text between UTF-8 bytes and scalar values around one strict reader, which decodes the
 * character at a given byte. The validity check stops at the first place where that reader gives
 * no character; the decoder puts U+FFFD there and goes on. Case changes pass through the decoder
 * into an ICU string, so ICU receives scalar values only. The letter-or-digit test rests on GLib's
 * general categories.
 */
#include "plateforme/unicode.h"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kaldo {

namespace {

constexpr char32_t REMPLACEMENT = 0xFFFD;

enum class Casse { minuscules, majuscules };

// Full case mapping of ICU's root locale: the same under every process
// locale (GLib's follows LC_CTYPE, where a Turkish locale maps "I" to "ı").
std::string casse_changer(std::string_view texte, Casse casse) {
  icu::UnicodeString u;
  for (char32_t c : caracteres_decoder(texte)) u.append(static_cast<UChar32>(c));
  if (casse == Casse::minuscules) u.toLower(icu::Locale::getRoot());
  else u.toUpper(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

}  // namespace

CaractereLu caractere_lire(std::string_view texte, size_t i) {
  const auto octet = [&](size_t k) { return static_cast<unsigned char>(texte[k]); };
  const unsigned char c = octet(i);
  if (c < 0x80) return {c, 1};
  size_t longueur;
  unsigned char min2 = 0x80, max2 = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    longueur = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    longueur = 3;
    if (c == 0xE0) min2 = 0xA0;  // overlong
    if (c == 0xED) max2 = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    longueur = 4;
    if (c == 0xF0) min2 = 0x90;  // overlong
    if (c == 0xF4) max2 = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  // Checked before any later byte is read: a sequence cut by the end of the text must not index
  // past it.
  if (texte.size() - i < longueur) return {};
  if (octet(i + 1) < min2 || octet(i + 1) > max2) return {};
  // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For C3 A9, 0xC3 gives 3, then (3 << 6) | 0x29 = 0xE9, "é".
  char32_t v = c & (0x7F >> longueur);
  for (size_t k = 1; k < longueur; ++k) {
    if ((octet(i + k) & 0xC0) != 0x80) return {};
    v = (v << 6) | (octet(i + k) & 0x3F);
  }
  return {v, longueur};
}

bool texte_utf8_valide(std::string_view texte) {
  for (size_t i = 0; i < texte.size();) {
    CaractereLu c = caractere_lire(texte, i);
    // Tests that a character is present, not its value: a NUL is valid.
    if (!c.caractere) return false;
    i += c.octets;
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
  std::u32string r;
  r.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    CaractereLu c = caractere_lire(utf8, i);
    r.push_back(c.caractere.value_or(REMPLACEMENT));
    i += c.octets;
  }
  return r;
}

std::string caracteres_encoder(std::u32string_view caracteres) {
  std::string r;
  for (char32_t c : caracteres) {
    // g_unichar_to_utf8 writes at most 6 bytes and no terminating NUL, hence the append by length.
    gchar tampon[6];
    gint n = g_unichar_to_utf8(static_cast<gunichar>(c), tampon);
    r.append(tampon, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace kaldo
