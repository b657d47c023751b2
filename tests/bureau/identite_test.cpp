#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bureau/appairage.h"
#include "bureau/dossier_bureau.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/index_wa.h"
#include "bureau/ordres.h"
#include "plateforme/fichiers.h"
#include "plateforme/machine.h"
#include "plateforme/protection.h"
#include "plateforme/unicode.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

using Identites = DossierBureau;

Identite exemple() {
  return {"https://passerelle.tolvane.test", "jeton-0123456789", "poste-7", "Caisse d'entrée", std::nullopt,
          "orla.kaldo.test"};
}

// bureau.json, the six queue files and a file that is not the desk's.
void tout_ecrire(const DossierBureau& d) {
  for (auto nom : FICHIERS_FILES_BUREAU) d.ecrire(nom, "{}");
  d.ecrire("config.json", R"({"subdomain":"orla.kaldo.test"})");
}

}  // namespace

TEST_F(Identites, LectureDesTextesAcceptesEtRefuses) {
  const std::string ligne_illisible = "Bureau : bureau.json illisible (";
  struct Cas {
    const char* nom;
    std::string texte;
    std::optional<Identite> attendu;
    Lignes lignes;
  } cas[] = {
      {"complet, jeton en clair",
       R"({"u":"https://passerelle.tolvane.test","token":"t1","device_id":"d","name":"n","shop_name":"Orla","magasin":"orla.kaldo.test"})",
       Identite{"https://passerelle.tolvane.test", "t1", "d", "n", "Orla", "orla.kaldo.test"}, {}},
      {"autre ordre, clé inconnue, nuls",
       R"({"autre":1,"name":"n","device_id":"d","token":"t1","u":"https://passerelle.tolvane.test","shop_name":null,"magasin":null})",
       Identite{"https://passerelle.tolvane.test", "t1", "d", "n", std::nullopt, std::nullopt}, {}},
      {"forme tableau sans magasin", R"(["https://passerelle.tolvane.test","t1","d","n","Orla"])",
       Identite{"https://passerelle.tolvane.test", "t1", "d", "n", "Orla", std::nullopt}, {}},
      {"forme tableau sans shop_name", R"(["https://passerelle.tolvane.test","t1","d","n"])", std::nullopt,
       {ligne_illisible + "tableau trop court pour l'enregistrement (4 valeurs, 5 attendues))"}},
      {"jeton vide", R"({"u":"https://passerelle.tolvane.test","token":"","device_id":"d","name":"n"})", std::nullopt, {}},
      {"clé requise absente", R"({"u":"https://passerelle.tolvane.test","token":"t1","name":"n"})", std::nullopt,
       {ligne_illisible + "clé « device_id » manquante)"}},
      {"mauvais type", R"({"u":"https://passerelle.tolvane.test","token":7,"device_id":"d","name":"n"})", std::nullopt,
       {ligne_illisible + "type invalide pour « token » : un texte attendu, un nombre entier reçu)"}},
      {"clé en double", R"({"u":"a","u":"b","token":"t1","device_id":"d","name":"n"})", std::nullopt,
       {ligne_illisible + "clé « u » en double)"}},
      {"texte après la valeur", R"(["u","t","d","n"] x)", std::nullopt,
       {ligne_illisible +
        "JSON invalide (octet 19) : parse error at line 1, column 19: syntax error while parsing value - "
        "invalid literal; last read: '\"n\"] x'; expected end of input)"}},
      {"pas de l'UTF-8", "[\"u\",\"t\xFF\",\"d\",\"n\"]", std::nullopt,
       {ligne_illisible +
        "JSON invalide (octet 8) : parse error at line 1, column 8: syntax error while parsing value - "
        "invalid string: ill-formed UTF-8 byte; last read: '\"t\\xFF')"}},  // the byte escaped
  };
  for (const auto& c : cas) {
    ecrire(FICHIER_IDENTITE, c.texte);
    EXPECT_EQ(identite_lire(dossier), c.attendu) << c.nom;
    EXPECT_EQ(lignes(), c.lignes) << c.nom;
    EXPECT_EQ(lire(FICHIER_IDENTITE), c.texte) << c.nom << " : la lecture ne touche pas au fichier";
  }
  fs::remove(dossier / FICHIER_IDENTITE);
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  fs::create_directory(dossier / FICHIER_IDENTITE);  // unreadable
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), Lignes{});
}

