#pragma once
// Standard Base64 with padding, for test pages and benchmarks that hand bytes
// over as the WhatsApp page does (the program itself only decodes).
#include <cstdint>
#include <string>
#include <string_view>

namespace kaldo::essai {

inline std::string base64_encoder(std::string_view octets) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((octets.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < octets.size(); i += 3) {
    uint32_t v = (uint8_t(octets[i]) << 16) | (uint8_t(octets[i + 1]) << 8) | uint8_t(octets[i + 2]);
    s += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == octets.size()) {
    uint32_t v = uint8_t(octets[i]) << 16;
    s += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == octets.size()) {
    uint32_t v = (uint8_t(octets[i]) << 16) | (uint8_t(octets[i + 1]) << 8);
    s += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return s;
}

}  // namespace kaldo::essai
