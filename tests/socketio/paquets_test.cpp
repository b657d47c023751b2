// Wire format: what the client reads from a server, well-formed or not.
#include "plateforme/socketio/paquets.h"

#include <gtest/gtest.h>

using namespace kaldo::sio;
using nlohmann::json;

// A packet reads left to right as a type digit, a count of binary pieces closed by "-" (binary
// types), a namespace closed by ",", an id in digits, then JSON. So "62-/admin,9[{}]" gives type
// 6, 2 pieces, "/admin", id 9 and [{}]. A part left out takes its default: namespace "/", no id, 0
// pieces, null data. Leading zeros of an id are dropped: "3007" is type 3 with id 7.
TEST(PaquetsSocketIo, LectureDesPaquetsValides) {
  struct Cas {
    std::string texte;
    TypePaquet type;
    std::string espace;
    std::optional<uint64_t> id;
    uint32_t pieces;
    json donnees;
  } cas[] = {
      {"0{\"sid\":\"abc\"}", TypePaquet::Connexion, "/", std::nullopt, 0, {{"sid", "abc"}}},
      {"1", TypePaquet::Deconnexion, "/", std::nullopt, 0, nullptr},
      {"2[\"message.send\",{\"a\":1}]", TypePaquet::Evenement, "/", std::nullopt, 0, json::array({"message.send", {{"a", 1}}})},
      {"212[\"e\"]", TypePaquet::Evenement, "/", 12, 0, json::array({"e"})},
      {"3007[{\"ok\":true}]", TypePaquet::Accuse, "/", 7, 0, json::array({{{"ok", true}}})},
      {"4{\"message\":\"invalid token\"}", TypePaquet::ErreurConnexion, "/", std::nullopt, 0, {{"message", "invalid token"}}},
      {"51-[\"f\",{\"_placeholder\":true,\"num\":0}]", TypePaquet::EvenementBinaire, "/", std::nullopt, 1,
       json::array({"f", {{"_placeholder", true}, {"num", 0}}})},
      {"62-/admin,9[{}]", TypePaquet::AccuseBinaire, "/admin", 9, 2, json::array({json::object()})},
      {"2/admin,[\"e\"]", TypePaquet::Evenement, "/admin", std::nullopt, 0, json::array({"e"})},
  };
  for (const auto& c : cas) {
    auto p = paquet_lire(c.texte);
    // Fatal on purpose: the checks below dereference `p`, which holds a packet only when the read
    // succeeded.
    ASSERT_TRUE(p.ok()) << c.texte << " : " << p.erreur();
    EXPECT_EQ(p->type, c.type) << c.texte;
    EXPECT_EQ(p->espace, c.espace) << c.texte;
    EXPECT_EQ(p->id, c.id) << c.texte;
    EXPECT_EQ(p->pieces, c.pieces) << c.texte;
    EXPECT_EQ(p->donnees, c.donnees) << c.texte;
  }
}

