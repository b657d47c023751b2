// Start with the computer: the entry made to match the wish, and the toggle.
#include <mutex>

#include "lib/configuration.h"
#include "lib/lancement.h"
#include "lib/menus.h"
#include "plateforme/demarrage_session.h"
#include "plateforme/dossiers.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

// Guards `service_installe`, which stays empty until a service is installed and then takes
// precedence over the system one.
std::mutex verrou_service;
std::shared_ptr<const ServiceDemarrage> service_installe;

std::shared_ptr<const ServiceDemarrage> service_systeme(Application& app) {
  EntreeDemarrage entree;
  entree.identifiant = app.description().identifiant;
  entree.nom = app.description().nom;
  auto programme = executable_courant();
  entree.commande = {programme.ok() ? programme->string() : std::string(), ARGUMENT_AU_DEMARRAGE};
  auto s = std::make_shared<ServiceDemarrage>();
  s->active = [entree] { return entree_demarrage_active(entree); };
  // Without the program's path only switching on fails, since the entry would have no command to
  // run; the state query and switching off go ahead. Each function holds its own copy of the
  // entry.
  s->activer = [entree, connu = programme.ok()]() -> Resultat<void> {
    if (!connu) return erreur("chemin du programme inconnu");
    return entree_demarrage_activer(entree);
  };
  s->desactiver = [entree] { return entree_demarrage_desactiver(entree); };
  return s;
}

}  // namespace

void service_demarrage_installer(std::shared_ptr<const ServiceDemarrage> service) {
  std::lock_guard<std::mutex> g(verrou_service);
  service_installe = std::move(service);
}

std::shared_ptr<const ServiceDemarrage> service_demarrage(Application& app) {
  {
    std::lock_guard<std::mutex> g(verrou_service);
    // The pointer is copied under the lock, so a caller's service survives a later replacement.
    if (service_installe) return service_installe;
  }
  return service_systeme(app);
}

void demarrage_auto_appliquer(Application& app) {
  bool souhait = preferences_lire(app);
  auto service = service_demarrage(app);
  auto etat = service->active();
  // A state that cannot be read counts as a mismatch, so the wish is applied anyway.
  if (!etat.ok() || *etat != souhait) {
    auto r = souhait ? service->activer() : service->desactiver();
    if (r.ok()) diagnostic(std::string("Démarrage avec l'ordinateur : ") + (souhait ? "activé" : "désactivé"));
    else diagnostic("Démarrage avec l'ordinateur : réglage non appliqué (" + r.erreur() + ")");
  }
  tray_rafraichir(app);
}

// Writes the opposite of the current wish, then lets `demarrage_auto_appliquer` read it back. With
// no stored wish and WhatsApp enabled, the wish is true, so false is written and the entry
// switched off. If the write fails, the old wish is applied again.
void demarrage_auto_basculer(Application& app) {
  bool souhait = preferences_lire(app);
  if (auto chemin = demarrage_chemin(app)) {
    auto r = fichier_ecrire_atomique(*chemin, preferences_serialiser(!souhait));
    if (!r.ok()) diagnostic("Démarrage avec l'ordinateur : choix non enregistré (" + r.erreur() + ")");
  }
  demarrage_auto_appliquer(app);
}

}  // namespace kaldo
