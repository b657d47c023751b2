/*
 * Checks the desk's saved files in both directions: the exact bytes written, and what a load makes
 * of sound or damaged text. Table rows put a text on disk, load it, then compare the value and the
 * diagnostic lines; lignes() gives what was recorded since its last call, so it has to be read in
 * every row. A damaged file does not fail the caller: the load gives a fresh or empty value and,
 * save for text that is not UTF-8, one line saying why. The last test prunes an index in memory,
 * without any file.
 */
#include <gtest/gtest.h>

#include <string>

#include "bureau/chargement.h"
#include "bureau/dossier_bureau.h"
#include "bureau/fichiers_bureau.h"

using namespace kaldo;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Fichiers = DossierBureau;
constexpr int64_t T = 1'700'000'000;

}  // namespace

TEST_F(Fichiers, CurseurDesEntrants) {
  struct Cas {
    const char* nom;
    std::string texte;
    // A t equal to T marks a fresh cursor, and the file check in the loop relies on that: no row's
    // text may hold 1700000000 itself.
    Curseur attendu;
    Lignes lignes;
  } cas[] = {
      {"complet", R"({"t":12,"vus":["a","é"]})", {12, {"a", "é"}}, {}},
      {"vus absent", R"({"t":12,"autre":null})", {12, {}}, {}},
      {"t négatif", R"({"t":-5,"vus":[]})", {T, {}}, {"Bureau : wa-entrants.json invalide, curseur neuf"}},
      {"t absent", R"({"vus":[]})", {T, {}},
       {"Bureau : wa-entrants.json illisible (clé « t » manquante), curseur neuf"}},
      {"t fractionnaire", R"({"t":1.0})", {T, {}},
       {"Bureau : wa-entrants.json illisible (type invalide pour « t » : un nombre entier attendu, un nombre reçu), "
        "curseur neuf"}},
      {"clé en double", R"({"t":1,"t":2})", {T, {}},
       {"Bureau : wa-entrants.json illisible (clé « t » en double), curseur neuf"}},
      {"vus pas des textes", R"({"t":1,"vus":[1]})", {T, {}},
       {"Bureau : wa-entrants.json illisible (type invalide pour « vus[0] » : un texte attendu, un nombre entier "
        "reçu), curseur neuf"}},
      {"pas de l'UTF-8 : comme absent", "{\"t\":1,\"vus\":[\"\xFF\"]}", {T, {}}, {}},
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_ENTRANTS, c.texte);
    EXPECT_EQ(curseur_charger(dossier, T), c.attendu) << c.nom;
    EXPECT_EQ(lignes(), c.lignes) << c.nom;
    // A fresh cursor is written at once; a read one is left as it is.
    EXPECT_EQ(lire(FICHIER_ENTRANTS), c.attendu.t == T ? curseur_serialiser(c.attendu) : c.texte) << c.nom;
  }
  // A missing file gives a fresh cursor too, saved at once and without a line; the single line
  // expected at the end of the test confirms it.
  fs::remove(dossier / FICHIER_ENTRANTS);
  EXPECT_EQ(curseur_charger(dossier, T), (Curseur{T, {}}));
  EXPECT_EQ(lire(FICHIER_ENTRANTS), R"({"t":1700000000,"vus":[]})");

  Curseur long_{7, {}};
  // A save and a load keep the last 500: of id0 to id502 the three oldest go, so id3 comes first.
  for (int i = 0; i < 503; ++i) long_.vus.push_back("id" + std::to_string(i));
  curseur_ecrire(long_, dossier);
  Curseur lu = curseur_charger(dossier, T);
  ASSERT_EQ(lu.vus.size(), 500u);
  EXPECT_EQ(lu.vus.front(), "id3");
  curseur_ecrire(long_, dossier / "absent");
  EXPECT_EQ(lignes(), Lignes{"Bureau : curseur des entrants non sauvegardé (No such file or directory)"});
}

