#include <gtest/gtest.h>

#include <string>

#include "plateforme/base64.h"

using namespace kaldo;

TEST(Base64, DecodeOuRefuse) {
  struct Cas {
    const char* entree;
    bool valide;
    std::string attendu;
  };
  const Cas cas[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"AP8=", true, std::string("\x00\xff", 2)},
      {"YWJ", false, ""},      // length not a multiple of 4
      {"YW=j", false, ""},     // padding inside the text
      {"Y===", false, ""},     // too much padding
      {"YW J", false, ""},     // foreign character
      {"YQ==YQ==", false, ""}, // padding before the end
      // Padding bits must be zero: one text per byte string, no other.
      {"QQ==", true, "A"},
      {"QR==", false, ""},
      {"QUI=", true, "AB"},
      {"QUJ=", false, ""},
      {"//8=", true, "\xff\xff"},
      {"//9=", false, ""},
  };
  for (const auto& c : cas) {
    auto r = base64_decoder(c.entree);
    ASSERT_EQ(r.ok(), c.valide) << c.entree;
    if (c.valide) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.attendu) << c.entree;
    }
  }
}
