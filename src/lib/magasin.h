#pragma once
// The choice of the shop: what the user typed made into a host, the check
// that the site answers, config.json, and the shop-choice screen.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "coquille/coquille.h"
#include "plateforme/http.h"
#include "plateforme/resultat.h"

namespace kaldo {

inline constexpr uint32_t DELAI_SONDE_MS = 8'000;

// The host from what the user typed (trim, schemes, path, trailing dots, a
// bare name under the product's web domain, characters checked). Error: the
// French text given back to the page.
Resultat<std::string> magasin_normaliser(const std::string& saisie);

// GET "https://<host>/" with redirects followed: 100 to 499 pass. Error: the
// French text.
Resultat<void> magasin_sonder(const std::string& adresse, const OptionsHttp& options);

// The desk's reaction to a saved shop (the desk area fills it in; empty:
// nothing). Registered as a shared state.
struct CrochetsMagasin {
  std::function<void(Application&, const std::filesystem::path& donnees,
                     const std::optional<std::string>& magasin)>
      bureau_concilier;
};

// config.json written for `hote`, the configuration folder made first.
// Errors, given back to the page: the folder's ("Impossible de localiser…",
// "Impossible de créer…"), "Impossible d'écrire la configuration: {}".
Resultat<void> shop_config_ecrire(Application& app, const std::string& hote);

// save_shop_config with the HTTP options of the probe (tests give a trust
// anchor); the command uses the defaults with the 8 s time-out.
Resultat<std::string> magasin_enregistrer(Application& app, const std::string& saisie,
                                          const OptionsHttp& options);

void ecran_configuration_ouvrir(Application& app);

}  // namespace kaldo
