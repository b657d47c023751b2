/*
 * Backs tests that check files on disk and diagnostics together. While a test runs, an observer
 * appends each reported line to a list under a mutex, and reading the list empties it. The readers
 * first wait for pending desk writes, so they see their results.
 */
#pragma once
// A fresh local data folder for one test, and the diagnostic lines written
// meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bureau/fichiers_bureau.h"
#include "plateforme/diagnostic.h"

namespace kaldo {

class DossierBureau : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp fills in the X's in place, hence a writable array.
    char modele[] = "/tmp/kaldo-bureau-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    dossier = modele;
    diagnostic_observer([this](std::string_view l) {
      std::lock_guard<std::mutex> g(verrou_);
      lignes_.emplace_back(l);
    });
  }
  void TearDown() override {
    // Wait first: a late write could otherwise lose its line or meet a deleted folder. The
    // observer captures `this`, so it is cleared before the fixture dies.
    fichiers_bureau_attendre();
    diagnostic_observer({});
    std::filesystem::remove_all(dossier);
  }
  // The lines written since the last call (the desk files written first).
  std::vector<std::string> lignes() {
    fichiers_bureau_attendre();
    std::lock_guard<std::mutex> g(verrou_);
    return std::exchange(lignes_, {});
  }
  void ecrire(std::string_view nom, const std::string& octets) const {
    std::ofstream f(dossier / nom, std::ios::binary | std::ios::trunc);
    f << octets;
  }
  // A missing file reads as an empty string; existe() tells the two apart.
  std::string lire(std::string_view nom) const {
    fichiers_bureau_attendre();
    std::ifstream f(dossier / nom, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  bool existe(std::string_view nom) const {
    fichiers_bureau_attendre();
    return std::filesystem::exists(dossier / nom);
  }

  std::filesystem::path dossier;

 private:
  std::mutex verrou_;
  std::vector<std::string> lignes_;
};

using Lignes = std::vector<std::string>;

}  // namespace kaldo
