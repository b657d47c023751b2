// The self-update area plugged into the application: its service built from
// the context, its shared states, the command `maj_redemarrer`.
#include <memory>

#include "contexte/contexte.h"
#include "lib/commandes.h"
#include "lib/configuration.h"
#include "lib/disposition.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"

namespace kaldo {

void service_maj_enregistrer(ConstructionApplication& construction, const ContexteApplication& contexte) {
  auto service = std::make_shared<ServiceMaj>();
  const auto& reglages = contexte.configuration.reglages_composants;
  if (auto u = reglages.find("updater"); u != reglages.end()) {
    // Only the first endpoint is used; when the list is missing, empty or starts with something
    // other than a string, `flux` keeps its default. `value` returns a copy, which the const
    // reference keeps alive.
    const auto& points = u->second.value("endpoints", Json::array());
    if (points.is_array() && !points.empty() && points[0].is_string()) service->options.flux = points[0];
    service->options.cle_publique = u->second.value("pubkey", "");
  }
  service->options.version_courante = contexte.configuration.version;
  service->vues_disposer = vues_disposer;
  service->onglets_publier = onglets_publier;
  // `preparer` creates the main window hidden when it finds this argument, so it is listed among
  // those left out.
  service->arguments_omis = {ARGUMENT_AU_DEMARRAGE};
  service->dossier_donnees = dossier_donnees_locales;
  // The hooks are set before the service is registered below, so the application never sees it
  // without them.
  relance_crochets_poser(*service);
  construction.gerer(service);
}

void etats_maj_enregistrer(ConstructionApplication& construction) {
  construction.gerer(std::make_shared<MajPrete>());
  construction.gerer(std::make_shared<MajEnAttente>());
}

Reponse commande_maj_redemarrer(Application& app) {
  auto r = maj_redemarrer(app);
  if (!r.ok()) return erreur(r.erreur());
  return Json(nullptr);
}

}  // namespace kaldo
