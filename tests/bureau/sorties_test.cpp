/*
 * Checks how waiting desk events are written to a file, read back at start-up and thinned out. The
 * written bytes are pinned exactly, and the same text must read back as equal events. Loading adds
 * to reading: text it cannot use gives an empty list, and the rest goes through an age filter and
 * a cap of 500. The time is an argument, so limits are tested to the second.
 */
#include <gtest/gtest.h>

#include <string>

#include "bureau/chargement.h"
#include "bureau/dossier_bureau.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/sorties.h"

using namespace kaldo;
using nlohmann::json;

namespace {

using Sorties = DossierBureau;
constexpr int64_t T = 1'700'000'000;

sortie::Alerte alerte(const std::string& cle) { return {cle, json{{"code", "x"}}}; }
sortie::Recu recu(json payload) { return {"wa-1", std::move(payload)}; }

}  // namespace

TEST_F(Sorties, EcritureOctetsExactsEtRelecture) {
  FileSorties f = {
      sortie::Ack{"att-1", true, json{{"status", "SENT"}, {"attemptId", "att-1"}}},
      sortie::Refus{json{{"reason", "numéro"}}},
      sortie::Etat{json{{"state", "pret"}}},
      sortie::Alerte{"logout:1700000000", json{{"code", "logout"}}},
      sortie::Recu{"wa-é", json{{"timestamp", 1700000000123}, {"text", "Bonjour \"à\" tous"}}},
  };
  // The outer keys have a fixed order, while payload keys come out sorted, as nlohmann::json
  // stores them: status is given before attemptId above but written after it.
  const std::string attendu =
      R"([{"type":"ack","attempt_id":"att-1","final_":true,"payload":{"attemptId":"att-1","status":"SENT"}},)"
      R"({"type":"refus","payload":{"reason":"numéro"}},)"
      R"({"type":"etat","payload":{"state":"pret"}},)"
      R"({"type":"alerte","cle":"logout:1700000000","payload":{"code":"logout"}},)"
      R"({"type":"recu","id":"wa-é","payload":{"text":"Bonjour \"à\" tous","timestamp":1700000000123}}])";
  sorties_ecrire(dossier, f);
  EXPECT_EQ(lire(FICHIER_SORTIES), attendu);
  EXPECT_EQ(sorties_lire(attendu).valeur(), f);
  EXPECT_EQ(sorties_serialiser({}), "[]");
  sorties_ecrire(std::nullopt, f);  // no folder: nothing
  sorties_ecrire(dossier / "absent", f);
  EXPECT_EQ(lignes(), Lignes{"Bureau : événements en attente non sauvegardés (No such file or directory)"});
}

TEST_F(Sorties, LectureAuDemarrageTextesAcceptesEtRefuses) {
  const std::string illisible = "Bureau : bureau-evenements.json illisible (";
  const std::string vide = "), file vide";
  const std::string alerte_ok = R"({"type":"alerte","cle":"a:1700000000","payload":null,"autre":1})";
  struct Cas {
    const char* nom;
    std::string texte;
    size_t gardees;
    Lignes lignes;
  } cas[] = {
      {"alerte, clé inconnue ignorée", "[" + alerte_ok + "]", 1, {}},
      {"type absent", "[" + alerte_ok + R"(,{"payload":1}])", 0, {illisible + "clé « [1].type » manquante" + vide}},
      {"type inconnu", R"([{"type":"autre","payload":1}])", 0, {illisible + "type inconnu pour « [0].type » : autre" + vide}},
      {"champ de la variante absent", R"([{"type":"recu","payload":{}}])", 0, {illisible + "clé « [0].id » manquante" + vide}},
      {"final_ pas booléen", R"([{"type":"ack","attempt_id":"a","final_":1,"payload":1}])", 0,
       {illisible + "type invalide pour « [0].final_ » : un booléen attendu, un nombre entier reçu" + vide}},
      {"clé en double", R"([{"type":"recu","id":"a","id":"b","payload":1}])", 0, {illisible + "clé « id » en double" + vide}},
      {"pas un tableau", "{}", 0, {illisible + "type invalide pour « fichier » : un tableau attendu, un objet reçu" + vide}},
      {"pas de l'UTF-8 : comme absent", "[\"\xC3\"]", 0, {}},
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_SORTIES, c.texte);
    // One bad entry discards the whole file: alerte_ok alone gives 1, but followed by an entry
    // without a type it gives 0.
    EXPECT_EQ(sorties_charger(dossier, T).size(), c.gardees) << c.nom;
    // The last case expects no line after six failing ones, so lignes() has to return only what
    // came since the previous call.
    EXPECT_EQ(lignes(), c.lignes) << c.nom;
  }
}

