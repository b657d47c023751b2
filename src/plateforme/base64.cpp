/*
 * Turns Base64 text into bytes four characters at a time: each group is mapped to 6-bit values,
 * checked, packed into 24 bits and cut into one to three bytes. The first fault ends the call with
 * an error, so the caller gets no partly decoded bytes; an empty text gives an empty vector.
 */
#include "plateforme/base64.h"

namespace kaldo {

Resultat<std::vector<uint8_t>> base64_decoder(std::string_view texte) {
  auto valeur = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (texte.size() % 4 != 0) return erreur("base64 invalide : longueur");
  std::vector<uint8_t> r;
  r.reserve(texte.size() / 4 * 3);
  for (size_t i = 0; i < texte.size(); i += 4) {
    int v[4];
    int remplissage = 0;
    for (int k = 0; k < 4; ++k) {
      char c = texte[i + k];
      // '=' counts as padding only in the last two places of the last group; elsewhere `valeur`
      // refuses it.
      if (c == '=' && i + 4 == texte.size() && k >= 2) {
        v[k] = 0;
        ++remplissage;
        continue;
      }
      if (remplissage) return erreur("base64 invalide : remplissage");
      v[k] = valeur(c);
      if (v[k] < 0) return erreur("base64 invalide : caractère");
    }
    // The bits that padding leaves over must be zero: "QR==" and "QUJ=" are
    // not the encoding of any bytes (the canonical texts are "QQ==", "QUI=").
    if ((remplissage == 2 && (v[1] & 0x0F) != 0) || (remplissage == 1 && (v[2] & 0x03) != 0))
      return erreur("base64 invalide : bits de remplissage");
    // "QUI=" gives 16, 20, 8, 0: n is 0x414200, of which 0x41 and 0x42 are kept.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    r.push_back(static_cast<uint8_t>(n >> 16));
    if (remplissage < 2) r.push_back(static_cast<uint8_t>(n >> 8));
    if (remplissage < 1) r.push_back(static_cast<uint8_t>(n));
  }
  return r;
}

}  // namespace kaldo