TEST(PaquetsSocketIo, PaquetsMalformesRefuses) {
  // The event's own array is one level of nesting, so this text is kProfondeurMax + 2 deep, while
  // `limite` further down, with kProfondeurMax - 1 inner brackets, is exactly kProfondeurMax deep.
  const std::string profond = "2[\"e\"," + std::string(kProfondeurMax + 1, '[') + std::string(kProfondeurMax + 1, ']') + "]";
  // Texts holding a NUL byte are built with an explicit length (20 characters of packet, the NUL,
  // then "xyz" make 24). Without it the string would stop at the NUL and leave a valid packet. The
  // 19-digit id still fits in uint64_t, and is to be refused all the same.
  for (const std::string& t : {std::string(""), std::string("7"), std::string("x"), std::string("2"),
                               std::string("2{}"), std::string("2[1]"), std::string("2[]"), std::string("2[\"e\""),
                               std::string("3"), std::string("3[1]"), std::string("31{}"),
                               std::string("31234567890123456789[1]"), std::string("5[\"e\"]"),
                               std::string("5-[\"e\"]"), std::string("5x-[\"e\"]"), std::string("0[1]"),
                               std::string("2[\"\\ud800\"]"), profond,
                               // Nothing may follow the value, not even after a NUL byte.
                               std::string("2[\"message.send\",{}]\0xyz", 24), std::string("2[\"e\"]\0", 7),
                               std::string("2[\"e\"] x"),
                               // A key given twice.
                               std::string("2[\"e\",{\"attemptId\":\"a\",\"attemptId\":\"b\"}]"),
                               std::string("31[{\"ok\":true,\"ok\":false}]"),
                               // Data a type does not carry; a bare number would
                               // come back as the id once written ("1\n2" as "12").
                               std::string("1\n2"), std::string("1 2"), std::string("1[]"), std::string("1null"),
                               std::string("1{}"), std::string("4\n5"), std::string("4 5"), std::string("4[\"x\"]"),
                               std::string("4true")}) {
    EXPECT_FALSE(paquet_lire(t).ok()) << t;
  }
  // Nesting up to the limit is fine.
  const std::string limite = "2[\"e\"," + std::string(kProfondeurMax - 1, '[') + std::string(kProfondeurMax - 1, ']') + "]";
  EXPECT_TRUE(paquet_lire(limite).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(paquet_lire("2[\"" + std::string(500, '[') + "\"]").ok());
}

TEST(PaquetsSocketIo, EcritureDesPaquets) {
  json tableau = json::array({"message.ack", {{"state", "SENT"}, {"messageId", "M1"}}});
  // nlohmann::json keeps object keys sorted, so "messageId" comes out before "state" whatever
  // order the initializer gave them.
  EXPECT_EQ(paquet_ecrire(TypePaquet::Evenement, std::nullopt, &tableau),
            R"(2["message.ack",{"messageId":"M1","state":"SENT"}])");
  // The id follows the type digit with no separator: "2", then "42", then the array.
  EXPECT_EQ(paquet_ecrire(TypePaquet::Evenement, 42, &tableau).substr(0, 4), "242[");
  json auth = {{"token", "t"}, {"protocol", 3}, {"kind", "bureau"}, {"appVersion", "0.5.0"}};
  EXPECT_EQ(paquet_ecrire(TypePaquet::Connexion, std::nullopt, &auth),
            R"(0{"appVersion":"0.5.0","kind":"bureau","protocol":3,"token":"t"})");
  EXPECT_EQ(paquet_ecrire(TypePaquet::Deconnexion, std::nullopt, nullptr), "1");
  // The comma after a namespace is written even when no id or data follows.
  EXPECT_EQ(paquet_ecrire(TypePaquet::Deconnexion, std::nullopt, nullptr, "/admin"), "1/admin,");
  // 0xFF is never valid UTF-8, and nlohmann's `dump` throws on it by default; the writer has to
  // put U+FFFD (EF BF BD) in its place.
  json invalide = json::array({"e", std::string("\xff")});  // never throws
  EXPECT_EQ(paquet_ecrire(TypePaquet::Evenement, std::nullopt, &invalide), "2[\"e\",\"\xEF\xBF\xBD\"]");
  // What is written reads back the same.
  auto relu = paquet_lire(paquet_ecrire(TypePaquet::Evenement, 7, &tableau));
  ASSERT_TRUE(relu.ok());
  EXPECT_EQ(relu->donnees, tableau);
  EXPECT_EQ(relu->id, 7u);
}

// A packet read, once written again, reads the same: nothing a peer sends
// changes meaning on its way back.
TEST(PaquetsSocketIo, CeQuiEstLuSeRelitPareilUneFoisEcrit) {
  // The list mixes texts the reader takes with some it refuses. Refused ones are skipped, so this
  // test tells nothing about which are accepted; the two reading tests above do that.
  for (const std::string& t :
       {std::string("0"), std::string("0{\"sid\":\"abc\"}"), std::string("0null"), std::string("1"),
        std::string("1/admin,"), std::string("2[\"e\"]"), std::string("2 [\"e\",1]"), std::string("212[\"e\"]"),
        std::string("2007\n[\"e\"]"), std::string("2/a,5[\"e\",-5,0.5]"), std::string("2/,[\"e\"]"),
        std::string("3007[{\"ok\":true}]"), std::string("31 [2]"), std::string("4"), std::string("4\"refus\""),
        std::string("4 {\"message\":\"invalid token\"}"), std::string("45"), std::string("45{}"),
        std::string("4/admin,7 \"x\""), std::string("1\n2"), std::string("4\n5"), std::string("3 1 [1]"),
        std::string("2[\"e\"] ")}) {
    auto lu = paquet_lire(t);
    if (!lu.ok()) continue;
    // The data pointer is never null here: for "1" it points to a JSON null. The writer must still
    // leave that out, since "1null" is refused on reading.
    auto relu = paquet_lire(paquet_ecrire(lu->type, lu->id, &lu->donnees, lu->espace));
    ASSERT_TRUE(relu.ok()) << t << " : " << relu.erreur();
    EXPECT_EQ(relu->type, lu->type) << t;
    EXPECT_EQ(relu->espace, lu->espace) << t;
    EXPECT_EQ(relu->id, lu->id) << t;
    EXPECT_EQ(relu->donnees, lu->donnees) << t;
  }
}

TEST(PaquetsEngineIo, PaquetDOuverture) {
  auto o = ouverture_lire(R"({"sid":"s1","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200,"maxPayload":1000})");
  ASSERT_TRUE(o.ok()) << o.erreur();
  EXPECT_EQ(o->sid, "s1");
  EXPECT_EQ(o->intervalle_ping_ms, 300u);
  EXPECT_EQ(o->delai_ping_ms, 200u);
  EXPECT_EQ(o->charge_max, 1000u);
  auto sans_max = ouverture_lire(R"({"sid":"s","pingInterval":1,"pingTimeout":1})");
  ASSERT_TRUE(sans_max.ok());
  // An absent maxPayload falls back to 1,000,000, whereas one given as 0 is refused in the list
  // below.
  EXPECT_EQ(sans_max->charge_max, 1'000'000u);
  // Each text breaks one rule or more: not an object, a sid missing, empty or not a string, a ping
  // figure missing, quoted, negative, zero or too large for an integer.
  for (const char* t : {"", "[]", "{}", R"({"sid":"","pingInterval":1,"pingTimeout":1})",
                        R"({"sid":"s","pingInterval":"1","pingTimeout":1})", R"({"sid":"s","pingInterval":1})",
                        R"({"sid":"s","pingInterval":-5,"pingTimeout":1})", R"({"sid":"s","pingInterval":0,"pingTimeout":1})",
                        R"({"sid":"s","pingInterval":1e300,"pingTimeout":1})",
                        R"({"sid":"s","pingInterval":1,"pingTimeout":1,"maxPayload":0})", R"({"sid":7})"}) {
    EXPECT_FALSE(ouverture_lire(t).ok()) << t;
  }
}

