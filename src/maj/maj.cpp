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

Resultat<void> ServiceMaj::essayer_programme(const MajTelechargee& m, std::chrono::milliseconds limite) {
  auto executable = executable_courant();
  return paquet_essayer(m.paquet, m.maj.version, limite, executable.ok() ? *executable : std::filesystem::path());
}

Resultat<void> ServiceMaj::installer_programme(const MajTelechargee& m, bool garder) {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return paquet_installer(*executable, m.paquet, garder);
}

Resultat<void> ServiceMaj::precedent_remettre_programme() {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return kaldo::precedent_remettre(*executable);
}

void ServiceMaj::precedent_oublier_programme() {
  if (auto executable = executable_courant(); executable.ok()) kaldo::precedent_oublier(*executable);
}

void ServiceMaj::abandonner_programme() {
  if (auto executable = executable_courant(); executable.ok()) fichier_ecriture_abandonner(*executable);
}

Resultat<void> ServiceMaj::relancer_programme(const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds attente) {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return programme_demarrer(*executable, arguments, attente);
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
  std::string version = (*offre)->version;
  // A release whose program did not run here at a restart is not offered
  // again in this run.
  if (auto prete = app.etat<MajPrete>()) {
    std::lock_guard l(prete->verrou);
    if (prete->refusee == version) return;
  }
  // 3.
  auto paquet = actualiseur->telecharger(**offre);
  if (!paquet.ok()) {
    diagnostic("Mise à jour : téléchargement impossible (" + citation(paquet.erreur()) + ")");
    return;
  }
  // Tried before it is announced: a program that cannot run here is never
  // offered.
  MajTelechargee telechargee{std::move(**offre), std::move(*paquet)};
  if (auto e = service->essayer(telechargee, service->limite_essai); !e.ok()) {
    diagnostic("Mise à jour : paquet " + citation(version) + " refusé à l'essai (" + citation(e.erreur()) + ")");
    return;
  }
  // 4.
  diagnostic("Mise à jour " + citation(version) + " téléchargée, installée à la fermeture");
  // 5.
  if (auto attente = app.etat<MajEnAttente>()) {
    std::lock_guard l(attente->verrou);
    attente->contenu = std::move(telechargee);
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

// How a restart ended when it did not.
enum class Abandon {
  // Before the new program ran (its check, the install, a stop that did not
  // come in time): the update waits for the next try.
  avant,
  // The new program ran and gave no sign: it is not installed again.
  programme,
};

struct Echec {
  std::string texte;
  Abandon abandon = Abandon::avant;
};

// The restart proper, once the package is installed with the previous file
// kept: this program lets go of everything the new one takes over, starts
// it, and ends only once the new one says that it runs. After a failure the
// previous file is back and this program goes on as before.
std::optional<Echec> relancer(Application& app, ServiceMaj* service) {
  // Nothing more goes to the page or the gateway; the link's connection is
  // closed.
  Resultat<void> r;
  if (service && service->avant_relance) r = service->avant_relance(app);
  // The new program reads the files this one still has to land. Once they
  // are on disk this process writes nothing more, so that none of its writes
  // lands over one of the new program's.
  if (r.ok() && !fichiers_differes_vider(DELAI_ECRITURES_FIN)) r = erreur(std::string("fichiers en attente non écrits"));
  if (r.ok() && !fichiers_ecritures_suspendre(DELAI_ECRITURES_FIN)) r = erreur(std::string("écriture de fichier en cours"));
  Abandon abandon = Abandon::avant;
  if (r.ok()) {
    std::vector<std::string> arguments = app.arguments();
    if (service) {
      const auto& omis = service->arguments_omis;
      std::erase_if(arguments, [&](const std::string& a) { return std::ranges::count(omis, a) > 0; });
    }
    r = service ? service->relancer(arguments, service->attente_signe)
                : ServiceMaj::relancer_programme(arguments, DELAI_SIGNE_RELANCE);
    abandon = Abandon::programme;
  }
  if (r.ok()) {
    if (service) service->precedent_oublier();
    else ServiceMaj::precedent_oublier_programme();
    return std::nullopt;
  }
  Echec echec{r.erreur(), abandon};
  // The program as it was before anything else: a start of KALDO from now
  // on runs it.
  auto remis = service ? service->precedent_remettre() : ServiceMaj::precedent_remettre_programme();
  if (!remis.ok()) echec.texte += ", ancien programme non remis (" + remis.erreur() + ")";
  fichiers_ecritures_reprendre();
  if (service && service->relance_abandonnee) service->relance_abandonnee(app);
  return echec;
}

// The service's check, install and abandon, else the program's own.
Resultat<void> essayer(const ServiceMaj* service, const MajTelechargee& contenu, std::chrono::milliseconds limite) {
  auto r = service ? service->essayer(contenu, limite) : ServiceMaj::essayer_programme(contenu, limite);
  if (!r.ok()) return erreur("paquet refusé à l'essai (" + r.erreur() + ")");
  return r;
}

std::function<Resultat<void>(const MajTelechargee&)> installateur(const ServiceMaj* service, bool garder) {
  if (service) return [installer = service->installer, garder](const MajTelechargee& m) { return installer(m, garder); };
  return [garder](const MajTelechargee& m) { return ServiceMaj::installer_programme(m, garder); };
}

// The exit's install, on a thread of its own, until `fin` (the end of the
// bound `limite` it shares with the check). Given up past it: the service
// takes away what the install left half done.
Resultat<void> installer_borne(ServiceMaj* service, const MajTelechargee& contenu,
                               std::chrono::steady_clock::time_point fin, std::chrono::milliseconds limite) {
  auto installer = installateur(service, false);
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
  if (issue->finie.wait_until(l, fin, [&] { return issue->resultat.has_value(); })) return std::move(*issue->resultat);
  l.unlock();
  if (service && service->abandonner) service->abandonner();
  else if (!service) ServiceMaj::abandonner_programme();
  return erreur("inachevée après " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limite).count()) +
                " s");
}

