#pragma once
// The default window icon (also the tray icon's picture): 16 x 16 RGBA, rows
// from the top. A blue disc with a paler disc inside it, on a transparent
// ground, edges smoothed. Computed by the compiler; the program image holds
// the bytes once and everybody refers to them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kaldo {

inline constexpr int icone_cote = 16;

namespace detail {

// Share of the pixel (x, y) covered by the disc of radius r centred on the
// picture, from 8 x 8 samples, in 64ths.
constexpr int couverture_disque(int x, int y, double r) {
  int dedans = 0;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      double px = x + (i + 0.5) / 8.0 - icone_cote / 2.0;
      double py = y + (j + 0.5) / 8.0 - icone_cote / 2.0;
      if (px * px + py * py <= r * r) ++dedans;
    }
  return dedans;
}

constexpr std::array<uint8_t, icone_cote * icone_cote * 4> icone_calculer() {
  // Outer disc: a deep blue; inner disc: a pale blue.
  constexpr int bleu[3] = {0x1D, 0x5F, 0xC4};
  constexpr int pale[3] = {0xA9, 0xC9, 0xF5};
  std::array<uint8_t, icone_cote * icone_cote * 4> p{};
  for (int y = 0; y < icone_cote; ++y)
    for (int x = 0; x < icone_cote; ++x) {
      int exterieur = couverture_disque(x, y, 7.5);
      int interieur = couverture_disque(x, y, 3.5);
      std::size_t k = std::size_t(y * icone_cote + x) * 4;
      for (int c = 0; c < 3; ++c) {
        // Colour: pale where the inner disc covers, blue elsewhere.
        int v = exterieur == 0 ? 0 : (pale[c] * interieur + bleu[c] * (exterieur - interieur)) / exterieur;
        p[k + c] = uint8_t(v);
      }
      p[k + 3] = uint8_t((exterieur * 255 + 32) / 64);
    }
  return p;
}

}  // namespace detail

inline constexpr std::array<uint8_t, icone_cote * icone_cote * 4> icone_fenetre_rgba =
    detail::icone_calculer();

struct Icone {
  int largeur = 0;
  int hauteur = 0;
  std::span<const uint8_t> rgba;  // largeur * hauteur * 4 bytes, referenced
};

inline Icone icone_fenetre() { return {icone_cote, icone_cote, icone_fenetre_rgba}; }

}  // namespace kaldo
