// The page-event reader, driven by the fixture that the page-script tests
// also check their emitted events against.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plateforme/enregistrement.h"
#include "whatsapp/evenement_web.h"

namespace kaldo {
namespace {

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. If parsing fails, a
// null value comes back, and the caller's check for both lists then stops the test.
nlohmann::json fixture() {
  std::ifstream f(std::string(KALDO_SOURCES) + "/tests/fixtures/evenements-web.json");
  std::stringstream s;
  s << f.rdbuf();
  auto v = json_analyser(s.str());
  EXPECT_TRUE(v.ok()) << v.erreur();
  return v.ok() ? *v : nlohmann::json();
}

// Accepted cases must read and keep their tag. Refused cases carry either raw text or an already
// parsed event.
TEST(EvenementWeb, FixtureAcceptesDeChaqueTypeEtRefuses) {
  auto f = fixture();
  ASSERT_TRUE(f.contains("acceptes") && f.contains("refuses"));
  std::set<size_t> variantes;
  for (const auto& cas : f["acceptes"]) {
    SCOPED_TRACE(cas["nom"].get<std::string>());
    auto lu = evenement_web_lire(cas["evenement"]);
    ASSERT_TRUE(lu.ok()) << lu.erreur();
    // The tag read is the tag written.
    EXPECT_EQ(TYPES_EVENEMENT_WEB[lu->index()], cas["evenement"]["type"].get<std::string>());
    variantes.insert(lu->index());
  }
  // Counts distinct alternatives, not cases: removing the last accepted example of a type fails
  // here even though the remaining cases still pass.
  EXPECT_EQ(variantes.size(), 14u);
  for (const auto& cas : f["refuses"]) {
    SCOPED_TRACE(cas["nom"].get<std::string>());
    if (cas.contains("texte")) {
      // Raw text: refused by the strict parser (as the shell reads the call)
      // or by the reader.
      auto v = json_analyser(cas["texte"].get<std::string>());
      // Text the parser lets through must still be turned down by the reader.
      if (v.ok()) {
        EXPECT_FALSE(evenement_web_lire(*v).ok());
      }
      continue;
    }
    auto lu = evenement_web_lire(cas["evenement"]);
    EXPECT_FALSE(lu.ok());
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!lu.ok()) {
      EXPECT_FALSE(lu.erreur().empty());
    }
  }
}

TEST(EvenementWeb, ChampsLusAbsentsEtNulls) {
  // Uses the library's own parser, which throws on malformed text, so these literals must be valid
  // JSON.
  auto lire = [](const char* texte) { return evenement_web_lire(nlohmann::json::parse(texte)); };

  auto accuse = lire(R"({"type":"accuse","id":"a","wa_id":"w"})");
  ASSERT_TRUE(accuse.ok());
  EXPECT_FALSE(std::get<web::Accuse>(*accuse).ack);  // the engine takes 1 later
  // A negative value is kept as sent.
  EXPECT_EQ(std::get<web::Accuse>(*lire(R"({"type":"accuse","id":"a","wa_id":"w","ack":-1})")).ack, -1);

  // An explicit null source reads like a missing one, and the items are not checked one by one: a
  // bare 1 and an object holding a null both count.
  auto sync = lire(R"({"items":[1,{"a":null}],"source":null,"type":"sync"})");
  ASSERT_TRUE(sync.ok());
  EXPECT_FALSE(std::get<web::Sync>(*sync).source);
  EXPECT_EQ(std::get<web::Sync>(*sync).items.size(), 2u);

  // The unknown key x does not cause a refusal.
  auto etat = lire(R"({"type":"etat","etat":"restreint","raison":"tos_block","x":1})");
  ASSERT_TRUE(etat.ok());
  EXPECT_EQ(std::get<web::Etat>(*etat).etat, EtatWa::restreint);
  EXPECT_EQ(std::get<web::Etat>(*etat).raison, "tos_block");

  // The timestamp is the lowest signed 64-bit value, which must arrive without rounding or
  // wrapping.
  auto entrant = lire(
      R"({"type":"entrant","id":"k","de":null,"nom":"Léa","texte":"t","horodatage":-9223372036854775808})");
  ASSERT_TRUE(entrant.ok());
  EXPECT_EQ(std::get<web::Entrant>(*entrant).horodatage, INT64_MIN);
  EXPECT_FALSE(std::get<web::Entrant>(*entrant).de);
  EXPECT_EQ(std::get<web::Entrant>(*entrant).nom, "Léa");

  // 2^64 - 1 does not fit a signed 64-bit integer, so the size has to be read as unsigned.
  auto media = lire(R"({"type":"media_debut","request_id":"r","taille":18446744073709551615})");
  ASSERT_TRUE(media.ok());
  EXPECT_EQ(std::get<web::MediaDebut>(*media).taille, UINT64_MAX);

  // Two different ok values: the first says the event was read, the second is the field inside it.
  auto fin = lire(R"({"type":"fin_deconnexion","ok":false,"detail":"logout_refuse"})");
  ASSERT_TRUE(fin.ok());
  EXPECT_FALSE(std::get<web::FinDeconnexion>(*fin).ok);

  // The error of an unknown tag names it and the expected ones.
  auto inconnu = lire(R"({"type":"statut"})");
  ASSERT_FALSE(inconnu.ok());
  EXPECT_NE(inconnu.erreur().find("statut"), std::string::npos);
  EXPECT_NE(inconnu.erreur().find("fin_deconnexion"), std::string::npos);
  // A missing required field is named in the error.
  auto manquant = lire(R"({"type":"echec","id":"a"})");
  ASSERT_FALSE(manquant.ok());
  EXPECT_NE(manquant.erreur().find("code"), std::string::npos);
}

}  // namespace
}  // namespace kaldo