// A release whose new program did not run: nothing waits any more, the tab
// bar loses its button, and the checks of this run pass it over.
void maj_refuser(Application& app, ServiceMaj* service, const std::string& version) {
  if (auto prete = app.etat<MajPrete>()) {
    std::lock_guard l(prete->verrou);
    prete->version.reset();
    prete->refusee = version;
  }
  if (!service) return;
  if (service->vues_disposer) service->vues_disposer(app);
  if (service->onglets_publier) service->onglets_publier(app);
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
  // 2. The package is tried again first: what it needs may have gone since
  // the download.
  auto service = app.etat<ServiceMaj>();
  const auto limite_essai = service ? service->limite_essai : DELAI_ESSAI_PAQUET;
  std::optional<Echec> echec;
  if (relance) {
    auto r = essayer(service.get(), *contenu, limite_essai);
    if (r.ok()) r = installateur(service.get(), true)(*contenu);
    if (!r.ok()) echec = Echec{r.erreur()};
    else echec = relancer(app, service.get());
  } else {
    const auto voulu = service ? service->limite_installation : DELAI_INSTALLATION_FIN;
    const auto limite = sortie_borne(voulu, AVANCE_INSTALLATION_FIN);
    const auto fin = std::chrono::steady_clock::now() + limite;
    auto r = essayer(service.get(), *contenu, std::min(limite_essai, limite));
    if (r.ok()) r = installer_borne(service.get(), *contenu, fin, limite);
    if (!r.ok()) echec = Echec{r.erreur()};
  }
  if (!echec) {
    // After a restart the process's writes stay suspended: the end lands
    // nothing more.
    app.terminer_processus(0);
    return;
  }
  // 3.
  diagnostic("Mise à jour : installation impossible (" + echec->texte + ")");
  if (echec->abandon == Abandon::programme) {
    maj_refuser(app, service.get(), contenu->maj.version);
    return;
  }
  std::lock_guard l(attente->verrou);
  attente->contenu = std::move(contenu);
}

}  // namespace

void maj_installer(Application& app) { installer(app, false); }

void maj_installer_relancer(Application& app) { installer(app, true); }

}  // namespace kaldo