// The token goes wherever `u` says, and the socket takes `u` as it is
// written: only the very address pairing writes for the configured gateway
// makes an identity, not another spelling a URL parser would take as the same.
TEST_F(Identites, AdresseAutreQueCelleDeLAppairageRendLIdentiteIndisponible) {
  const Lignes refusee = {"Bureau : adresse de bureau.json non autorisée, identité indisponible"};
  const std::string hote = hote_passerelle_configure();
  struct Cas {
    std::string u;
    bool acceptee;
  } cas[] = {
      {"https://" + hote, true},
      {"https://" + hote + "/", false},
      {"HTTPS://" + texte_majuscules(hote), false},
      {"https://" + texte_majuscules(hote), false},
      {"https://" + hote.substr(0, 2) + "%" + [&] {
         char h[3];
         std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(hote[2]));
         return std::string(h);
       }() + hote.substr(3), false},  // a host the parser decodes
      {"https://" + hote + "\\", false},  // read as "/" by the parser
      {"https://" + hote + ".", false},
      {"http://" + hote, false},
      {"file:///etc/passwd", false},
      {"https://" + hote + ":8443", false},
      {"https://" + hote + ":443", false},
      {"https://" + hote.substr(0, 3) + "\t" + hote.substr(3), false},
      {"https://" + hote + "\n", false},
      {"", false},
      {"https://", false},
      {"https://autre.tolvane.test", false},
      {"https://" + hote + ".ailleurs.example", false},
      {"https://moi@" + hote, false},
      {"https://" + hote + "/api", false},
      {"https://" + hote + "?x=1", false},
      {"https://" + hote + "#x", false},
      {" https://" + hote, false},
      {"wss://" + hote, false},
  };
  for (const auto& c : cas) {
    Identite i = exemple();
    i.u = c.u;
    ecrire(FICHIER_IDENTITE, identite_serialiser(i));
    auto lu = identite_lire(dossier);
    EXPECT_EQ(lu.has_value(), c.acceptee) << c.u;
    EXPECT_EQ(lignes(), c.acceptee ? Lignes{} : refusee) << c.u;
    // Nothing follows an identity that is not one: no reconciliation either.
    if (!c.acceptee) {
      EXPECT_EQ(bureau_concilier(dossier, std::string("autre.kaldo.test")), Conciliation::rien) << c.u;
    }
    lignes();
  }
}

// The status poll reads the file every second or two: a fault is told once
// while it lasts, and again once the file has changed or was read without it.
TEST_F(Identites, DefautDuFichierDitUneFoisTantQuIlDure) {
  const Lignes refusee = {"Bureau : adresse de bureau.json non autorisée, identité indisponible"};
  Identite mauvaise = exemple();
  mauvaise.u = "https://ailleurs.test";
  ecrire(FICHIER_IDENTITE, identite_serialiser(mauvaise));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(bureau_concilier(dossier, "autre.kaldo.test"), Conciliation::rien);
  EXPECT_EQ(lignes(), refusee);

  // Another content with the same fault: told again, once.
  mauvaise.name = "Caisse 2";
  ecrire(FICHIER_IDENTITE, identite_serialiser(mauvaise));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), refusee);

  // Read without the fault in between: the same content tells it again.
  const std::string octets = identite_serialiser(mauvaise);
  ecrire(FICHIER_IDENTITE, identite_serialiser(exemple()));
  EXPECT_EQ(identite_lire(dossier), exemple());
  ecrire(FICHIER_IDENTITE, octets);
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), refusee);

  // A file that does not parse keeps its own line at every reading.
  ecrire(FICHIER_IDENTITE, "[");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes().size(), 2u);
}

TEST_F(Identites, EcritureOctetsExactsEtRelecture) {
  Identite i = exemple();
  i.token = "PROTEGE";
  EXPECT_EQ(identite_serialiser(i),
            "{\n"
            "  \"u\": \"https://passerelle.tolvane.test\",\n"
            "  \"token\": \"PROTEGE\",\n"
            "  \"device_id\": \"poste-7\",\n"
            "  \"name\": \"Caisse d'entrée\",\n"
            "  \"shop_name\": null,\n"
            "  \"magasin\": \"orla.kaldo.test\"\n"
            "}");
  i.magasin.reset();
  i.shop_name = "Épicerie \"Orla\"";
  EXPECT_EQ(identite_serialiser(i),
            "{\n"
            "  \"u\": \"https://passerelle.tolvane.test\",\n"
            "  \"token\": \"PROTEGE\",\n"
            "  \"device_id\": \"poste-7\",\n"
            "  \"name\": \"Caisse d'entrée\",\n"
            "  \"shop_name\": \"Épicerie \\\"Orla\\\"\"\n"
            "}");

  // Through the file: the token is protected on disk, the rest as above.
  const fs::path neuf = dossier / "donnees" / "kaldo";  // made on first write
  ASSERT_TRUE(identite_ecrire(neuf, exemple()).ok());
  EXPECT_EQ(identite_lire(neuf), exemple());
  std::ifstream f(neuf / FICHIER_IDENTITE);
  std::string disque{std::istreambuf_iterator<char>(f), {}};
  EXPECT_EQ(disque.find("jeton-0123456789"), std::string::npos);
  // Bound to this computer whenever it has an identity.
  const std::string_view forme = id_machine() ? PREFIXE_PROTEGE : PREFIXE_PROTEGE_V1;
  EXPECT_NE(disque.find("\"token\": \"" + std::string(forme)), std::string::npos);
  EXPECT_NE(disque.find("\"name\": \"Caisse d'entrée\""), std::string::npos);
  EXPECT_FALSE(fs::exists(fichier_chemin_temporaire(neuf / FICHIER_IDENTITE)));
  EXPECT_EQ(lignes(), Lignes{});
}

