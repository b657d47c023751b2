#pragma once
// Handing things to the desktop: an address to its default handler (browser,
// mail client…), a file to the file manager. Never through a shell, never
// waited for.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "plateforme/resultat.h"

namespace kaldo {

// Starts the default handler of the address's scheme. Error: the system's
// text (no handler, the program could not be started).
Resultat<void> adresse_ouvrir_systeme(const std::string& adresse);

// Shows `fichier` selected in the file manager (org.freedesktop.FileManager1
// ShowItems on the session bus), else opens its folder. Runs on a thread of
// its own; `echec` is called there with the error when neither worked.
void fichier_montrer(const std::filesystem::path& fichier,
                     std::function<void(const std::string& erreur)> echec);

}  // namespace kaldo
