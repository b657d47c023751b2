/*
 * Builds the whole application context and checks what it gathers: settings, embedded pages, icon,
 * package record, access table and global scripts. The first test goes through contexte_preparer
 * and compares much of the result with literal values, so a changed constant shows up here. The
 * second passes its own access rules to contexte_construire and expects the process to stop when
 * one is malformed.
 */
#include <gtest/gtest.h>

#include <string>

#include "contexte/contexte.h"

using namespace kaldo;

namespace incorpore {
// Declared by hand so the test can compare the addresses of the embedded scripts with those in the
// context; names and namespace must match the definitions to link.
std::string_view coquille_interface();
std::string_view coquille_demarrage();
std::string_view coquille_dialogue();
std::string_view coquille_maj();
}  // namespace incorpore

TEST(Contexte, ConstruitSurSonFilEtComplet) {
  auto c = contexte_preparer();
  ASSERT_TRUE(c);
  const auto& conf = c->configuration;
  EXPECT_EQ(conf.nom_produit, "KALDO");
  EXPECT_EQ(conf.version, "0.5.0");
  EXPECT_EQ(conf.identifiant, "fr.kaldo.desktop");
  EXPECT_EQ(conf.emplacement_frontal, "../dist");
  EXPECT_EQ(conf.icones_paquet,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(conf.interface_globale);
  EXPECT_TRUE(conf.fenetres.empty());

  // The update component's settings: exactly two keys, endpoints then pubkey.
  ASSERT_EQ(conf.reglages_composants.size(), 1u);
  const auto& maj = conf.reglages_composants.at("updater");
  EXPECT_EQ(maj.dump(), R"({"endpoints":["https://)" + std::string(domaine_web) +
                            R"(/downloads/latest.json"],"pubkey":")" +
                            std::string(cle_publique_maj) + R"("})");

  EXPECT_EQ(c->pages.pages_lister().size(), 4u);
  EXPECT_TRUE(c->pages.servir("/onglets"));
  ASSERT_TRUE(c->icone_fenetre);
  EXPECT_EQ(c->icone_fenetre->rgba.size(), 1024u);
  // The same address proves that the context's icon points at the built-in pixels instead of a
  // copy.
  EXPECT_EQ(c->icone_fenetre->rgba.data(), icone_fenetre_rgba.data());
  EXPECT_FALSE(c->icone_application);
  EXPECT_FALSE(c->icone_zone_notification);

  EXPECT_EQ(c->paquet.nom, "KALDO");
  EXPECT_EQ(c->paquet.version.texte(), "0.5.0");
  EXPECT_EQ(c->paquet.auteurs, "Tolvane");
  EXPECT_EQ(c->paquet.description, "KALDO Desktop - wrapper natif du site web KALDO (Tolvane)");
  EXPECT_EQ(c->paquet.nom_paquet, "kaldo-desktop");
  // The package record says what the build constants say. (Texts, not
  // addresses: identical literals need not share one copy.)
  EXPECT_EQ(c->paquet.description, description_paquet);

  EXPECT_EQ(c->acces.manifestes.size(), 14u);
  EXPECT_EQ(c->acces.table.entrees().size(), 122u);
  EXPECT_TRUE(c->acces.commandes_propres_controlees);
  EXPECT_TRUE(c->acces.portees.empty());
  EXPECT_FALSE(c->acces.portee_globale);

  ASSERT_EQ(c->scripts_globaux.size(), 4u);
  // Comparing addresses checks both the order of the scripts and that the context refers to the
  // embedded text without copying it.
  EXPECT_EQ(c->scripts_globaux[0].data(), incorpore::coquille_interface().data());
  EXPECT_EQ(c->scripts_globaux[1].data(), incorpore::coquille_demarrage().data());
  EXPECT_EQ(c->scripts_globaux[2].data(), incorpore::coquille_dialogue().data());
  EXPECT_EQ(c->scripts_globaux[3].data(), incorpore::coquille_maj().data());
}

TEST(ContexteDeathTest, RegleMalFormeeArreteLeDemarrage) {
  // In this style the child process starts the test program afresh and reruns the test up to the
  // death statement, which stays reliable if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto regle = [](const std::string& vues, const std::string& origine) {
    return R"({"identifiant": "essai", "fenetres": [], "vues": [")" + vues +
           R"("], "origines": [")" + origine + R"("], "permissions": ["allow-wa-etat"]})";
  };
  const std::string bonne = regle("onglet*", "https://*.kaldo.test");
  // The control case: a rule of the same shape with valid patterns builds, so the next two deaths
  // come from the one pattern changed.
  ASSERT_TRUE(contexte_construire(TablePages(), {bonne}));
  const std::string vue = regle("onglet?", "locale");
  // The expected text is a regular expression matched against stderr, hence the escaped question
  // mark.
  EXPECT_DEATH(contexte_construire(TablePages(), {vue}), "Contexte : motif d'étiquette « onglet\\? »");
  const std::string adresse = regle("onglet*", "https://kaldo.test/chemin");
  EXPECT_DEATH(contexte_construire(TablePages(), {adresse}),
               "Contexte : .*motif d'adresse « https://kaldo.test/chemin »");
  EXPECT_DEATH(contexte_construire(TablePages(), {"{"}), "Contexte : règle d'accès illisible");
}
