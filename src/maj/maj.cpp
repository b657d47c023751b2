#include "maj/maj.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/fil.h"
#include "plateforme/signaux.h"

namespace kaldo {

Resultat<void> ServiceMaj::installer_programme(const MajTelechargee& m) {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return paquet_installer(*executable, m.paquet);
}

void ServiceMaj::abandonner_programme() {
  if (auto executable = executable_courant(); executable.ok()) fichier_ecriture_abandonner(*executable);
}

Resultat<void> ServiceMaj::relancer_programme(const std::vector<std::string>& arguments) {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return programme_demarrer(*executable, arguments);
}

Resultat<void> ServiceMaj::fil_demarrer(const std::string& nom, std::function<void()> travail) {
  if (!nom.empty()) return fil_lancer(nom, std::move(travail));
  try {
    std::thread(std::move(travail)).detach();
  } catch (const std::system_error& e) {
    return erreur(std::string(e.what()));
  }
  return {};
}

std::optional<std::string> maj_prete_lire(Application& app) {
  auto m = app.etat<MajPrete>();
  if (!m) return std::nullopt;
  std::lock_guard l(m->verrou);
  return m->version;
}

Resultat<void> maj_fil_lancer(Application& app) {
  auto service = app.etat<ServiceMaj>();
  auto lancer = service ? service->lancer_fil : ServiceMaj::fil_demarrer;
  return lancer("maj", [app = app.shared_from_this()] { maj_fil(app); });
}

void maj_fil(std::shared_ptr<Application> app) {
  for (;;) {
    maj_fil_etape(*app);
    std::this_thread::sleep_for(PERIODE_MAJ);
  }
}

void maj_fil_etape(Application& app) {
  if (!maj_prete_lire(app)) maj_verifier(app);
}

void maj_verifier(Application& app) {
  // 1.
  auto service = app.etat<ServiceMaj>();
  if (!service) {
    diagnostic("Mise à jour : vérificateur indisponible (service de mise à jour absent)");
    return;
  }
  auto actualiseur = Actualiseur::creer(service->options);
  if (!actualiseur.ok()) {
    diagnostic("Mise à jour : vérificateur indisponible (" + actualiseur.erreur() + ")");
    return;
  }
  // 2.
  auto offre = actualiseur->verifier();
  if (!offre.ok()) {
    diagnostic("Mise à jour : vérification impossible (" + citation(offre.erreur()) + ")");
    return;
  }
  if (!*offre) return;
  // 3.
  auto paquet = actualiseur->telecharger(**offre);
  if (!paquet.ok()) {
    diagnostic("Mise à jour : téléchargement impossible (" + citation(paquet.erreur()) + ")");
    return;
  }
  // 4.
  std::string version = (*offre)->version;
  diagnostic("Mise à jour " + citation(version) + " téléchargée, installée à la fermeture");
  // 5.
  if (auto attente = app.etat<MajEnAttente>()) {
    std::lock_guard l(attente->verrou);
    attente->contenu = MajTelechargee{std::move(**offre), std::move(*paquet)};
  }
  // 6.
  if (auto prete = app.etat<MajPrete>()) {
    std::lock_guard l(prete->verrou);
    prete->version = version;
  }
  // 7.
  if (service->vues_disposer) service->vues_disposer(app);
  if (service->onglets_publier) service->onglets_publier(app);
}

Resultat<void> maj_redemarrer(Application& app) {
  if (!maj_prete_lire(app)) return erreur(std::string("aucune_maj"));
  auto service = app.etat<ServiceMaj>();
  auto lancer = service ? service->lancer_fil : ServiceMaj::fil_demarrer;
  auto r = lancer("", [app = app.shared_from_this()] { maj_installer_differe(*app); });
  // Without an install thread the update stays ready: the exit installs it.
  if (!r.ok()) diagnostic("Mise à jour : installation reportée à la fermeture (" + r.erreur() + ")");
  return {};
}

void maj_installer_differe(Application& app) {
  auto service = app.etat<ServiceMaj>();
  std::this_thread::sleep_for(service ? service->attente_installation : std::chrono::milliseconds(400));
  maj_installer_relancer(app);
}

namespace {

// The restart proper, once the package is installed: this program lets go of
// everything the new one takes over, then starts it. After a failure this
// program goes on as before.
Resultat<void> relancer(Application& app, ServiceMaj* service) {
  // Nothing more goes to the page or the gateway; the link's connection is
  // closed.
  Resultat<void> r;
  if (service && service->avant_relance) r = service->avant_relance(app);
  // The new program reads the files this one still has to land. Once they
  // are on disk this process writes nothing more, so that none of its writes
  // lands over one of the new program's.
  if (r.ok() && !fichiers_differes_vider(DELAI_ECRITURES_FIN)) r = erreur(std::string("fichiers en attente non écrits"));
  if (r.ok() && !fichiers_ecritures_suspendre(DELAI_ECRITURES_FIN)) r = erreur(std::string("écriture de fichier en cours"));
  if (r.ok()) {
    std::vector<std::string> arguments = app.arguments();
    if (service) {
      const auto& omis = service->arguments_omis;
      std::erase_if(arguments, [&](const std::string& a) { return std::ranges::count(omis, a) > 0; });
    }
    r = service ? service->relancer(arguments) : ServiceMaj::relancer_programme(arguments);
  }
  if (!r.ok()) {
    fichiers_ecritures_reprendre();
    if (service && service->relance_abandonnee) service->relance_abandonnee(app);
  }
  return r;
}

// The service's install, else the program's own.
std::function<Resultat<void>(const MajTelechargee&)> installateur(const ServiceMaj* service) {
  if (service) return service->installer;
  return ServiceMaj::installer_programme;
}

// The exit's install, on a thread of its own, for at most `limite`. Given up
// past it: the service takes away what the install left half done.
Resultat<void> installer_borne(ServiceMaj* service, const MajTelechargee& contenu, std::chrono::milliseconds limite) {
  auto installer = installateur(service);
  struct Issue {
    std::mutex m;
    std::condition_variable finie;
    std::optional<Resultat<void>> resultat;
  };
  auto issue = std::make_shared<Issue>();
  // The thread may outlive the wait: it has a copy of its own.
  auto lance = fil_lancer("installation", [issue, installer, copie = contenu] {
    auto r = installer(copie);
    std::lock_guard l(issue->m);
    issue->resultat = std::move(r);
    issue->finie.notify_all();
  });
  // No thread: the install runs here, without a bound.
  if (!lance.ok()) return installer(contenu);
  std::unique_lock l(issue->m);
  if (issue->finie.wait_for(l, limite, [&] { return issue->resultat.has_value(); })) return std::move(*issue->resultat);
  l.unlock();
  if (service && service->abandonner) service->abandonner();
  else if (!service) ServiceMaj::abandonner_programme();
  return erreur("inachevée après " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limite).count()) +
                " s");
}

void installer(Application& app, bool relance) {
  // 1.
  auto attente = app.etat<MajEnAttente>();
  if (!attente) return;
  std::optional<MajTelechargee> contenu;
  {
    std::lock_guard l(attente->verrou);
    contenu.swap(attente->contenu);
  }
  if (!contenu) return;
  // 2.
  auto service = app.etat<ServiceMaj>();
  Resultat<void> r;
  if (relance) {
    r = installateur(service.get())(*contenu);
    if (r.ok()) r = relancer(app, service.get());
  } else {
    const auto voulu = service ? service->limite_installation : DELAI_INSTALLATION_FIN;
    r = installer_borne(service.get(), *contenu, sortie_borne(voulu, AVANCE_INSTALLATION_FIN));
  }
  if (r.ok()) {
    // After a restart the process's writes stay suspended: the end lands
    // nothing more.
    app.terminer_processus(0);
    return;
  }
  // 3.
  diagnostic("Mise à jour : installation impossible (" + r.erreur() + ")");
  std::lock_guard l(attente->verrou);
  attente->contenu = std::move(contenu);
}

}  // namespace

void maj_installer(Application& app) { installer(app, false); }

void maj_installer_relancer(Application& app) { installer(app, true); }

}  // namespace kaldo
