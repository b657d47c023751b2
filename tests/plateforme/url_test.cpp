#include <gtest/gtest.h>

#include <string>

#include "plateforme/url.h"

using namespace kaldo;

namespace {

struct CasUrl {
  const char* entree;
  const char* texte;  // nullptr: the address does not parse
  const char* schema;
  const char* hote;
  int port;  // -1: none (absent or default)
  const char* chemin;
  const char* origine;
};

const CasUrl cas_urls[] = {
    // Special schemes: case, default ports, backslashes, dot segments.
    {"https://kaldo.test/", "https://kaldo.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    {"HTTPS://Boutique.KALDO.test", "https://boutique.kaldo.test/", "https", "boutique.kaldo.test", -1, "/", "https://boutique.kaldo.test"},
    {"https://kaldo.test:443/a", "https://kaldo.test/a", "https", "kaldo.test", -1, "/a", "https://kaldo.test"},
    {"https://kaldo.test:8443/a?b#c", "https://kaldo.test:8443/a?b#c", "https", "kaldo.test", 8443, "/a", "https://kaldo.test:8443"},
    {"http://kaldo.test:80", "http://kaldo.test/", "http", "kaldo.test", -1, "/", "http://kaldo.test"},
    {"http://kaldo.test:443", "http://kaldo.test:443/", "http", "kaldo.test", 443, "/", "http://kaldo.test:443"},
    {"wss://passerelle.tolvane.test/socket.io/?EIO=4", "wss://passerelle.tolvane.test/socket.io/?EIO=4", "wss", "passerelle.tolvane.test", -1, "/socket.io/", "wss://passerelle.tolvane.test"},
    {"ws://127.0.0.1:3000", "ws://127.0.0.1:3000/", "ws", "127.0.0.1", 3000, "/", "ws://127.0.0.1:3000"},
    {"https:\\\\evil.test\\a\\b", "https://evil.test/a/b", "https", "evil.test", -1, "/a/b", "https://evil.test"},
    {"https:evil.test/x", "https://evil.test/x", "https", "evil.test", -1, "/x", "https://evil.test"},
    {"https:///evil.test", "https://evil.test/", "https", "evil.test", -1, "/", "https://evil.test"},
    {"https://kaldo.test/a/./b/../c", "https://kaldo.test/a/c", "https", "kaldo.test", -1, "/a/c", "https://kaldo.test"},
    {"https://kaldo.test/a/%2e%2E/b/..", "https://kaldo.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    {"https://kaldo.test/../../x", "https://kaldo.test/x", "https", "kaldo.test", -1, "/x", "https://kaldo.test"},
    {"https://kaldo.test/a b<c>", "https://kaldo.test/a%20b%3Cc%3E", "https", "kaldo.test", -1, "/a%20b%3Cc%3E", "https://kaldo.test"},
    {"https://kaldo.test/é", "https://kaldo.test/%C3%A9", "https", "kaldo.test", -1, "/%C3%A9", "https://kaldo.test"},
    {"https://kaldo.test/?q='x' y#f g", "https://kaldo.test/?q=%27x%27%20y#f%20g", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    // Whitespace trimmed, tabs and newlines dropped.
    {"  \t https://kal\ndo.test/a\tb \n", "https://kaldo.test/ab", "https", "kaldo.test", -1, "/ab", "https://kaldo.test"},
    // User information: the host is what follows the last '@'.
    {"https://kaldo.test@evil.test/", "https://kaldo.test@evil.test/", "https", "evil.test", -1, "/", "https://evil.test"},
    {"https://a:b@c@evil.test:8080/", "https://a:b%40c@evil.test:8080/", "https", "evil.test", 8080, "/", "https://evil.test:8080"},
    {"https://evil.test\\@kaldo.test/", "https://evil.test/@kaldo.test/", "https", "evil.test", -1, "/@kaldo.test/", "https://evil.test"},
    {"https://kaldo.test#@evil.test/", "https://kaldo.test/#@evil.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    {"https://kaldo.test?@evil.test/", "https://kaldo.test/?@evil.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    // Hosts: percent-decoded, trailing dot kept, IPv4 forms, IPv6.
    {"https://%6Baldo.test/", "https://kaldo.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    {"https://kaldo.test:/x", "https://kaldo.test/x", "https", "kaldo.test", -1, "/x", "https://kaldo.test"},
    {"https://kaldo%2Etest/", "https://kaldo.test/", "https", "kaldo.test", -1, "/", "https://kaldo.test"},
    {"https://xn--bcher-kva.kaldo.test/", "https://xn--bcher-kva.kaldo.test/", "https", "xn--bcher-kva.kaldo.test", -1, "/", "https://xn--bcher-kva.kaldo.test"},
    {"https://kaldo.test./", "https://kaldo.test./", "https", "kaldo.test.", -1, "/", "https://kaldo.test."},
    {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", -1, "/", "http://127.0.0.1"},
    {"http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", -1, "/", "http://127.0.0.1"},
    {"http://[0:0::1]:8080/", "http://[::1]:8080/", "http", "[::1]", 8080, "/", "http://[::1]:8080"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", -1, "/", "http://[2001:db8::1:0:0:1]"},
    {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "http", "[::ffff:7f00:1]", -1, "/", "http://[::ffff:7f00:1]"},
    // file.
    {"file:///tmp/a.html", "file:///tmp/a.html", "file", "", -1, "/tmp/a.html", "null"},
    {"file://localhost/etc", "file:///etc", "file", "", -1, "/etc", "null"},
    // Other schemes: opaque paths, opaque hosts kept as written.
    {"kaldo://localhost/index.html", "kaldo://localhost/index.html", "kaldo", "localhost", -1, "/index.html", "kaldo://localhost"},
    {"KALDO://localhost", "kaldo://localhost", "kaldo", "localhost", -1, "", "kaldo://localhost"},
    {"mailto:boutique@kaldo.test", "mailto:boutique@kaldo.test", "mailto", "", -1, "boutique@kaldo.test", "null"},
    {"tel:+33 1 23", "tel:+33 1 23", "tel", "", -1, "+33 1 23", "null"},
    {"about:blank", "about:blank", "about", "", -1, "blank", "null"},
    {"data:text/html,<b>x</b>", "data:text/html,<b>x</b>", "data", "", -1, "text/html,<b>x</b>", "null"},
    {"blob:https://kaldo.test/9f1c", "blob:https://kaldo.test/9f1c", "blob", "", -1, "https://kaldo.test/9f1c", "https://kaldo.test"},
    {"blob:kaldo://localhost/1", "blob:kaldo://localhost/1", "blob", "", -1, "kaldo://localhost/1", "null"},
    // Refused.
    {"", nullptr, "", "", -1, "", ""},
    {"kaldo.test/index.html", nullptr, "", "", -1, "", ""},
    {"/onglets.html", nullptr, "", "", -1, "", ""},
    {"1http://x/", nullptr, "", "", -1, "", ""},
    {"https://", nullptr, "", "", -1, "", ""},
    {"https://kaldo.test@/", nullptr, "", "", -1, "", ""},
    {"https://:443/", nullptr, "", "", -1, "", ""},
    {"https://kaldo.test:99999/", nullptr, "", "", -1, "", ""},
    {"https://kaldo.test:4a/", nullptr, "", "", -1, "", ""},
    {"https://kal do.test/", nullptr, "", "", -1, "", ""},
    {"https://kal%20do.test/", nullptr, "", "", -1, "", ""},
    {"https://kal%do.test/", nullptr, "", "", -1, "", ""},
    {"https://kaldо.test/", nullptr, "", "", -1, "", ""},  // Cyrillic "о"
    {"http://1.2.3.256/", nullptr, "", "", -1, "", ""},
    {"http://[::1/", nullptr, "", "", -1, "", ""},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "", "", -1, "", ""},
    {"http://[1::2::3]/", nullptr, "", "", -1, "", ""},
    {"file://u@h/x", nullptr, "", "", -1, "", ""},
    {"kaldo://localhost\\x/", nullptr, "", "", -1, "", ""},
    {"https://kaldo.test%2F@evil.test/", "https://kaldo.test%2F@evil.test/", "https", "evil.test", -1, "/", "https://evil.test"},
};

}  // namespace

TEST(Url, TableDesAdresses) {
  for (const auto& c : cas_urls) {
    SCOPED_TRACE(c.entree);
    auto r = url_analyser(c.entree);
    if (!c.texte) {
      EXPECT_FALSE(r.ok()) << r->texte();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.erreur();
    EXPECT_EQ(r->texte(), c.texte);
    EXPECT_EQ(r->schema, c.schema);
    EXPECT_EQ(r->hote, c.hote);
    EXPECT_EQ(r->port ? int(*r->port) : -1, c.port);
    EXPECT_EQ(r->chemin, c.chemin);
    EXPECT_EQ(r->origine(), c.origine);
    // What was serialized reads back to itself.
    auto relu = url_analyser(r->texte());
    ASSERT_TRUE(relu.ok());
    EXPECT_EQ(relu->texte(), r->texte());
  }
}

TEST(Url, PartiesSepareesEtIdentifiants) {
  auto r = url_analyser("https://anne:s%20cret@Kaldo.test:8443/p?q=1#frag");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->utilisateur, "anne");
  EXPECT_EQ(r->mot_de_passe, "s%20cret");
  EXPECT_EQ(r->requete, "q=1");
  EXPECT_EQ(r->fragment, "frag");
  auto sans = url_analyser("https://kaldo.test/p");
  ASSERT_TRUE(sans.ok());
  EXPECT_FALSE(sans->requete.has_value());
  EXPECT_FALSE(sans->fragment.has_value());
  auto vides = url_analyser("https://kaldo.test/p?#");
  ASSERT_TRUE(vides.ok());
  EXPECT_EQ(vides->requete, "");
  EXPECT_EQ(vides->fragment, "");
  EXPECT_EQ(vides->texte(), "https://kaldo.test/p?#");
}

TEST(Url, DecodagePourcentEtUtf8) {
  struct {
    const char* entree;
    const char* decode;
  } cas[] = {
      {"%6Fnglets", "onglets"},
      {"a%2Fb%2fc", "a/b/c"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9t%C3%A9", "été"},
  };
  for (auto& c : cas) EXPECT_EQ(pourcent_decoder(c.entree), c.decode) << c.entree;

  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string octets, repare;
  } utf8[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", fffd},
      {"a\xC3", "a" + fffd},
      {"\xE2\x82", fffd},               // truncated 3-byte sequence: one U+FFFD
      {"\xE2\x82" "A", fffd + "A"},
      {"\xC0\xAF", fffd + fffd},        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
  };
  for (auto& c : utf8) EXPECT_EQ(utf8_reparer(c.octets), c.repare);
}