TEST_F(Identites, JetonProtegeQuiNeSOuvrePasRendLIdentiteIndisponible) {
  // Written in another folder, so under another key.
  const fs::path ailleurs = dossier / "ailleurs";
  ASSERT_TRUE(identite_ecrire(ailleurs, exemple()).ok());
  std::ifstream f(ailleurs / FICHIER_IDENTITE);
  const std::string octets{std::istreambuf_iterator<char>(f), {}};
  ASSERT_TRUE(secret_proteger(dossier, "clé d'ici").ok());
  ecrire(FICHIER_IDENTITE, octets);
  tout_ecrire(*this);

  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), Lignes{"Bureau : jeton de bureau.json non déchiffré (texte protégé sous une autre clé "
                             "ou endommagé), identité indisponible"});
  // No detach for a desk that cannot be read: even another shop changes
  // nothing. The same file read again tells nothing new.
  EXPECT_EQ(bureau_concilier(dossier, "autre.kaldo.test"), Conciliation::rien);
  EXPECT_EQ(lignes(), Lignes{});
  EXPECT_EQ(lire(FICHIER_IDENTITE), octets);
  for (auto nom : FICHIERS_FILES_BUREAU) EXPECT_TRUE(existe(nom)) << nom;

  // The key file lost: same answer.
  fs::remove(cle_protection_chemin(dossier));
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), Lignes{"Bureau : jeton de bureau.json non déchiffré (clé de protection illisible : No such "
                             "file or directory), identité indisponible"});
  EXPECT_EQ(lire(FICHIER_IDENTITE), octets);
}

TEST_F(Identites, JetonDeLaFormeSansPosteReecritLieACePoste) {
  const auto ici = id_machine();
  if (!ici) GTEST_SKIP() << "ce poste n'a pas d'identité (/etc/machine-id, /var/lib/dbus/machine-id)";
  // A file of an older version: the token sealed under the key file alone.
  Identite ancienne = exemple();
  ancienne.token = secret_proteger(dossier, exemple().token, std::nullopt).valeur();
  ASSERT_TRUE(ancienne.token.starts_with(PREFIXE_PROTEGE_V1));
  ecrire(FICHIER_IDENTITE, identite_serialiser(ancienne));

  EXPECT_EQ(identite_lire(dossier), exemple());
  EXPECT_EQ(lignes(), Lignes{});
  // Written again at once, bound to this computer, every other byte the same.
  auto relu = lire(FICHIER_IDENTITE);
  const std::string debut = "\"token\": \"";
  auto p = relu.find(debut + std::string(PREFIXE_PROTEGE));
  ASSERT_NE(p, std::string::npos) << relu;
  const std::string jeton = relu.substr(p + debut.size(), relu.find('"', p + debut.size()) - p - debut.size());
  Identite neuve = exemple();
  neuve.token = jeton;
  EXPECT_EQ(relu, identite_serialiser(neuve));
  EXPECT_EQ(secret_deproteger(dossier, jeton, ici).valeur(), exemple().token);
  EXPECT_EQ(identite_lire(dossier), exemple());
  EXPECT_EQ(lire(FICHIER_IDENTITE), relu);  // nothing more to rewrite

  // The same folder on another computer: no token, the existing line, the
  // file left as it is.
  const std::string autre_poste(32, *ici == std::string(32, 'f') ? 'e' : 'f');
  Identite ailleurs = exemple();
  ailleurs.token = secret_proteger(dossier, exemple().token, autre_poste).valeur();
  const std::string octets = identite_serialiser(ailleurs);
  ecrire(FICHIER_IDENTITE, octets);
  EXPECT_EQ(identite_lire(dossier), std::nullopt);
  EXPECT_EQ(lignes(), Lignes{"Bureau : jeton de bureau.json non déchiffré (texte protégé sous une autre clé "
                             "ou endommagé), identité indisponible"});
  EXPECT_EQ(lire(FICHIER_IDENTITE), octets);
}

