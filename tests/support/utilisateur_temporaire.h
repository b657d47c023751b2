#pragma once
// A user of its own for one test: a fresh folder as HOME, with the XDG
// configuration and data folders and the runtime folder (0700) inside it,
// removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kaldo {

class UtilisateurTemporaire {
 public:
  explicit UtilisateurTemporaire(const std::string& nom)
      : racine(std::filesystem::temp_directory_path() /
               ("kaldo-" + nom + "-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(racine);
    std::filesystem::create_directories(racine);
    ::setenv("HOME", racine.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (racine / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (racine / "data").c_str(), 1);
    std::filesystem::create_directory(racine / "run");
    std::filesystem::permissions(racine / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (racine / "run").c_str(), 1);
  }
  ~UtilisateurTemporaire() {
    std::error_code e;
    std::filesystem::remove_all(racine, e);
  }
  UtilisateurTemporaire(const UtilisateurTemporaire&) = delete;
  UtilisateurTemporaire& operator=(const UtilisateurTemporaire&) = delete;

  const std::filesystem::path racine;
};

}  // namespace kaldo