TEST(FiltreSorties, AuxBornes) {
  // Alerts are dated in seconds by their key and last 21,600 s; receipts are dated in milliseconds
  // by their payload and last 172,800 s. An alert with an unreadable number is dropped, but a
  // receipt without a usable integer timestamp is kept, so 1.5e12 stays although that date would
  // be far too old.
  FileSorties f = {
      alerte("a:" + std::to_string(T)),             // dropped at T + 21,600, kept at T + 21,599
      alerte("x:y:" + std::to_string(T + 10'000)),  // the number after the last ":"
      alerte(std::to_string(T + 10'000)),           // no ":" at all
      alerte("a:+" + std::to_string(T + 10'000)),
      alerte("a:"),
      alerte("a:12x"),
      alerte("a:+-5"),
      alerte("a:99999999999999999999"),
      recu(json{{"text", "sans horodatage"}}),
      recu(json{{"timestamp", (T + 21'599 - 172'800) * 1000 + 999}}),  // at the limit of T + 21,599: dropped
      recu(json{{"timestamp", (T + 21'600 - 172'800) * 1000}}),        // one second younger: kept, then dropped
      recu(json{{"timestamp", 1.5e12}}),
      recu(json{{"timestamp", "1700000000000"}}),
      recu(json{{"timestamp", 18446744073709551615ull}}),
      recu(json::array()),
      sortie::Ack{"a", true, json{}},
      sortie::Refus{json{}},
      sortie::Etat{json{}},
  };
  // Gives positions in f, found by equality, so the entries of f must all differ.
  auto garde = [&](int64_t maintenant) {
    std::vector<size_t> rangs;
    auto filtrees = sorties_filtrer(f, maintenant);
    for (const auto& s : filtrees)
      for (size_t i = 0; i < f.size(); ++i)
        if (f[i] == s) rangs.push_back(i);
    return rangs;
  };
  EXPECT_EQ(garde(T + 21'599), (std::vector<size_t>{0, 1, 2, 3, 8, 10, 11, 12, 13, 14}));
  // One second later, positions 0 and 10 reach exactly 21,600 s and 172,800 s of age and go: an
  // event must be younger than its limit.
  EXPECT_EQ(garde(T + 21'600), (std::vector<size_t>{1, 2, 3, 8, 11, 12, 13, 14}));
}

TEST_F(Sorties, AuDemarrageSeulesLesCinqCentsPlusRecentesRestent) {
  FileSorties f;
  for (int i = 0; i < 510; ++i) f.push_back(sortie::Recu{"wa-" + std::to_string(i), json::object()});
  f.push_front(sortie::Ack{"a", true, json{}});
  sorties_ecrire(dossier, f);
  FileSorties lues = sorties_charger(dossier, T);
  ASSERT_EQ(lues.size(), 500u);
  // The front is cut first: of wa-0 to wa-509, 510 - 500 = 10 go. Their empty payloads have no
  // timestamp, so age plays no part.
  EXPECT_EQ(std::get<sortie::Recu>(lues.front()).id, "wa-10");
  EXPECT_EQ(std::get<sortie::Recu>(lues.back()).id, "wa-509");
}
