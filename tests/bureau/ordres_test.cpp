#include <gtest/gtest.h>

#include <string>

#include "bureau/chargement.h"
#include "bureau/dossier_bureau.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

using Registres = DossierBureau;
constexpr int64_t T0 = 1'700'000'000;

Ordre ordre(int64_t t, bool ack, EtatOrdre etat = EtatOrdre::envoye) {
  return {"m", etat, "wa", std::nullopt, std::nullopt, ack, t, std::nullopt};
}

// "a000".."a599": keys whose byte order is their number's order.
std::string cle(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "a%03d", i);
  return b;
}

const std::string ORDRE_COMPLET =
    R"({"message_id":"m1","etat":"envoye","wa_id":"true_1@c.us_AB","erreur":null,"code_erreur":null,)"
    R"("ack_serveur":true,"t":1700000000,"cmid":"c1"})";

}  // namespace

TEST_F(Registres, LectureAuDemarrageTextesAcceptesEtRefuses) {
  const std::string illisible = "Bureau : bureau-ordres.json illisible (";
  const std::string vide = "), registre vide";
  struct Cas {
    const char* nom;
    std::string texte;
    size_t ordres;
    Lignes lignes;
  } cas[] = {
      {"vide", "{}", 0, {}},
      {"optionnels absents, clé inconnue",
       R"({"x":{"message_id":"m","etat":"echoue","ack_serveur":false,"t":-3,"autre":[1]}})", 1, {}},
      {"attemptId en double : le dernier gagne",
       R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false,"t":1},"x":)" + ORDRE_COMPLET + "}", 1, {}},
      {"t absent", R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false}})", 0,
       {illisible + "clé « x.t » manquante" + vide}},
      {"t fractionnaire", R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false,"t":1.5}})", 0,
       {illisible + "type invalide pour « x.t » : un nombre entier attendu, un nombre reçu" + vide}},
      {"t avec exposant", R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false,"t":1e3}})", 0,
       {illisible + "type invalide pour « x.t » : un nombre entier attendu, un nombre reçu" + vide}},
      {"t hors limites", R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false,"t":9223372036854775808}})",
       0, {illisible + "nombre hors limites pour « x.t »" + vide}},
      {"état inconnu", R"({"x":{"message_id":"m","etat":"perdu","ack_serveur":false,"t":1}})", 0,
       {illisible + "état inconnu pour « x.etat » : perdu" + vide}},
      {"clé en double dans un ordre", R"({"x":{"message_id":"m","etat":"envoye","etat":"echoue","ack_serveur":false,"t":1}})",
       0, {illisible + "clé « etat » en double" + vide}},
      {"texte après la valeur", "{} {}", 0,
       {illisible +
        "JSON invalide (octet 4) : parse error at line 1, column 4: syntax error while parsing value - "
        "unexpected '{'; expected end of input" +
        vide}},
      {"pas un objet", "[]", 0, {illisible + "type invalide pour « fichier » : un objet attendu, un tableau reçu" + vide}},
      {"pas de l'UTF-8 : comme absent", "{\"x\xFF\":1}", 0, {}},
      // A key that the reader's error names cannot forge a second line.
      {"clé qui porte une ligne", R"({"a\nBureau : faux\u001b[2K":{"message_id":1}})", 0,
       {illisible + "type invalide pour « a\\u000ABureau : faux\\u001B[2K.message_id » : un texte attendu, un "
                    "nombre entier reçu" +
        vide}},
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_ORDRES, c.texte);
    std::vector<Sortie> refus;
    EXPECT_EQ(ordres_charger(dossier, refus).size(), c.ordres) << c.nom;
    EXPECT_EQ(refus.size(), 0u) << c.nom;
    EXPECT_EQ(lignes(), c.lignes) << c.nom;
  }
  ecrire(FICHIER_ORDRES, R"({"x":{"message_id":"m","etat":"envoye","ack_serveur":false,"t":1},"x":)" + ORDRE_COMPLET + "}");
  EXPECT_EQ(ordres_lire(lire(FICHIER_ORDRES))->at("x"),
            (Ordre{"m1", EtatOrdre::envoye, "true_1@c.us_AB", std::nullopt, std::nullopt, true, T0, "c1"}));
}

