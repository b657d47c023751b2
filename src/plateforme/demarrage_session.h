#pragma once
// The program's entry in the user's session start-up: an XDG autostart entry,
// a Desktop Entry file "<identifiant>.desktop" in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart). Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/resultat.h"

namespace kaldo {

struct EntreeDemarrage {
  std::string identifiant;            // the file's name, without ".desktop"
  std::string nom;                    // Name=
  std::vector<std::string> commande;  // the program, then its arguments
};

// The value of `Exec=` for `commande`: each argument quoted by the Desktop
// Entry rules when it holds a reserved character (or is empty), '%' doubled,
// then the whole value escaped as a string value ('\' doubled, line breaks
// and tabs as \n, \t, \r).
std::string exec_desktop(const std::vector<std::string>& commande);

// The whole file written for `entree`.
std::string entree_demarrage_texte(const EntreeDemarrage& entree);

// Where the file of `identifiant` lives.
Resultat<std::filesystem::path> entree_demarrage_chemin(const std::string& identifiant);

// Enabled: the file is there, is not hidden or switched off, and starts this
// very command. Error: the folder or the file cannot be read.
Resultat<bool> entree_demarrage_active(const EntreeDemarrage& entree);
// Writes the file (atomically, 0600; the folder is created 0700).
Resultat<void> entree_demarrage_activer(const EntreeDemarrage& entree);
// Removes the file; already absent is fine.
Resultat<void> entree_demarrage_desactiver(const EntreeDemarrage& entree);


}  // namespace kaldo
