/*
 * Works on UTF-8 held as plain bytes. Counting and cutting look only at whether a byte continues a
 * sequence, while trimming decodes whole characters, because Unicode spaces can take several
 * bytes.
 */
#include "whatsapp/texte_unicode.h"

#include <cstdint>

#include "plateforme/unicode.h"

namespace kaldo {
namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 masked with 0xC0 gives 0x80, while the lead byte
// 0xC3 gives 0xC0.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool espace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The scalar value starting at `i` and its length; a byte that starts no
// well-formed sequence decodes as a non-space value of one byte.
char32_t decoder(std::string_view t, size_t i, size_t& longueur) {
  CaractereLu c = caractere_lire(t, i);
  longueur = c.octets;
  return c.caractere.value_or(0xFFFD);
}

}  // namespace

size_t caracteres_compter(std::string_view texte) {
  size_t n = 0;
  for (unsigned char c : texte) n += !continuation(c);
  return n;
}

std::string caracteres_premiers(std::string_view texte, size_t n) {
  size_t vus = 0;
  for (size_t i = 0; i < texte.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(texte[i]))) {
      // The cut falls just before the lead byte of character n + 1, so no sequence is split: in
      // "aéb" with n = 2, the third lead byte is at offset 3 and the first three bytes are
      // returned.
      if (vus == n) return std::string(texte.substr(0, i));
      ++vus;
    }
  }
  return std::string(texte);
}

// The result is a view into `texte`, so the caller must keep those bytes alive.
std::string_view espaces_retirer(std::string_view texte) {
  size_t debut = 0;
  while (debut < texte.size()) {
    size_t l = 1;
    if (!espace(decoder(texte, debut, l))) break;
    debut += l;
  }
  size_t fin = texte.size();
  while (fin > debut) {
    size_t i = fin - 1;
    while (i > debut && continuation(static_cast<unsigned char>(texte[i]))) --i;
    size_t l = 1;
    char32_t c = decoder(texte, i, l);
    // The character found by walking back must end exactly at `fin`; otherwise stray continuation
    // bytes follow it and trimming stops. For "a" followed by E3 80 80 (U+3000), i goes from 3
    // back to 1, the length is 3, 1 + 3 equals 4, and `fin` becomes 1.
    if (i + l != fin || !espace(c)) break;
    fin = i;
  }
  return texte.substr(debut, fin - debut);
}

}  // namespace kaldo
