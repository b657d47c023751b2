// Shared-inbox items: normalisation, keys, field readers, receipts through
// the WhatsApp-id index, the sync instruction and the catch-up instruction.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "bureau/rattrapage.h"
#include "bureau/sync.h"

using namespace kaldo;
using Json = nlohmann::json;

namespace {

// Builds the smallest message that is accepted, then lets `extra` replace or add top-level fields.
// Each case can therefore break one field and know that the refusal comes from it.
Json message(Json extra = Json::object()) {
  Json m = {{"type", "message"}, {"id", "true_33612345678@c.us_ABC"}, {"chatId", "33612345678@c.us"},
            {"fromMe", false}, {"t", 1'700'000'000}};
  m.update(extra);
  return m;
}

TEST(ItemsSync, Normalisation) {
  struct Cas {
    const char* nom;
    Json entree;
    // nullopt means that the whole item is refused, not that it comes out empty.
    std::optional<Json> attendu;
  };
  const std::string long4001(4'001, 'x');
  // A bad required field refuses the item, while a bad optional one is only left out: t = 0
  // refuses a message, but t = -3 just disappears from a discussion. Identifiers, names and the
  // content type are trimmed; `texte` keeps its spaces. Unknown keys are not copied.
  const Cas cas[] = {
      {"message minimal: typeContenu inconnu", message(),
       Json{{"type", "message"}, {"id", "true_33612345678@c.us_ABC"}, {"chatId", "33612345678@c.us"},
            {"fromMe", false}, {"t", 1'700'000'000}, {"typeContenu", "inconnu"}}},
      {"message complet, champs rognés, t fractionnaire tronqué",
       message({{"id", "  m1  "}, {"t", 1'700'000'000.9}, {"typeContenu", " chat "}, {"texte", "  bonjour "},
                {"ack", 2}, {"cmid", " c-1 "}, {"historique", true}, {"inconnu", 1}}),
       Json{{"type", "message"}, {"id", "m1"}, {"chatId", "33612345678@c.us"}, {"fromMe", false},
            {"t", 1'700'000'000}, {"typeContenu", "chat"}, {"texte", "  bonjour "}, {"ack", 2}, {"cmid", "c-1"},
            {"historique", true}}},
      {"texte coupé à 4000 caractères, historique faux omis", message({{"texte", long4001}, {"historique", false}}),
       [&] {
         // Starts from the normalised minimal message, whose exact form the first case checks, so
         // only the cut text differs. `historique` is absent here because false is not written.
         Json m = *item_normaliser(message());
         m["texte"] = std::string(4'000, 'x');
         return m;
       }()},
      {"texte vide omis", message({{"texte", ""}}), *item_normaliser(message())},
      {"message sans fromMe booléen", message({{"fromMe", "true"}}), std::nullopt},
      {"message à t nul", message({{"t", 0}}), std::nullopt},
      {"message à t texte", message({{"t", "1700000000"}}), std::nullopt},
      {"message d'un groupe", message({{"chatId", "123-456@g.us"}}), std::nullopt},
      {"chatId de 6 octets", message({{"chatId", "1@c.us"}}), std::nullopt},
      {"id blanc", message({{"id", "   "}}), std::nullopt},
      {"discussion: tel valide gardé",
       Json{{"type", "discussion"}, {"chatId", "33612345678@c.us"}, {"tel", "+33612345678"}, {"nom", " Léa "},
            {"t", 5}},
       Json{{"type", "discussion"}, {"chatId", "33612345678@c.us"}, {"tel", "+33612345678"}, {"nom", "Léa"},
            {"t", 5}}},
      {"discussion à chatId invalide", Json{{"type", "discussion"}, {"chatId", "1234567@lid.x"}}, std::nullopt},
      {"discussion: tel sans plus omis",
       Json{{"type", "discussion"}, {"chatId", "1234567@lid"}, {"tel", "33612345678"}},
       Json{{"type", "discussion"}, {"chatId", "1234567@lid"}}},
      {"discussion @lid, tel à lettres ou trop long omis",
       Json{{"type", "discussion"}, {"chatId", "1234567@lid"}, {"tel", "+3361234567890123"}, {"t", -3}},
       Json{{"type", "discussion"}, {"chatId", "1234567@lid"}}},
      {"discussion: tel à lettres", Json{{"type", "discussion"}, {"chatId", "1234567@lid"}, {"tel", "+33a12345"}},
       Json{{"type", "discussion"}, {"chatId", "1234567@lid"}}},
      {"statut", Json{{"type", "statut"}, {"id", "m1"}, {"ack", 3.7}}, Json{{"type", "statut"}, {"id", "m1"}, {"ack", 3}}},
      {"statut sans ack", Json{{"type", "statut"}, {"id", "m1"}}, std::nullopt},
      {"supprime", Json{{"type", "supprime"}, {"id", "m1"}, {"t", 1}}, Json{{"type", "supprime"}, {"id", "m1"}}},
      {"type inconnu", Json{{"type", "autre"}, {"id", "m1"}}, std::nullopt},
      {"type non texte", Json{{"type", 1}}, std::nullopt},
      {"pas un objet", Json::array({1}), std::nullopt},
  };
  for (const auto& c : cas) {
    auto r = item_normaliser(c.entree);
    if (!c.attendu) {
      // The dump is evaluated only when the expectation fails, which is when `r` holds a value.
      EXPECT_FALSE(r.has_value()) << c.nom << ": " << r->dump();
    } else {
      // Has to be an ASSERT: the next line dereferences `r`.
      ASSERT_TRUE(r.has_value()) << c.nom;
      EXPECT_EQ(*r, *c.attendu) << c.nom;
    }
  }
}

TEST(ItemsSync, ClesEtLecteurs) {
  EXPECT_EQ(item_cle(Json{{"type", "discussion"}, {"chatId", "a@c.us"}}), "d:a@c.us");
  EXPECT_EQ(item_cle(Json{{"type", "supprime"}, {"id", "x"}}), "s:x");
  // The same id gives "s:x" for a deletion and "m:x" for a message, so the two never share a key.
  EXPECT_EQ(item_cle(Json{{"type", "message"}, {"id", "x"}}), "m:x");
  EXPECT_EQ(item_cle(Json{{"type", "statut"}, {"id", "x"}}), std::nullopt);

  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  struct Cas {
    Json v;
    std::optional<int64_t> attendu;
  };
  // Numbers out of range are clamped to the nearest int64 limit instead of wrapping, and fractions
  // are cut toward zero, so -2.9 gives -2 and not -3. Text, booleans and null are not converted.
  const Cas cas[] = {{Json(42), 42},
                     {Json(-7), -7},
                     {Json(std::numeric_limits<uint64_t>::max()), MAX},
                     {Json(-2.9), -2},
                     {Json(1e30), MAX},
                     {Json(-1e30), MIN},
                     {Json("3"), std::nullopt},
                     {Json(true), std::nullopt},
                     {Json(nullptr), std::nullopt}};
  for (const auto& c : cas) EXPECT_EQ(champ_entier(c.v), c.attendu) << c.v.dump();

  // Trimming comes before cutting, and the limit counts characters, not bytes: "élè" is 3
  // characters but 5 bytes. Cutting first would spend two of the three on the leading spaces.
  EXPECT_EQ(champ_texte_borne(Json{{"k", "  élève  "}}, "k", 3), "élè");
  EXPECT_EQ(champ_texte_borne(Json{{"k", " \t "}}, "k", 3), std::nullopt);
}

TEST(ItemsSync, RecusMontentSeulementEtUneFois) {
  // The last value of each entry is the ack level already reported. Both start at 1, so levels 2
  // and 3 are news.
  IndexWa index;
  index["wa-1"] = EntreeIndex{"A1", "M1", "C1", 10, 1};
  index["wa-2"] = EntreeIndex{"A2", "M2", "M2", 10, 1};
  std::vector<Json> items = {
      Json{{"type", "statut"}, {"id", "wa-1"}, {"ack", 3}},
      Json{{"type", "statut"}, {"id", "wa-1"}, {"ack", 2}},  // lower than read: nothing
      Json{{"type", "message"}, {"id", "wa-2"}, {"fromMe", true}, {"ack", 2}},
      Json{{"type", "message"}, {"id", "wa-2"}, {"fromMe", false}, {"ack", 3}},  // not ours
      Json{{"type", "statut"}, {"id", "wa-2"}, {"ack", 2.5}},                    // a fraction: skipped
      Json{{"type", "statut"}, {"id", "inconnu"}, {"ack", 3}},
  };
  // Raises the levels in `index` as it goes, which is why the second item, at 2, yields nothing
  // after the first has brought wa-1 to 3.
  auto recus = recus_collecter(index, items);
  std::vector<RecuSync> attendus = {{"A1", "M1", "READ"}, {"A2", "M2", "DELIVERED"}};
  EXPECT_EQ(recus, attendus);
  EXPECT_EQ(index["wa-1"].ack, 3);
  // Still 2: the item with fromMe false carried 3 and must not raise the level of a message we
  // sent.
  EXPECT_EQ(index["wa-2"].ack, 2);
  // The same export again reports nothing.
  EXPECT_TRUE(recus_collecter(index, items).empty());
}

TEST(ItemsSync, DepuisDeLaConsigne) {
  CurseurSync vide;
  EXPECT_EQ(reprise_calculer(vide), std::nullopt);
  CurseurSync curseur;
  curseur.chats = {{"a@c.us", 1'000}, {"b@c.us", 5'000}};
  // The newest chat counts, less a margin of 300 s: 5,000 - 300 = 4,700.
  EXPECT_EQ(reprise_calculer(curseur), 4'700);
  curseur.chats = {{"a@c.us", 100}};
  EXPECT_EQ(reprise_calculer(curseur), 0);
  curseur.chats = {{"a@c.us", std::numeric_limits<int64_t>::min()}};
  // The result stops at 0, and the smallest int64 must not overflow when the margin is taken off.
  EXPECT_EQ(reprise_calculer(curseur), 0);

  // Without `depuis`: null first, then the cursor once chats are acknowledged.
  ConsigneSync sans{std::nullopt, false};
  // With the second argument true the answer is null, and the 0 passed as third argument is not
  // used. Asking twice shows that a null answer does not use up the instruction.
  EXPECT_EQ(consigne_depuis(sans, true, 0), std::nullopt);
  EXPECT_EQ(consigne_depuis(sans, true, 0), std::nullopt);
  EXPECT_EQ(consigne_depuis(sans, false, 4'700), 4'700);

  // An older `depuis` is used once, then the cursor's.
  ConsigneSync ancien{1'000, false};
  // The call changes `ancien`: the same arguments give 1,000 now and 4,700 on the next line.
  // Passing a copy would ask for the old range again each time.
  EXPECT_EQ(consigne_depuis(ancien, false, 4'700), 1'000);
  EXPECT_EQ(consigne_depuis(ancien, false, 4'700), 4'700);
  // A later `depuis` stays.
  ConsigneSync recent{9'000, false};
  EXPECT_EQ(consigne_depuis(recent, false, 4'700), 9'000);
  // After the first use the later of the two instants wins: 9,000 over 4,700 here, 4,700 over
  // 1,000 above.
  EXPECT_EQ(consigne_depuis(recent, false, 4'700), 9'000);
}

TEST(Rattrapage, ConsigneDuCurseur) {
  const int64_t now = 1'800'000'000;
  struct Cas {
    int64_t t;
    int64_t depuis;
  };
  // The start is t - 600, but no earlier than now - 172,800. Three days back is 259,200 s, so the
  // floor applies; the smallest int64 must reach that floor too, without overflowing in the
  // subtraction.
  const Cas cas[] = {{now - 600, now - 1'200},          // ten minutes before the newest
                     {now - 3 * 86'400, now - 172'800},  // never beyond two days
                     {now, now - 600},                   // a fresh cursor
                     {std::numeric_limits<int64_t>::min(), now - 172'800}};
  for (const auto& c : cas) {
    Curseur curseur{c.t, {}};
    auto j = consigne_rattrapage_construire(curseur, now);
    EXPECT_EQ(j["depuis"], c.depuis) << c.t;
    EXPECT_EQ(j["max"], 200);
    EXPECT_EQ(j["fenetreS"], 172'800);
  }
  Curseur plein{now, {}};
  for (int i = 0; i < 500; ++i) plein.vus.push_back("id" + std::to_string(i));
  auto j = consigne_rattrapage_construire(plein, now);
  // Stops here on a wrong size, since front() and back() need a non-empty array. All 500 ids are
  // passed on, in the cursor's order.
  ASSERT_EQ(j["vus"].size(), 500u);
  EXPECT_EQ(j["vus"].front(), "id0");
  EXPECT_EQ(j["vus"].back(), "id499");
}

}  // namespace