TEST_F(Registres, DemarrageRetireLesEnFileEtRepareLesEnCours) {
  const std::string texte =
      R"({"a":{"message_id":"m1","etat":"en_file","ack_serveur":false,"t":5},)"
      R"("b":{"message_id":"m2","etat":"en_cours","wa_id":"w","ack_serveur":true,"t":6,"cmid":"c"},)"
      R"("c":{"message_id":"m3","etat":"sans_whatsapp","ack_serveur":true,"t":7},)"
      R"("d":{"message_id":"m4","etat":"en_file","ack_serveur":false,"t":8}})";
  ecrire(FICHIER_ORDRES, texte);
  std::vector<Sortie> refus;
  Registre r = ordres_charger(dossier, refus);
  ASSERT_EQ(r.size(), 2u);
  // The queued orders never reached the page: each leaves with a refusal, in
  // registry order, so that the gateway may send it again.
  std::vector<std::string> refus_textes;
  for (const auto& s : refus) refus_textes.push_back(sortie_serialiser(s));
  EXPECT_EQ(refus_textes,
            (std::vector<std::string>{
                R"({"type":"refus","payload":{"attemptId":"a","code":"pas_pret",)"
                R"("detail":"interrompu : l'application s'est arrêtée avant l'envoi","messageId":"m1"}})",
                R"({"type":"refus","payload":{"attemptId":"d","code":"pas_pret",)"
                R"("detail":"interrompu : l'application s'est arrêtée avant l'envoi","messageId":"m4"}})"}));
  EXPECT_EQ(r.at("b"), (Ordre{"m2", EtatOrdre::echoue, "w", "interrompu : l'application s'est arrêtée pendant l'envoi",
                              "UNCERTAIN", false, 6, "c"}));
  EXPECT_EQ(r.at("c").etat, EtatOrdre::sans_whatsapp);
  EXPECT_EQ(lire(FICHIER_ORDRES), texte);  // written back only at the next save
}

TEST_F(Registres, EcritureOctetsExactsEtRelecture) {
  Registre r;
  r["att-2"] = {"msg \"2\"", EtatOrdre::echoue, std::nullopt, "numéro refusé\n", "INVALID_PHONE", false, -1, std::nullopt};
  r["att-1"] = {"msg-1", EtatOrdre::envoye, "true_33@c.us_X", std::nullopt, std::nullopt, true, T0, "cmid-é"};
  const std::string attendu =
      R"({"att-1":{"message_id":"msg-1","etat":"envoye","wa_id":"true_33@c.us_X","erreur":null,"code_erreur":null,)"
      R"("ack_serveur":true,"t":1700000000,"cmid":"cmid-é"},)"
      R"("att-2":{"message_id":"msg \"2\"","etat":"echoue","wa_id":null,"erreur":"numéro refusé\n",)"
      R"("code_erreur":"INVALID_PHONE","ack_serveur":false,"t":-1,"cmid":null}})";
  registre_ecrire(dossier, r, T0);
  EXPECT_EQ(lire(FICHIER_ORDRES), attendu);
  EXPECT_EQ(ordres_lire(attendu).valeur(), r);
  EXPECT_EQ(ordres_serialiser({}), "{}");
  for (auto e : {EtatOrdre::en_file, EtatOrdre::en_cours, EtatOrdre::envoye, EtatOrdre::echoue, EtatOrdre::sans_whatsapp})
    EXPECT_EQ(etat_ordre_lire(etat_ordre_texte(e)), e);

  // Failures: the line, the previous file left as it was.
  registre_ecrire(dossier / "absent", r, T0);
  EXPECT_EQ(lignes(), Lignes{"Bureau : registre des ordres non sauvegardé (No such file or directory)"});
}

TEST(Registre, UnOrdreQuiPartNAjouteAuFichierQueSaBorneAuPlus) {
  // The largest order a gateway may give, as it leaves: three identifiers of
  // 200 bytes that are all escaped six times over, the longest `t`. What it
  // adds to the registry's file (its entry and the comma before it) stays
  // within the bound the file's failing state waits for.
  const std::string id(200, '\x01');
  Registre r{{"a", ordre(T0, true)}};
  const size_t avant = ordres_serialiser(r).size();
  r[id] = {id, EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false, INT64_MIN, id};
  EXPECT_LE(ordres_serialiser(r).size() - avant, ORDRE_DEPART_OCTETS_MAX);
  EXPECT_GT(ordres_serialiser(r).size() - avant, 3 * 6 * id.size());
}

TEST(Elagage, RegistreAuxBornes) {
  struct Cas {
    const char* nom;
    int total, acquittes, vieux;  // the first `acquittes` are acknowledged, the first `vieux` of them old
    size_t reste;
  } cas[] = {
      {"600 dont 50 acquittés", 600, 50, 0, 550},
      {"510 acquittés dont 10 vieux", 510, 510, 10, 500},
      {"520 acquittés récents", 520, 520, 0, 500},
      {"500 non acquittés et 1 vieux acquitté", 501, 1, 1, 500},
      {"700 non acquittés", 700, 0, 0, 700},
  };
  for (const auto& c : cas) {
    Registre r;
    for (int i = 0; i < c.total; ++i)
      r[cle(i)] = ordre(i < c.vieux ? T0 - 172'801 : T0 - 100 + i % 7, i < c.acquittes);
    registre_ecrire(std::nullopt, r, T0);
    EXPECT_EQ(r.size(), c.reste) << c.nom;
    for (int i = c.acquittes; i < c.total; ++i) EXPECT_TRUE(r.count(cle(i))) << c.nom << " : " << cle(i);
  }

  // Exactly two days old stays; one second more goes.
  Registre r{{"a", ordre(T0 - 172'800, true)}, {"b", ordre(T0 - 172'801, true)}, {"c", ordre(T0 - 999'999, false)}};
  registre_elaguer(r, T0);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.count("a") && r.count("c"));

  // Above 500, the oldest acknowledged go first; equal t keep the map's order.
  Registre m;
  for (int i = 0; i < 503; ++i) m[cle(i)] = ordre(i < 3 ? T0 - 50 : T0 - 60, true);
  m["z"] = ordre(T0 - 70, false);
  registre_elaguer(m, T0);
  EXPECT_EQ(m.size(), 500u);
  for (int i = 3; i <= 6; ++i) EXPECT_FALSE(m.count(cle(i))) << cle(i);
  EXPECT_TRUE(m.count(cle(0)) && m.count(cle(7)) && m.count("z"));
}

// A gateway that never acknowledges: nothing it has not acknowledged is ever
// pruned (an order sent is the memory that it must not go out twice, a final
// one an outcome still owed); past the hard bound the registry says it is
// full, and the intake refuses new orders instead.
TEST(Elagage, PlafondSansAccusesRienDeDuNePart) {
  Registre r;
  // 300 orders waiting or in flight, older than everything else.
  for (int i = 0; i < 300; ++i)
    r["q" + std::to_string(i)] = ordre(T0 - 100'000, false, i % 2 ? EtatOrdre::en_cours : EtatOrdre::en_file);
  // 900 final orders of each kind, unacknowledged, and one acknowledged.
  const EtatOrdre finaux[] = {EtatOrdre::echoue, EtatOrdre::envoye, EtatOrdre::sans_whatsapp};
  for (int i = 0; i < 900; ++i) r["f" + std::to_string(i)] = ordre(T0 - 1'000 + i, false, finaux[i % 3]);
  r["ack"] = ordre(T0 - 5'000, true);
  registre_ecrire(std::nullopt, r, T0);
  // Above 500 the acknowledged one goes; nothing else does.
  EXPECT_EQ(r.size(), 1'200u);
  EXPECT_FALSE(r.count("ack"));
  EXPECT_TRUE(registre_plein(r));

  struct Cas {
    size_t ordres;
    bool plein;
  } cas[] = {{ORDRES_PLAFOND - 1, false}, {ORDRES_PLAFOND, true}, {ORDRES_PLAFOND + 50, true}};
  for (const auto& c : cas) {
    Registre envoyes;
    for (size_t i = 0; i < c.ordres; ++i) {
      auto o = ordre(T0 - 2'000 + static_cast<int64_t>(i), false, i % 2 ? EtatOrdre::envoye : EtatOrdre::echoue);
      if (!(i % 2)) o.code_erreur = "UNCERTAIN";
      envoyes["e" + std::to_string(i)] = o;
    }
    registre_elaguer(envoyes, T0);
    EXPECT_EQ(envoyes.size(), c.ordres);
    EXPECT_EQ(registre_plein(envoyes), c.plein) << c.ordres;
  }
}
