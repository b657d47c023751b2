#include "whatsapp/texte_unicode.h"

#include <cstdint>

namespace kaldo {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool espace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the scalar value starting at `i` (well-formed text assumed; a bad
// sequence decodes as a non-space value).
char32_t decoder(std::string_view t, size_t i, size_t& longueur) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > t.size()) n = 1;
  longueur = n;
  if (n == 1) return c < 0x80 ? c : 0xFFFD;
  char32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char s = static_cast<unsigned char>(t[i + k]);
    if (!continuation(s)) {
      longueur = 1;
      return 0xFFFD;
    }
    v = (v << 6) | (s & 0x3F);
  }
  return v;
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
      if (vus == n) return std::string(texte.substr(0, i));
      ++vus;
    }
  }
  return std::string(texte);
}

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
    if (i + l != fin || !espace(c)) break;
    fin = i;
  }
  return texte.substr(debut, fin - debut);
}

}  // namespace kaldo
