#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/ecriture_differee.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

class EcritureDifferee : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/kaldo-differee-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override {
    fichiers_differes_attendre();
    fs::remove_all(racine);
  }
  static std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  fs::path racine;
};

}  // namespace

TEST_F(EcritureDifferee, LeDernierContenuConfieEstLeDernierEcrit) {
  // Four threads hand over numbered contents under one lock, as the desk's
  // records are saved; whatever is skipped, the file ends with the last one.
  std::mutex verrou;
  int numero = 0;
  std::vector<std::thread> fils;
  for (int f = 0; f < 4; ++f)
    fils.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::lock_guard<std::mutex> g(verrou);
        ++numero;
        fichier_ecrire_differe(racine / "a.json", std::to_string(numero) + std::string(20'000, ' '), {});
        fichier_ecrire_differe(racine / "b.json", std::to_string(numero), {});
      }
    });
  for (auto& f : fils) f.join();
  fichiers_differes_attendre();
  EXPECT_EQ(lire(racine / "a.json"), "200" + std::string(20'000, ' '));
  EXPECT_EQ(lire(racine / "b.json"), "200");
}

TEST_F(EcritureDifferee, UnEchecEstRapporteSurLeFilDEcriture) {
  std::vector<std::string> erreurs;
  std::thread::id fil_echec;
  fichier_ecrire_differe(racine / "absent" / "x.json", "{}", [&](const std::string& e) {
    erreurs.push_back(e);
    fil_echec = std::this_thread::get_id();
  });
  fichiers_differes_attendre();
  EXPECT_EQ(erreurs, std::vector<std::string>{"No such file or directory"});
  EXPECT_NE(fil_echec, std::this_thread::get_id());
}