TEST(PaquetsEngineIo, ChargeDeLongPolling) {
  // Packets are separated by the byte 0x1E. The literals are cut after each "\x1e" because a hex
  // escape swallows every hex digit that follows, "4", "b" and "2" included. Of the eight segments
  // five remain: the empty one goes, as do "b!!" and "bQR==", whose "R" leaves non-zero bits after
  // its single byte.
  auto p = charge_polling_lire("0{\"sid\":\"a\"}\x1e" "40\x1e" "bAQID\x1e\x1e" "2\x1e" "b!!\x1e" "bQR==\x1e" "42[\"e\"]");
  // Fatal, since the lines below index up to p[4].
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0].donnees, "0{\"sid\":\"a\"}");
  EXPECT_EQ(p[1].donnees, "40");
  EXPECT_TRUE(p[2].binaire);
  // The "b" marks base64 and is not part of the data: "AQID" decodes to the bytes 1, 2, 3.
  EXPECT_EQ(p[2].donnees, std::string("\x01\x02\x03"));
  EXPECT_EQ(p[3].donnees, "2");
  EXPECT_EQ(p[4].donnees, "42[\"e\"]");  // the undecodable binary packets (non-canonical too) are dropped
  // An empty body gives no packet at all, not one empty packet.
  EXPECT_TRUE(charge_polling_lire("").empty());
}