TEST_F(Fichiers, CurseurDeLaBoitePartagee) {
  // The quotes and accents in a chat name test escaping, and -2 shows that a chat's value may be
  // negative although seq may not.
  CurseurSync c{9, {{"33600000000@c.us", 1700000000}, {"groupe \"é\"@g.us", -2}}, {"m1", "m2"}};
  const std::string octets = R"({"seq":9,"chats":{"33600000000@c.us":1700000000,"groupe \"é\"@g.us":-2},"vus":["m1","m2"]})";
  curseur_sync_ecrire(c, dossier);
  EXPECT_EQ(lire(FICHIER_SYNC), octets);
  EXPECT_EQ(curseur_sync_lire(octets).valeur(), c);
  curseur_sync_ecrire(CurseurSync{}, std::nullopt);  // no folder: nothing

  struct Cas {
    const char* nom;
    // The limit for seq is 2^53: 9007199254740992 is read and the next integer refused, as is
    // 2^64-1, which would still fit 64 unsigned bits. A repeated key is tolerated among the chats,
    // where the last value wins, but not at the top level. The row with a null byte states its
    // length, 5, because a plain literal would stop at {} and look valid.
    std::string texte;
    CurseurSync attendu;
    Lignes lignes;
  } cas[] = {
      {"vide", "{}", {}, {}},
      {"chat en double : la dernière valeur", R"({"chats":{"a":1,"b":2,"a":3}})", {0, {{"a", 3}, {"b", 2}}, {}}, {}},
      {"seq négatif", R"({"seq":-1})", {},
       {"Bureau : wa-sync.json illisible (nombre hors limites pour « seq »), curseur vide"}},
      {"seq de 2^53", R"({"seq":9007199254740992})", {9007199254740992u, {}, {}}, {}},
      {"seq au-delà de 2^53", R"({"seq":9007199254740993})", {},
       {"Bureau : wa-sync.json illisible (nombre hors limites pour « seq »), curseur vide"}},
      {"seq de 2^64-1", R"({"seq":18446744073709551615})", {},
       {"Bureau : wa-sync.json illisible (nombre hors limites pour « seq »), curseur vide"}},
      {"octet nul après la valeur", std::string("{}\0xx", 5), {},
       {"Bureau : wa-sync.json illisible (JSON invalide (octet 2) : octet nul), curseur vide"}},
      {"clé en double hors des chats", R"({"seq":1,"seq":2})", {},
       {"Bureau : wa-sync.json illisible (clé « seq » en double), curseur vide"}},
      {"chat fractionnaire", R"({"chats":{"a":1.5}})", {},
       {"Bureau : wa-sync.json illisible (type invalide pour « chats.a » : un nombre entier attendu, un nombre reçu), "
        "curseur vide"}},
  };
  for (const auto& k : cas) {
    ecrire(FICHIER_SYNC, k.texte);
    EXPECT_EQ(curseur_sync_charger(dossier), k.attendu) << k.nom;
    EXPECT_EQ(lignes(), k.lignes) << k.nom;
  }
  CurseurSync long_;
  for (int i = 0; i < 2005; ++i) long_.vus.push_back(std::to_string(i));
  curseur_sync_ecrire(long_, dossier);
  auto lu = curseur_sync_charger(dossier);
  ASSERT_EQ(lu.vus.size(), 2000u);
  EXPECT_EQ(lu.vus.front(), "5");
}

TEST_F(Fichiers, LotsDeLaBoitePartagee) {
  // Written out of order, 9, 7, 8, and with a bare 3 among the items: writing and lots_lire keep
  // both as they are, while lots_charger sorts by seq.
  FileLots lots = {{9, {json{{"id", "b"}, {"texte", "é"}}}}, {7, {json{{"id", "a"}}, json(3)}}, {8, {}}};
  const std::string octets = R"([{"seq":9,"items":[{"id":"b","texte":"é"}]},{"seq":7,"items":[{"id":"a"},3]},{"seq":8,"items":[]}])";
  lots_ecrire(lots, dossier);
  EXPECT_EQ(lire(FICHIER_LOTS), octets);
  EXPECT_EQ(lots_lire(octets).valeur(), lots);
  FileLots tries = lots_charger(dossier);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0].seq, 7u);
  EXPECT_EQ(tries[2].seq, 9u);

  struct Cas {
    const char* nom;
    std::string texte;
    // Holds just the part between the parentheses of the line. Positions count from 0, so [1].seq
    // is the second lot. The nested row opens 600 arrays, beyond the limit of 512.
    std::string erreur;
  } cas[] = {
      {"items absent", R"([{"seq":1}])", "clé « [0].items » manquante"},
      {"seq absent", R"([{"seq":1,"items":[]},{"items":[]}])", "clé « [1].seq » manquante"},
      {"seq négatif", R"([{"seq":-1,"items":[]}])", "nombre hors limites pour « [0].seq »"},
      {"seq au-delà de 2^53", R"([{"seq":1,"items":[]},{"seq":9007199254740993,"items":[]}])",
       "nombre hors limites pour « [1].seq »"},
      {"seq de 2^64-1", R"([{"seq":18446744073709551615,"items":[]}])", "nombre hors limites pour « [0].seq »"},
      {"octet nul après la valeur", std::string("[]\0[]", 5), "JSON invalide (octet 2) : octet nul"},
      {"clé en double dans un article", R"([{"seq":1,"items":[{"a":1,"a":1}]}])", "clé « a » en double"},
      {"pas un tableau", R"({"seq":1,"items":[]})", "type invalide pour « fichier » : un tableau attendu, un objet reçu"},
      {"trop imbriqué", R"([{"seq":1,"items":[)" + std::string(600, '[') + std::string(600, ']') + "]}]",
       "JSON trop imbriqué (plus de 512 niveaux)"},
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_LOTS, c.texte);
    // One bad lot discards the whole file: the row whose second lot lacks seq has a sound first
    // one, which is not returned either.
    EXPECT_TRUE(lots_charger(dossier).empty()) << c.nom;
    EXPECT_EQ(lignes(), Lignes{"Bureau : wa-sync-lots.json illisible (" + c.erreur + "), aucun lot à rejouer"}) << c.nom;
  }

  // The labelled save's failure line: the singular template, the plural label.
  lots_ecrire(lots, dossier / "absent");
  EXPECT_EQ(lignes(), Lignes{"Bureau : lots de la boîte partagée non sauvegardé (No such file or directory)"});
}