// The rewrite of an older file is tried once for a content of the file, not
// at every reading: a failure is told once, and the identity read all the same.
TEST_F(Identites, ReecritureQuiEchoueTenteeUneFoisParContenu) {
  if (!id_machine()) GTEST_SKIP() << "ce poste n'a pas d'identité (/etc/machine-id, /var/lib/dbus/machine-id)";
  auto ancienne = [&] {
    Identite i = exemple();
    i.token = secret_proteger(dossier, exemple().token, std::nullopt).valeur();
    return identite_serialiser(i);
  };
  const std::string octets = ancienne();
  ecrire(FICHIER_IDENTITE, octets);
  fs::create_directory(fichier_chemin_temporaire(dossier / FICHIER_IDENTITE));  // the rewrite cannot land
  for (int i = 0; i < 5; ++i) EXPECT_EQ(identite_lire(dossier), exemple());
  EXPECT_EQ(lignes(), Lignes{"Bureau : jeton de bureau.json non protégé pour ce poste (Is a directory)"});
  EXPECT_EQ(lire(FICHIER_IDENTITE), octets);

  // The cause gone, the same content is not tried again in this run...
  fs::remove(fichier_chemin_temporaire(dossier / FICHIER_IDENTITE));
  EXPECT_EQ(identite_lire(dossier), exemple());
  EXPECT_EQ(lire(FICHIER_IDENTITE), octets);
  // ...but a new content is, at its first reading.
  const std::string autres = ancienne();
  ASSERT_NE(autres, octets);
  ecrire(FICHIER_IDENTITE, autres);
  EXPECT_EQ(identite_lire(dossier), exemple());
  EXPECT_NE(lire(FICHIER_IDENTITE).find("\"token\": \"" + std::string(PREFIXE_PROTEGE)), std::string::npos);
  EXPECT_EQ(lignes(), Lignes{});
}

TEST_F(Identites, SansCleNiFichierEnClair) {
  fs::create_directory(cle_protection_chemin(dossier));  // the key cannot be made
  auto r = identite_ecrire(dossier, exemple());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "jeton non protégé : clé de protection illisible : Is a directory");
  EXPECT_FALSE(existe(FICHIER_IDENTITE));
  EXPECT_FALSE(fs::exists(fichier_chemin_temporaire(dossier / FICHIER_IDENTITE)));
  for (const auto& e : fs::recursive_directory_iterator(dossier)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(lire(e.path().filename().string()).find("jeton-0123"), std::string::npos);
    }
  }
}

TEST(Magasins, Normalisation) {
  EXPECT_EQ(magasin_normaliser("  Orla.KALDO.Test..\t"), "orla.kaldo.test");
  EXPECT_EQ(magasin_normaliser("\u00A0ÉPICERIE.kaldo.test.\u3000"), "épicerie.kaldo.test");
  EXPECT_EQ(magasin_normaliser(" . "), "");
  EXPECT_EQ(magasin_normaliser("orla . "), "orla ");  // only trailing dots go, after the trim
}

TEST(Magasins, Comparaison) {
  using std::nullopt;
  using comparaison::Change, comparaison::Memoriser, comparaison::Rien;
  struct Cas {
    std::optional<std::string> stocke, configure;
    ComparaisonMagasin attendu;
  } cas[] = {
      {"Orla.Kaldo.Test.", " orla.kaldo.test ", Rien{}},
      {"orla.kaldo.test", "ORLA.KALDO.TEST", Rien{}},
      {"épicerie.kaldo.test", "ÉPICERIE.kaldo.test", Rien{}},
      {"orla.kaldo.test", "autre.kaldo.test", Change{}},
      {"orla.kaldo.test", nullopt, Rien{}},
      {"orla.kaldo.test", "  ", Rien{}},
      {"orla.kaldo.test", "...", Rien{}},
      {nullopt, " Orla.Kaldo.Test. ", Memoriser{"orla.kaldo.test"}},
      {"  ", "Orla.kaldo.test", Memoriser{"orla.kaldo.test"}},
      {nullopt, nullopt, Rien{}},
      {"", "", Rien{}},
  };
  for (const auto& c : cas)
    EXPECT_EQ(magasin_comparer(c.stocke, c.configure), c.attendu)
        << c.stocke.value_or("(absent)") << " / " << c.configure.value_or("(absent)");
}

