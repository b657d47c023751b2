// Shared-inbox batches on a fake clock: queueing and de-duplication, the
// bounds of a batch, one batch in flight, acknowledgements, replays and the
// cursor's caps.
#include <gtest/gtest.h>

#include <string>

#include "bureau/json_bureau.h"
#include "bureau/sync.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"

using namespace kaldo;
using Json = nlohmann::json;

namespace {

constexpr uint64_t T0 = 1'000'000;

Json message(const std::string& id, const std::string& chat = "33600000001@c.us", int64_t t = 1'700'000'000,
             bool de_moi = false) {
  return {{"type", "message"}, {"id", id}, {"chatId", chat}, {"fromMe", de_moi}, {"t", t}};
}

// A message whose normalised compact JSON is exactly `octets` long.
Json message_de_taille(const std::string& id, size_t octets) {
  Json m = message(id);
  m["texte"] = "";
  size_t base = json_ecrire(*item_normaliser(m)).size();
  m["texte"] = std::string(octets - base, 'a');
  return m;
}

EtatSync etat_actif() {
  EtatSync e;
  e.active = true;
  return e;
}

std::vector<std::string> ids(const Lot& lot) {
  std::vector<std::string> r;
  for (const auto& i : lot.items) r.push_back(i.value("id", i.value("chatId", "")));
  return r;
}

const CmidChercher aucun_cmid = [](const std::string&) { return std::optional<std::string>(); };

TEST(LotsSync, CentItemsParLotUnSeulEnVolEtDeuxSecondesEntreDeux) {
  EtatSync e = etat_actif();
  std::vector<Json> items;
  for (int i = 0; i < 250; ++i) items.push_back(message_de_taille("m" + std::to_string(i), 1'000));
  items_mettre_en_attente(e, "initial", items, T0);
  ASSERT_EQ(e.en_attente.size(), 250u);

  auto l1 = lot_preparer(e, T0, false, aucun_cmid);
  ASSERT_TRUE(l1);
  EXPECT_TRUE(l1->neuf);
  EXPECT_EQ(l1->lot.seq, 1u);
  EXPECT_EQ(l1->lot.items.size(), 100u);
  EXPECT_EQ(ids(l1->lot).front(), "m0");
  EXPECT_EQ(e.en_attente.size(), 150u);
  EXPECT_EQ(e.curseur.seq, 1u);

  // In flight: nothing else leaves, neither 2 s later nor 19.9 s later.
  EXPECT_FALSE(lot_preparer(e, T0 + 2'000, false, aucun_cmid));
  EXPECT_FALSE(lot_preparer(e, T0 + 19'999, false, aucun_cmid));
  // Unanswered for 20 s: the same batch again, same number, nothing rebuilt.
  auto rejoue = lot_preparer(e, T0 + 20'000, false, aucun_cmid);
  ASSERT_TRUE(rejoue);
  EXPECT_FALSE(rejoue->neuf);
  EXPECT_EQ(rejoue->lot.seq, 1u);
  EXPECT_EQ(rejoue->lot.items, l1->lot.items);

  // Acknowledged: the next one waits for the 2 s after the last emission.
  EXPECT_TRUE(lot_accuse_appliquer(e, 1, Json{{"ok", true}}, T0 + 20'500));
  EXPECT_FALSE(lot_preparer(e, T0 + 21'999, false, aucun_cmid));
  auto l2 = lot_preparer(e, T0 + 22'000, false, aucun_cmid);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->lot.seq, 2u);
  EXPECT_EQ(ids(l2->lot).front(), "m100");
}

TEST(LotsSync, PlafondDeDeuxCentMilleOctets) {
  // Each item counts its length plus one: two of 99,999 bytes fill a batch exactly.
  struct Cas {
    const char* nom;
    std::vector<size_t> tailles;
    std::vector<size_t> par_lot;
  };
  const Cas cas[] = {
      {"deux items remplissent exactement le lot", {99'999, 99'999, 200}, {2, 1}},
      {"un octet de trop renvoie au lot suivant", {99'999, 100'000, 200}, {1, 2}},
      {"un item plus grand que le plafond part seul", {300'000, 200, 200}, {1, 2}},
  };
  for (const auto& c : cas) {
    EtatSync e = etat_actif();
    uint64_t now = T0;
    for (size_t i = 0; i < c.tailles.size(); ++i) {
      // Put in the queue directly: the page's texts are capped far below these sizes.
      Json item = *item_normaliser(message("m" + std::to_string(i)));
      item["texte"] = "";
      size_t base = json_ecrire(item).size();
      item["texte"] = std::string(c.tailles[i] - base, 'a');
      ASSERT_EQ(json_ecrire(item).size(), c.tailles[i]);
      e.cles.insert(*item_cle(item));
      e.en_attente.push_back({item, now});
    }
    std::vector<size_t> par_lot;
    while (auto l = lot_preparer(e, now, false, aucun_cmid)) {
      par_lot.push_back(l->lot.items.size());
      lot_accuse_appliquer(e, l->lot.seq, Json{{"ok", true}}, now);
      now += 2'000;
    }
    EXPECT_EQ(par_lot, c.par_lot) << c.nom;
  }
}

TEST(LotsSync, DedoublonnageContreEnAttenteLotsEtVus) {
  EtatSync e = etat_actif();
  items_mettre_en_attente(e, "initial", {message("a"), message("b")}, T0);
  auto l = lot_preparer(e, T0, false, aucun_cmid);  // a, b in flight
  ASSERT_TRUE(l);
  items_mettre_en_attente(e, "reprise", {message("a"), message("c"), message("c"), message("b")}, T0);
  ASSERT_EQ(e.en_attente.size(), 1u);  // only c, once
  EXPECT_EQ(e.en_attente.front().item["id"], "c");

  // Acknowledged ids are dropped from a resumption, taken again from an initial export.
  lot_accuse_appliquer(e, l->lot.seq, Json{{"ok", true}}, T0 + 100);
  items_mettre_en_attente(e, "reprise", {message("a")}, T0);
  EXPECT_EQ(e.en_attente.size(), 1u);
  items_mettre_en_attente(e, "initial", {message("a")}, T0);
  EXPECT_EQ(e.en_attente.size(), 2u);

  // Statut items carry no key: never deduplicated. Items are ignored while off.
  items_mettre_en_attente(e, "direct", {Json{{"type", "statut"}, {"id", "a"}, {"ack", 2}},
                                       Json{{"type", "statut"}, {"id", "a"}, {"ack", 2}}}, T0);
  EXPECT_EQ(e.en_attente.size(), 4u);
  e.active = false;
  items_mettre_en_attente(e, "initial", {message("z")}, T0);
  EXPECT_EQ(e.en_attente.size(), 4u);
}

TEST(LotsSync, FileDAttenteBorneeLePlusAncienAbandonne) {
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  EtatSync e = etat_actif();
  std::vector<Json> items;
  for (int i = 0; i < 5'001; ++i) items.push_back(message("m" + std::to_string(i)));
  items_mettre_en_attente(e, "initial", items, T0);
  diagnostic_observer({});
  EXPECT_EQ(e.en_attente.size(), 5'000u);
  EXPECT_EQ(e.en_attente.front().item["id"], "m1");
  EXPECT_FALSE(e.cles.contains("m:m0"));  // its key freed: it may come again
  EXPECT_EQ(lignes, std::vector<std::string>{
                        "Bureau : trop d'items de la boîte partagée en attente, le plus ancien est abandonné"});
}

TEST(LotsSync, CmidDeLIndexOuAttenteDeLOrdreEnCours) {
  EtatSync e = etat_actif();
  items_mettre_en_attente(e, "direct",
                          {message("indexe", "33600000001@c.us", 5, true), message("orphelin", "33600000001@c.us", 6, true),
                           message("recu")},
                          T0);
  CmidChercher cmid = [](const std::string& id) {
    return id == "indexe" ? std::optional<std::string>("client-7") : std::nullopt;
  };
  // An order in flight: the own message not yet indexed holds the batch for 10 s.
  auto l = lot_preparer(e, T0 + 9'999, true, cmid);
  ASSERT_TRUE(l);
  ASSERT_EQ(ids(l->lot), (std::vector<std::string>{"indexe"}));
  EXPECT_EQ(l->lot.items[0]["cmid"], "client-7");
  EXPECT_EQ(e.en_attente.front().item["id"], "orphelin");
  lot_accuse_appliquer(e, l->lot.seq, Json{{"ok", true}}, T0 + 10'000);

  // Waited 10 s: it goes without cmid.
  auto l2 = lot_preparer(e, T0 + 12'000, true, cmid);
  ASSERT_TRUE(l2);
  EXPECT_EQ(ids(l2->lot), (std::vector<std::string>{"orphelin", "recu"}));
  EXPECT_FALSE(l2->lot.items[0].contains("cmid"));

  // An arrival instant in the future (a clock step) also holds it.
  EtatSync f = etat_actif();
  items_mettre_en_attente(f, "direct", {message("x", "33600000001@c.us", 5, true)}, T0 + 50'000);
  EXPECT_FALSE(lot_preparer(f, T0, true, cmid));
  EXPECT_TRUE(lot_preparer(f, T0, false, cmid));  // no order in flight: it goes
}

TEST(LotsSync, AccusesRefusesEtrangersEtTardifs) {
  EtatSync e = etat_actif();
  items_mettre_en_attente(e, "initial", {message("a")}, T0);
  auto l = lot_preparer(e, T0, false, aucun_cmid);
  ASSERT_TRUE(l);

  // Another batch's number: ignored altogether (still in flight).
  EXPECT_FALSE(lot_accuse_appliquer(e, 1, Json{{"ok", true}, {"seq", 2}}, T0 + 100));
  ASSERT_TRUE(e.lot_en_vol);
  // Refused (anything but true counts as false): again after 10 s, same batch.
  EXPECT_FALSE(lot_accuse_appliquer(e, 1, Json{{"ok", "true"}, {"seq", 1}}, T0 + 1'000));
  EXPECT_FALSE(e.lot_en_vol);
  EXPECT_FALSE(lot_preparer(e, T0 + 10'999, false, aucun_cmid));
  auto rejoue = lot_preparer(e, T0 + 11'000, false, aucun_cmid);
  ASSERT_TRUE(rejoue);
  EXPECT_EQ(rejoue->lot.seq, 1u);
  EXPECT_TRUE(lot_accuse_appliquer(e, 1, Json{{"ok", true}, {"seq", 1}}, T0 + 11'500));
  EXPECT_TRUE(e.lots.empty());
  EXPECT_TRUE(e.cles.empty());
  // A late answer for a batch no longer pending changes nothing.
  EXPECT_FALSE(lot_accuse_appliquer(e, 1, Json{{"ok", false}}, T0 + 12'000));
  EXPECT_EQ(e.prochain_lot, T0 + 13'000);
}

// Only a whole number equal to the batch's `seq` (or no `seq` at all) makes
// an answer this batch's: the others confirm nothing and drop nothing.
TEST(LotsSync, AccuseDontLeSeqNeNommePasLeLotIgnore) {
  struct Cas {
    const char* reponse;
    bool accuse;
  };
  const Cas cas[] = {
      {R"({"ok":true,"seq":0.0})", false},
      {R"({"ok":true,"seq":1.0})", false},
      {R"({"ok":true,"seq":-7})", false},
      {R"({"ok":true,"seq":"1"})", false},
      {R"({"ok":true,"seq":"99"})", false},
      {R"({"ok":true,"seq":null})", false},
      {R"({"ok":true,"seq":true})", false},
      {R"({"ok":true,"seq":[1]})", false},
      {R"({"ok":true,"seq":18446744073709551615})", false},
      {R"({"ok":true,"seq":1})", true},
      {R"({"ok":true})", true},
  };
  for (const auto& c : cas) {
    EtatSync e = etat_actif();
    items_mettre_en_attente(e, "initial", {message("a")}, T0);
    auto l = lot_preparer(e, T0, false, aucun_cmid);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->lot.seq, 1u);
    EXPECT_EQ(lot_accuse_appliquer(e, 1, Json::parse(c.reponse), T0 + 100), c.accuse) << c.reponse;
    EXPECT_EQ(e.lots.empty(), c.accuse) << c.reponse;
    // An ignored answer leaves the batch in flight, not paused as refused.
    EXPECT_EQ(e.lot_en_vol.has_value(), !c.accuse) << c.reponse;
  }
}

TEST(LotsSync, RejeuApresReconnexionOuRedemarrage) {
  EtatSync e = etat_actif();
  items_mettre_en_attente(e, "initial", {message("a"), message("b")}, T0);
  auto l = lot_preparer(e, T0, false, aucun_cmid);
  ASSERT_TRUE(l);
  items_mettre_en_attente(e, "initial", {message("c")}, T0);

  // The connection drops: the waiting items go, the batch and its keys stay.
  e.active = false;
  e.lot_en_vol.reset();
  sync_reinitialiser(e);
  EXPECT_TRUE(e.en_attente.empty());
  EXPECT_EQ(e.cles, (std::set<std::string>{"m:a", "m:b"}));
  EXPECT_FALSE(lot_preparer(e, T0 + 60'000, false, aucun_cmid));  // off until asked again

  // The gateway asks again: the same batch leaves first, under its number.
  e.active = true;
  e.prochain_lot.reset();
  auto rejoue = lot_preparer(e, T0 + 60'000, false, aucun_cmid);
  ASSERT_TRUE(rejoue);
  EXPECT_EQ(rejoue->lot.seq, l->lot.seq);
  EXPECT_EQ(rejoue->lot.items, l->lot.items);

  // A restart: the batches as stored come back and are replayed the same way.
  auto relus = lots_lire(lots_serialiser(e.lots));
  ASSERT_TRUE(relus.ok()) << relus.erreur();
  EtatSync apres;
  apres.lots = *relus;
  apres.curseur.seq = 1;
  sync_reinitialiser(apres);
  apres.active = true;
  auto apres_lot = lot_preparer(apres, T0, false, aucun_cmid);
  ASSERT_TRUE(apres_lot);
  EXPECT_EQ(apres_lot->lot.seq, 1u);
  EXPECT_EQ(apres_lot->lot.items, l->lot.items);
  items_mettre_en_attente(apres, "reprise", {message("a")}, T0);
  EXPECT_TRUE(apres.en_attente.empty());  // still pending: deduplicated
}

// Every batch number written reads back at the next start: the last number
// the readers take is used, and no batch is made after it.
TEST(LotsSync, NumeroDeLotALaBorne) {
  constexpr uint64_t BORNE = bureau_json::NUMERO_JSON_MAX;
  const std::string arret = "Bureau : numéro de lot au plus haut, synchronisation de la boîte partagée arrêtée";
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  EtatSync e = etat_actif();
  e.curseur.seq = BORNE - 1;
  items_mettre_en_attente(e, "initial", {message("a")}, T0);
  auto l = lot_preparer(e, T0, false, aucun_cmid);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->lot.seq, BORNE);
  auto lots = lots_lire(lots_serialiser(e.lots));
  ASSERT_TRUE(lots.ok()) << lots.erreur();
  EXPECT_EQ(lots->front().seq, BORNE);
  ASSERT_TRUE(lot_accuse_appliquer(e, BORNE, Json{{"ok", true}}, T0 + 100));

  // At the bound: no batch, the sync stops with one line, the numbers stay
  // readable.
  items_mettre_en_attente(e, "direct", {message("b"), message("c")}, T0 + 100);
  EXPECT_FALSE(lot_preparer(e, T0 + 5'000, false, aucun_cmid));
  EXPECT_FALSE(e.active);
  EXPECT_TRUE(e.en_attente.empty());
  EXPECT_TRUE(e.cles.empty());
  EXPECT_FALSE(lot_preparer(e, T0 + 10'000, false, aucun_cmid));
  EXPECT_EQ(e.curseur.seq, BORNE);
  auto curseur = curseur_sync_lire(curseur_sync_serialiser(e.curseur));
  ASSERT_TRUE(curseur.ok()) << curseur.erreur();
  EXPECT_EQ(curseur->seq, BORNE);
  EXPECT_EQ(lignes, std::vector<std::string>{arret});

  // Asked again, the same: one more line, nothing queued.
  e.active = true;
  items_mettre_en_attente(e, "direct", {message("d")}, T0 + 20'000);
  EXPECT_FALSE(lot_preparer(e, T0 + 20'000, false, aucun_cmid));
  EXPECT_FALSE(lot_preparer(e, T0 + 30'000, false, aucun_cmid));
  EXPECT_EQ(lignes, (std::vector<std::string>{arret, arret}));
  diagnostic_observer({});
}

TEST(LotsSync, FusionDansLeCurseurEtSesPlafonds) {
  CurseurSync c;
  c.chats = {{"vieux@c.us", 50}};
  std::vector<Json> items;
  for (int i = 0; i < 1'000; ++i)
    items.push_back(*item_normaliser(message("m" + std::to_string(i), std::to_string(3'360'000'000 + i) + "@c.us",
                                             1'000 + i)));
  items.push_back(*item_normaliser(message("m5", "3360000005@c.us", 9'999)));  // the same id again
  Json fractionnaire = *item_normaliser(message("f", "33611111111@c.us"));
  fractionnaire["t"] = 12.5;
  items.push_back(fractionnaire);
  items.push_back(Json{{"type", "discussion"}, {"chatId", "33622222222@c.us"}, {"t", 99'999}});
  curseur_fusionner(c, items);

  // 1,001 chats: the oldest goes; the newest time of a chat wins.
  EXPECT_EQ(c.chats.size(), 1'000u);
  EXPECT_FALSE(c.chats.contains("vieux@c.us"));
  EXPECT_EQ(c.chats.at("3360000005@c.us"), 9'999);
  EXPECT_FALSE(c.chats.contains("33611111111@c.us"));
  EXPECT_EQ(c.vus.size(), 1'000u);

  std::vector<Json> encore;
  for (int i = 1'000; i < 2'500; ++i) encore.push_back(*item_normaliser(message("m" + std::to_string(i))));
  curseur_fusionner(c, encore);
  EXPECT_EQ(c.vus.size(), 2'000u);
  EXPECT_EQ(c.vus.front(), "m500");
  EXPECT_EQ(c.vus.back(), "m2499");
}

}  // namespace
