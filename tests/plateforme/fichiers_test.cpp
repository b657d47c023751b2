#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "plateforme/dossiers.h"
#include "plateforme/fichiers.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

class Dossier : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/kaldo-fichiers-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override { fs::remove_all(racine); }
  static std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static void ecrire(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path racine;
};

}  // namespace

TEST(FichierTemporaire, ExtensionRemplaceeParTmp) {
  EXPECT_EQ(fichier_chemin_temporaire("/d/bureau.json"), fs::path("/d/bureau.tmp"));
  EXPECT_EQ(fichier_chemin_temporaire("/d/bureau-ordres.json"), fs::path("/d/bureau-ordres.tmp"));
  EXPECT_EQ(fichier_chemin_temporaire("/d/sans"), fs::path("/d/sans.tmp"));
}

TEST_F(Dossier, EcritureAtomiqueRemplaceEtRecycleUnTemporairePerime) {
  auto cible = racine / "bureau.json";
  ecrire(cible, "ancien contenu");
  // A stale, longer temporary file from an interrupted write, readable by all.
  ecrire(racine / "bureau.tmp", std::string(1000, 'x'));
  ::chmod((racine / "bureau.tmp").c_str(), 0644);

  ASSERT_TRUE(fichier_ecrire_atomique(cible, "{\"a\":1}").ok());
  EXPECT_EQ(lire(cible), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(racine / "bureau.tmp"));
  EXPECT_EQ(mode(cible), 0600u);

  auto relu = fichier_lire(cible);
  ASSERT_TRUE(relu.ok());
  EXPECT_EQ(*relu, "{\"a\":1}");
  EXPECT_FALSE(fichier_lire(racine / "absent.json").ok());
  EXPECT_FALSE(fichier_lire(racine).ok());
}

TEST_F(Dossier, EchecsLaissentLaCibleIntacte) {
  // The move fails: the target is a folder with content.
  auto dossier_cible = racine / "cible.json";
  fs::create_directory(dossier_cible);
  ecrire(dossier_cible / "dedans", "garde");
  auto r = fichier_ecrire_atomique(dossier_cible, "nouveau");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.erreur().empty());
  EXPECT_EQ(lire(dossier_cible / "dedans"), "garde");
  EXPECT_EQ(lire(racine / "cible.tmp"), "nouveau");  // left for the next write

  // The temporary file cannot be opened: the target keeps its content.
  auto cible = racine / "config.json";
  ecrire(cible, "ancien");
  fs::create_directory(racine / "config.tmp");
  ASSERT_FALSE(fichier_ecrire_atomique(cible, "nouveau").ok());
  EXPECT_EQ(lire(cible), "ancien");

  // The folder does not exist.
  EXPECT_FALSE(fichier_ecrire_atomique(racine / "absent" / "x.json", "y").ok());
}

TEST_F(Dossier, EcrituresConcurrentesDuMemeFichierRestentEntieres) {
  auto cible = racine / "file.json";
  std::vector<std::thread> fils;
  std::vector<std::string> contenus;
  for (int i = 0; i < 8; ++i) contenus.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(fichier_ecrire_atomique(cible, contenus[i]).ok());
    });
  for (auto& f : fils) f.join();
  auto fin = lire(cible);
  EXPECT_NE(std::find(contenus.begin(), contenus.end(), fin), contenus.end());
}

TEST_F(Dossier, CreationDesDossiersEn0700) {
  auto profond = racine / "a" / "b" / "c";
  ASSERT_TRUE(dossier_creer(profond).ok());
  EXPECT_TRUE(fs::is_directory(profond));
  EXPECT_EQ(mode(racine / "a"), 0700u);
  EXPECT_EQ(mode(profond), 0700u);
  EXPECT_TRUE(dossier_creer(profond).ok());  // existing: fine
  ecrire(racine / "fichier", "x");
  EXPECT_FALSE(dossier_creer(racine / "fichier" / "sous").ok());
}

TEST_F(Dossier, DossiersXdgOuDossierPersonnel) {
  const char* xdg_c = std::getenv("XDG_CONFIG_HOME");
  const char* xdg_d = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string sauve_c = xdg_c ? xdg_c : "", sauve_d = xdg_d ? xdg_d : "", sauve_h = home ? home : "";

  ::setenv("HOME", racine.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (racine / "conf").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relatif", 1);  // not absolute: ignored
  EXPECT_EQ(*dossier_configuration_localiser("app.id"), racine / "conf" / "app.id");
  EXPECT_EQ(*dossier_donnees_localiser("app.id"), racine / ".local/share" / "app.id");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*dossier_configuration_localiser("app.id"), racine / ".config" / "app.id");

  auto restaurer = [](const char* n, const char* avant, const std::string& v) {
    if (avant) ::setenv(n, v.c_str(), 1); else ::unsetenv(n);
  };
  restaurer("XDG_CONFIG_HOME", xdg_c, sauve_c);
  restaurer("XDG_DATA_HOME", xdg_d, sauve_d);
  restaurer("HOME", home, sauve_h);
  EXPECT_FALSE(dossier_temporaire().empty());
}

TEST_F(Dossier, DeuxCiblesAuMemeTemporaireNeSeMelangentPas) {
  // a.json and a.txt share a.tmp: their writers take one lock, so each file
  // always ends with one whole content of its own.
  const std::string gros_json(100'000, 'j'), gros_txt(150'000, 't');
  std::thread un([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fichier_ecrire_atomique(racine / "a.json", gros_json).ok());
  });
  std::thread deux([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fichier_ecrire_atomique(racine / "a.txt", gros_txt).ok());
  });
  un.join();
  deux.join();
  EXPECT_EQ(lire(racine / "a.json"), gros_json);
  EXPECT_EQ(lire(racine / "a.txt"), gros_txt);
}
