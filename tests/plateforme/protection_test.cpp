#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "plateforme/protection.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/kaldo-protection-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override { fs::remove_all(racine); }
  fs::path racine;
};

}  // namespace

TEST_F(Protection, AllerRetourAvecUneCleCreeAuPremierUsage) {
  const fs::path dossier = racine / "donnees" / "kaldo";
  const std::string jeton = "jeton-secret-é-0123456789";
  auto protege = secret_proteger(dossier, jeton);
  ASSERT_TRUE(protege.ok()) << protege.erreur();
  EXPECT_TRUE(texte_protege(*protege));
  EXPECT_EQ(protege->find(jeton), std::string::npos);
  EXPECT_EQ(protege->find("jeton-secret"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(cle_protection_chemin(dossier).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto ouvert = secret_deproteger(dossier, *protege);
  ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
  EXPECT_EQ(*ouvert, jeton);
  // A second protection uses the same key and a fresh nonce.
  auto encore = secret_proteger(dossier, jeton);
  ASSERT_TRUE(encore.ok());
  EXPECT_NE(*encore, *protege);
  EXPECT_EQ(*secret_deproteger(dossier, *encore), jeton);
}

TEST_F(Protection, CeQuiNeSOuvrePas) {
  const fs::path a = racine / "a", b = racine / "b";
  auto protege = secret_proteger(a, "jeton");
  ASSERT_TRUE(protege.ok());
  ASSERT_TRUE(secret_proteger(b, "autre").ok());  // b gets a key of its own

  std::string abime = *protege;
  abime[abime.size() - 3] = abime[abime.size() - 3] == 'A' ? 'B' : 'A';
  struct Cas {
    const char* nom;
    fs::path dossier;
    std::string texte;
    std::string erreur;
  } cas[] = {
      {"autre clé", b, *protege, "texte protégé sous une autre clé ou endommagé"},
      {"octets changés", a, abime, "texte protégé sous une autre clé ou endommagé"},
      {"pas du Base64", a, std::string(PREFIXE_PROTEGE) + "pas*base64", "texte protégé endommagé"},
      {"trop court", a, std::string(PREFIXE_PROTEGE) + "AAAA", "texte protégé endommagé"},
      {"texte en clair", a, "jeton", "texte non protégé"},
      {"aucune clé", racine / "c", *protege, "clé de protection illisible : No such file or directory"},
  };
  for (const auto& c : cas) {
    auto r = secret_deproteger(c.dossier, c.texte);
    ASSERT_FALSE(r.ok()) << c.nom;
    EXPECT_EQ(r.erreur(), c.erreur) << c.nom;
  }
  // Opening never makes a key.
  EXPECT_FALSE(fs::exists(cle_protection_chemin(racine / "c")));
}

TEST_F(Protection, CleImpossibleACreerOuEndommagee) {
  // A folder in the key's place: the key can be neither read nor created.
  fs::create_directories(cle_protection_chemin(racine / "a"));
  auto r = secret_proteger(racine / "a", "jeton");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "clé de protection illisible : Is a directory");

  // A key file of the wrong length is not replaced (it may be what opens
  // older texts): protection fails.
  fs::create_directories(racine / "b");
  { std::ofstream(cle_protection_chemin(racine / "b")) << "court"; }
  r = secret_proteger(racine / "b", "jeton");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "clé de protection endommagée");

  // A parent that is a file: the folder cannot be made.
  { std::ofstream(racine / "fichier") << "x"; }
  r = secret_proteger(racine / "fichier" / "kaldo", "jeton");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur().rfind("clé de protection non créée : ", 0), 0u) << r.erreur();
}

TEST_F(Protection, PremiersUsagesSimultanesPartagentUneCle) {
  const fs::path dossier = racine / "d";
  std::vector<std::string> textes(8);
  std::vector<std::thread> fils;
  for (size_t i = 0; i < textes.size(); ++i)
    fils.emplace_back([&, i] { textes[i] = secret_proteger(dossier, "jeton").valeur(); });
  for (auto& f : fils) f.join();
  for (const auto& t : textes) EXPECT_EQ(secret_deproteger(dossier, t).valeur(), "jeton");
  size_t fichiers = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dossier)) ++fichiers;
  EXPECT_EQ(fichiers, 1u);  // no temporary key file left behind
}
