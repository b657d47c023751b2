#pragma once
// What the application is, fixed when the program is built. The host names
// come from the build's choices (CMake cache variables); their defaults are
// reserved test names, so a default build talks to nobody's real site.
#include <string>
#include <string_view>
#include <vector>

#include "contexte/constantes_construction.h"

namespace kaldo {

inline constexpr std::string_view nom_produit = "KALDO";
// Parsed as a semantic version when the context is built.
inline constexpr std::string_view version_texte = "0.5.0";

// Names the user's configuration and data folders and the start-with-the-
// computer entry. Frozen: changing it would lose every user's files.
inline constexpr std::string_view identifiant_application = "fr.kaldo.desktop";

// Package information.
inline constexpr std::string_view auteurs_paquet = "Tolvane";
inline constexpr std::string_view description_paquet =
    "KALDO Desktop - wrapper natif du site web KALDO (Tolvane)";
inline constexpr std::string_view nom_paquet = "kaldo-desktop";

// Hosts. Shops live on subdomains of the product web domain.
inline constexpr std::string_view domaine_web = construction::domaine_web;
inline constexpr std::string_view domaine_editeur = construction::domaine_editeur;
inline constexpr std::string_view hote_whatsapp = construction::hote_whatsapp;
inline constexpr std::string_view hote_passerelle = construction::hote_passerelle;

// Where the shell serves the local pages: scheme "kaldo", host "localhost".
inline constexpr std::string_view schema_local = "kaldo";
inline constexpr std::string_view hote_local = "localhost";
inline constexpr std::string_view origine_locale = "kaldo://localhost";

// The four local pages, by file name.
inline constexpr std::string_view page_choix_boutique = "index.html";
inline constexpr std::string_view page_onglets = "onglets.html";
inline constexpr std::string_view page_demarrage_auto = "demarrage-auto.html";
inline constexpr std::string_view page_whatsapp_test = "whatsapp-test.html";

// "kaldo://localhost/" followed by `page` ("index.html").
inline std::string adresse_locale(std::string_view page) {
  std::string r(origine_locale);
  r += '/';
  r += page;
  return r;
}

inline std::string adresse_whatsapp() {
  std::string r = "https://";
  r += hote_whatsapp;
  r += '/';
  return r;
}

// The update feed: one address, the same whatever the version or platform.
inline std::string adresse_flux_maj() {
  std::string r = "https://";
  r += domaine_web;
  r += "/downloads/latest.json";
  return r;
}

// The project's minisign public key (base64 of the whole .pub file). A release
// build gives its own with -DKALDO_CLE_PUBLIQUE_MAJ=...
inline constexpr std::string_view cle_publique_projet =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjQzN0E3MTQ4OEYzOEY1NQpSV1JWai9PSUZLYzNKT3kyNTdGclFMRXhWZVA3VXdtb0pwckV4RHZDNDN6c1VGa1YyallOcWhNcwo=";
inline constexpr std::string_view cle_publique_maj =
    construction::cle_publique_maj.empty() ? cle_publique_projet : construction::cle_publique_maj;

// Settings of the update component.
struct ReglagesMiseAJour {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

inline ReglagesMiseAJour reglages_mise_a_jour() {
  return {{adresse_flux_maj()}, std::string(cle_publique_maj)};
}

}  // namespace kaldo