TEST_F(Fichiers, IndexDesEnvois) {
  IndexWa index = {{"true_33@c.us_A", {"att-1", "msg-1", "cmid-é", T, 2}},
                   {"true_33@c.us_B", {"att-2", "msg-2", "msg-2", T + 1, 0}}};
  const std::string octets =
      R"({"true_33@c.us_A":{"attempt_id":"att-1","message_id":"msg-1","cmid":"cmid-é","t":1700000000,"ack":2},)"
      R"("true_33@c.us_B":{"attempt_id":"att-2","message_id":"msg-2","cmid":"msg-2","t":1700000001,"ack":0}})";
  index_ecrire(index, dossier);
  EXPECT_EQ(lire(FICHIER_INDEX), octets);
  EXPECT_EQ(index_lire(octets).valeur(), index);

  // Has no ack, so the rows built on it also expect the default of 0.
  const std::string entree = R"({"attempt_id":"a","message_id":"m","cmid":"c","t":1700000000})";
  struct Cas {
    const char* nom;
    std::string texte;
    size_t entrees;
    Lignes lignes;
  } cas[] = {
      {"ack absent", R"({"w":)" + entree + "}", 1, {}},
      {"id en double : la dernière entrée", R"({"w":{"attempt_id":"x"},"w":)" + entree + "}", 1, {}},
      {"cmid absent", R"({"w":{"attempt_id":"a","message_id":"m","t":1}})", 0,
       {"Bureau : bureau-wa-ids.json illisible (clé « w.cmid » manquante), index vide"}},
      {"clé en double dans une entrée", R"({"w":{"attempt_id":"a","attempt_id":"b","message_id":"m","cmid":"c","t":1}})", 0,
       {"Bureau : bureau-wa-ids.json illisible (clé « attempt_id » en double), index vide"}},
      {"texte après la valeur", "{}x", 0,
       {"Bureau : bureau-wa-ids.json illisible (JSON invalide (octet 3) : parse error at line 1, column 3: syntax "
        "error while parsing value - invalid literal; last read: '{}x'; expected end of input), index vide"}},
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_INDEX, c.texte);
    IndexWa lu = index_charger(dossier, T);
    EXPECT_EQ(lu.size(), c.entrees) << c.nom;
    if (c.entrees) {
      // In the row with the id twice, the first entry lacks most of its keys, yet no line appears:
      // the last one replaces it and is the one checked.
      EXPECT_EQ(lu.at("w"), (EntreeIndex{"a", "m", "c", T, 0})) << c.nom;
    }
    EXPECT_EQ(lignes(), c.lignes) << c.nom;
  }

  IndexVerrouille partage;
  partage.entrees = index;
  EXPECT_EQ(index_cmid_chercher(partage, "true_33@c.us_A"), "cmid-é");
  EXPECT_EQ(index_cmid_chercher(partage, "inconnu"), std::nullopt);
}

TEST(Elagage, IndexAuxBornes) {
  // 20,005 recent entries: the 5 with the smallest t go, whatever their ids.
  IndexWa index;
  // 7919 and 20,005 share no factor, so i * 7919 % 20,005 takes each value from 0 to 20,004 once,
  // in an order unrelated to the ids. The entries with 20,000 to 20,004 are the oldest, and all
  // are far younger than 30 days, so the count limit alone applies.
  for (int i = 0; i < 20'005; ++i) index["id" + std::to_string(i)] = {"a", "m", "c", T - (i * 7919) % 20'005, 1};
  index_elaguer(index, T);
  ASSERT_EQ(index.size(), 20'000u);
  for (const auto& [id, e] : index) EXPECT_GE(e.t, T - 19'999) << id;  // T - 20,004 .. T - 20,000 went

  // Exactly 30 days old goes; one second younger stays.
  IndexWa bornes = {{"a", {"a", "m", "c", T - 2'592'000, 0}}, {"b", {"a", "m", "c", T - 2'591'999, 0}}};
  // 30 days are 30 * 86,400 = 2,592,000 s; an entry goes on reaching that age, not on passing it.
  index_elaguer(bornes, T);
  ASSERT_EQ(bornes.size(), 1u);
  EXPECT_TRUE(bornes.count("b"));

  // Equal t: the map's order decides.
  IndexWa egaux;
  // Starting at 100,000 gives each key six digits, so text order is number order; with 2 entries
  // too many, the first two keys go.
  for (int i = 0; i < 20'002; ++i) egaux["k" + std::to_string(100'000 + i)] = {"a", "m", "c", T, 0};
  index_elaguer(egaux, T);
  EXPECT_FALSE(egaux.count("k100000") || egaux.count("k100001"));
  EXPECT_TRUE(egaux.count("k100002"));
}
