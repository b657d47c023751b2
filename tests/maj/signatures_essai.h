#pragma once
// Minisign key pairs made for the test run with the real `minisign` tool,
// and signatures made with it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "socketio/pair_node.h"

namespace kaldo::essai {

class Signeur {
 public:
  // Two key pairs, "a" and "b", without password.
  static const Signeur& instance() {
    static Signeur s;
    return s;
  }

  std::filesystem::path dossier;

  std::filesystem::path cle_secrete(const std::string& nom) const { return dossier / (nom + ".key"); }
  std::filesystem::path cle_publique(const std::string& nom) const { return dossier / (nom + ".pub"); }

  // The Base64 of the whole .pub file, as the context holds it.
  std::string publique_base64(const std::string& nom) const {
    return base64(lire_fichier(cle_publique(nom)));
  }

  // The .minisig text of `octets` signed with key `nom`; `ancien`: the legacy
  // "Ed" form (without pre-hashing).
  std::string signer(const std::string& octets, const std::string& nom, const std::string& commentaire,
                     bool ancien = false) const {
    static int n = 0;
    auto fichier = dossier / ("message-" + std::to_string(++n));
    std::ofstream(fichier, std::ios::binary) << octets;
    std::string cmd = "minisign -S -q " + std::string(ancien ? "-l " : "") + "-s '" + cle_secrete(nom).string() +
                      "' -m '" + fichier.string() + "' -x '" + fichier.string() + ".minisig' -t '" + commentaire +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S a échoué");
    return lire_fichier(fichier.string() + ".minisig");
  }

  // Base64 by the system's `base64` tool.
  std::string base64(const std::string& octets) const {
    static int n = 0;
    auto fichier = dossier / ("b64-" + std::to_string(++n));
    std::ofstream(fichier, std::ios::binary) << octets;
    std::string cmd = "base64 -w0 '" + fichier.string() + "' > '" + fichier.string() + ".txt'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("base64 a échoué");
    return lire_fichier(fichier.string() + ".txt");
  }

 private:
  Signeur() : dossier(dossier_temporaire("kaldo-minisign")) {
    for (const char* nom : {"a", "b"}) {
      std::string cmd = "minisign -G -W -f -p '" + cle_publique(nom).string() + "' -s '" +
                        cle_secrete(nom).string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G a échoué");
    }
  }
};

}  // namespace kaldo::essai
