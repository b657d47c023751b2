#pragma once
// What a tab may show (the allow-list), the navigation and download handlers
// of every tab, and opening addresses in the system's default handler.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "coquille/coquille.h"
#include "plateforme/url.h"

namespace kaldo {

struct Telechargements {
  std::mutex verrou;
  std::map<std::string, std::string> destinations;  // address -> destination path
};

inline constexpr const char* NOM_TELECHARGEMENT = "export";

// The shop host as stored, for the last rule (read from config.json).
bool url_autorisee(Application& app, const Url& adresse);
// The same with the stored host given (none: no shop).
bool url_autorisee_pour(const Url& adresse, const std::optional<std::string>& magasin);

Decision navigation_onglet_filtrer(Application& app, const DemandeNavigation& demande);
// http, https, mailto and tel go to the system's opener; anything else is
// dropped (an address that does not parse too).
void url_ouvrir_externe(const std::string& adresse);

// The file name a download keeps: the base name of the proposed path, or
// "export"; " (2)", " (3)"… before the extension while the name is taken.
// `reserves`: destinations of downloads still running (their file may not
// exist yet).
std::filesystem::path destination_libre(const std::filesystem::path& dossier, const std::string& nom,
                                        const std::set<std::string>& reserves = {});
// The destination of a download from the proposed one.
std::string destination_choisir(const std::string& proposition, const std::set<std::string>& reserves = {});
Decision telechargement_debut(Application& app, DebutTelechargement& debut);
void telechargement_fin(Application& app, const FinTelechargement& fin);

}  // namespace kaldo