TEST_F(Identites, ConciliationSesTroisReponsesEtLeDisque) {
  // Same shop: nothing, the file untouched.
  ASSERT_TRUE(identite_ecrire(dossier, exemple()).ok());
  const std::string avant = lire(FICHIER_IDENTITE);
  EXPECT_EQ(bureau_concilier(dossier, " ORLA.kaldo.test."), Conciliation::rien);
  EXPECT_EQ(lire(FICHIER_IDENTITE), avant);

  // A plain-token file paired before the shop was recorded adopts it, and is
  // rewritten with its token protected and the other keys unchanged.
  ecrire(FICHIER_IDENTITE, R"({"u":"https://passerelle.tolvane.test","token":"clair","device_id":"d","name":"n"})");
  EXPECT_EQ(bureau_concilier(dossier, "Orla.Kaldo.Test"), Conciliation::memorise);
  EXPECT_EQ(identite_lire(dossier), (Identite{"https://passerelle.tolvane.test", "clair", "d", "n", std::nullopt, "orla.kaldo.test"}));
  const std::string apres = lire(FICHIER_IDENTITE);
  EXPECT_EQ(apres.find("clair"), std::string::npos);
  EXPECT_NE(apres.find("\"shop_name\": null,\n  \"magasin\": \"orla.kaldo.test\"\n}"), std::string::npos);

  // A write that fails: the line, the answer is still "stored".
  ecrire(FICHIER_IDENTITE, R"({"u":"https://passerelle.tolvane.test","token":"clair","device_id":"d","name":"n"})");
  fs::create_directory(fichier_chemin_temporaire(dossier / FICHIER_IDENTITE));
  EXPECT_EQ(bureau_concilier(dossier, "orla.kaldo.test"), Conciliation::memorise);
  EXPECT_EQ(lignes(), Lignes{"Bureau : magasin non mémorisé dans bureau.json (Is a directory)"});
  EXPECT_EQ(identite_lire(dossier)->magasin, std::nullopt);
  fs::remove(fichier_chemin_temporaire(dossier / FICHIER_IDENTITE));

  // Another shop: the identity and the six files are gone, nothing else.
  ASSERT_TRUE(identite_ecrire(dossier, exemple()).ok());
  tout_ecrire(*this);
  EXPECT_EQ(bureau_concilier(dossier, "autre.kaldo.test"), Conciliation::change);
  EXPECT_FALSE(existe(FICHIER_IDENTITE));
  for (auto nom : FICHIERS_FILES_BUREAU) EXPECT_FALSE(existe(nom)) << nom;
  EXPECT_TRUE(existe("config.json"));
  EXPECT_EQ(lignes(), Lignes{});

  // No identity (none, or an empty token): nothing, no line.
  EXPECT_EQ(bureau_concilier(dossier, "autre.kaldo.test"), Conciliation::rien);
  ecrire(FICHIER_IDENTITE, R"({"u":"https://passerelle.tolvane.test","token":"","device_id":"d","name":"n","magasin":"x"})");
  EXPECT_EQ(bureau_concilier(dossier, "autre.kaldo.test"), Conciliation::rien);
  EXPECT_TRUE(existe(FICHIER_IDENTITE));
  EXPECT_EQ(lignes(), Lignes{});
}

TEST_F(Identites, EffacementApresLesSauvegardesEnRoute) {
  // Saves handed over just before a detach must not bring the files back.
  for (int tour = 0; tour < 5; ++tour) {
    IndexWa index;
    for (int i = 0; i < 5000; ++i) index["wa-" + std::to_string(i)] = {"a", "m", "c", 1, 1};
    index_ecrire(index, dossier);
    Registre r{{"a", {"m", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, false, 1, std::nullopt}}};
    registre_ecrire(dossier, r, 1);
    bureau_fichiers_effacer(dossier);
    EXPECT_FALSE(existe(FICHIER_INDEX)) << tour;
    EXPECT_FALSE(existe(FICHIER_ORDRES)) << tour;
  }
}

TEST_F(Identites, EffacementIgnoreLesFichiersAbsents) {
  ecrire(FICHIER_IDENTITE, "{}");
  ecrire(FICHIER_INDEX, "{}");
  fs::create_directories(dossier / FICHIER_LOTS / "plein");  // cannot be removed as a file
  bureau_fichiers_effacer(dossier);
  EXPECT_FALSE(existe(FICHIER_IDENTITE));
  EXPECT_FALSE(existe(FICHIER_INDEX));
  EXPECT_TRUE(existe(FICHIER_LOTS));
  bureau_fichiers_effacer(dossier / "absent");
  EXPECT_EQ(lignes(), Lignes{});
}
