#include "maj/maj.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "plateforme/dossiers.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "plateforme/fil.h"
#include "plateforme/instance.h"
#include "plateforme/signaux.h"

namespace kaldo {

Resultat<void> ServiceMaj::essayer_programme(const MajTelechargee& m, std::chrono::milliseconds limite) {
  auto executable = executable_courant();
  return paquet_essayer(m.paquet, m.maj.version, limite, executable.ok() ? *executable : std::filesystem::path());
}

Resultat<void> ServiceMaj::installer_programme(const MajTelechargee& m, bool relance) {
  auto executable = executable_courant();
  if (!executable.ok()) return erreur("programme introuvable (" + executable.erreur() + ")");
  return relance ? paquet_poser(*executable, m.paquet) : paquet_installer(*executable, m.paquet);
}

void ServiceMaj::nouveau_retirer_programme() {
  if (auto executable = executable_courant(); executable.ok()) kaldo::nouveau_retirer(*executable);
}

void ServiceMaj::abandonner_programme() {
  if (auto executable = executable_courant(); executable.ok()) fichier_ecriture_abandonner(*executable);
}

ResultatDemarrage ServiceMaj::relancer_programme(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds attente, const FinAttente& fin,
                                                 const std::function<void()>& lance) {
  auto executable = executable_courant();
  if (!executable.ok())
    return echec_demarrage(EchecDemarrage::Cause::non_lance, "programme introuvable (" + executable.erreur() + ")");
  // While the new program starts, later starts hand over to it; to this
  // one again when it does not come up.
  auto instance = instance_processus();
  if (instance) instance->suspendre(true);
  auto r = programme_demarrer(nouveau_chemin(*executable), arguments, attente, &fin, *executable, lance);
  if (!r.ok() && instance) instance->suspendre(false);
  return r;
}

namespace {

// What this computer keeps of its restarts (the local data folder's
// "mises-a-jour.json"): the releases refused for good, and the one whose new
// program is under trial, written right before it starts and cleared once it
// runs or once the restart is given up. `avant_lancement` goes with the
// trial until its new program is known to have started: a program ended
// meanwhile (killed, the power cut) ran nothing of the release. A file
// without it, as older programs wrote, tells a new program that started.
struct SuiviMaj {
  std::vector<std::string> refusees;
  std::optional<std::string> essai;
  std::optional<bool> avant_lancement;
  void essai_finir() {
    essai.reset();
    avant_lancement.reset();
  }
  static auto champs_json() {
    return std::tuple{champ("refusees", &SuiviMaj::refusees, Presence::Facultatif),
                      champ_omis_si_vide("essai", &SuiviMaj::essai),
                      champ_omis_si_vide("essai_avant_lancement", &SuiviMaj::avant_lancement)};
  }
};

// One change of the file at a time in this process.
std::mutex suivi_verrou;

std::optional<std::filesystem::path> suivi_chemin(Application& app, const ServiceMaj* service) {
  std::optional<std::filesystem::path> dossier;
  if (service && service->dossier_donnees) {
    dossier = service->dossier_donnees(app);
  } else if (auto d = dossier_donnees_localiser(app.description().identifiant); d.ok() && dossier_creer(*d).ok()) {
    dossier = *d;
  }
  if (!dossier) return std::nullopt;
  return *dossier / "mises-a-jour.json";
}

// Absent: nothing kept. Unreadable: one line, and nothing kept.
SuiviMaj suivi_lire(const std::filesystem::path& chemin) {
  auto texte = fichier_lire(chemin);
  if (!texte.ok()) return {};
  auto suivi = enregistrement_lire<SuiviMaj>(*texte);
  if (suivi.ok()) return std::move(*suivi);
  diagnostic("Mise à jour : " + chemin.filename().string() + " illisible (" + suivi.erreur() + ")");
  return {};
}

// The file read, changed by `changer`, written again when it changed.
// Error: no data folder, or the write's.
Resultat<void> suivi_changer(Application& app, const ServiceMaj* service, const std::function<void(SuiviMaj&)>& changer) {
  auto chemin = suivi_chemin(app, service);
  if (!chemin) return erreur(std::string("dossier des données introuvable"));
  std::lock_guard l(suivi_verrou);
  auto suivi = suivi_lire(*chemin);
  const auto avant = enregistrement_ecrire(suivi, Format::Indente);
  changer(suivi);
  const auto apres = enregistrement_ecrire(suivi, Format::Indente);
  if (apres == avant) return {};
  return fichier_ecrire_atomique(*chemin, apres);
}

void refusee_ajouter(SuiviMaj& suivi, const std::string& version) {
  if (std::ranges::count(suivi.refusees, version) == 0) suivi.refusees.push_back(version);
}

void refusees_connaitre(Application& app, const std::vector<std::string>& versions) {
  if (auto prete = app.etat<MajPrete>()) {
    std::lock_guard l(prete->verrou);
    prete->refusees.insert(versions.begin(), versions.end());
  }
}

}  // namespace

void maj_demarrage(Application& app) {
  auto service = app.etat<ServiceMaj>();
  auto chemin = suivi_chemin(app, service.get());
  if (!chemin) return;
  SuiviMaj suivi;
  {
    std::lock_guard l(suivi_verrou);
    suivi = suivi_lire(*chemin);
  }
  refusees_connaitre(app, suivi.refusees);
  // The new program of a restart ends the trial itself once it runs.
  if (programme_relance()) return;
  if (service) service->nouveau_retirer();
  else ServiceMaj::nouveau_retirer_programme();
  if (!suivi.essai) return;
  const std::string essai = *suivi.essai;
  // The old program of that restart is gone (no start of the profile comes
  // here while another program of it runs). When this program is not that
  // release and its new program had started, it ran and did not come up (it
  // died, or went with the old program during the wait); when it had not,
  // nothing of it ran, and a later restart tries it again.
  const bool venue = service && service->options.version_courante == essai;
  const bool lance = !suivi.avant_lancement.value_or(false);
  auto r = suivi_changer(app, service.get(), [&](SuiviMaj& s) {
    s.essai_finir();
    if (!venue && lance) refusee_ajouter(s, essai);
  });
  if (venue) return;
  if (!lance) {
    diagnostic("Mise à jour : version " + citation(essai) +
               " non installée, le programme s'est arrêté avant de la lancer");
    if (!r.ok()) diagnostic("Mise à jour : fin d'essai non enregistrée (" + r.erreur() + ")");
    return;
  }
  refusees_connaitre(app, {essai});
  diagnostic("Mise à jour : version " + citation(essai) + " refusée, son redémarrage n'a pas abouti");
  if (!r.ok()) diagnostic("Mise à jour : refus non enregistré (" + r.erreur() + ")");
}

void maj_relance_signaler(Application& app) {
  if (!programme_relance()) return;
  if (auto r = relance_signaler(); !r.ok()) {
    diagnostic("Mise à jour : " + r.erreur());
    return;
  }
  auto service = app.etat<ServiceMaj>();
  if (auto r = suivi_changer(app, service.get(), [](SuiviMaj& s) { s.essai_finir(); }); !r.ok())
    diagnostic("Mise à jour : fin d'essai non enregistrée (" + r.erreur() + ")");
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
  // A release whose program did not come up here at a restart is never
  // taken again.
  if (auto prete = app.etat<MajPrete>()) {
    std::unique_lock l(prete->verrou);
    if (prete->refusees.contains(version)) {
      l.unlock();
      diagnostic("Mise à jour : version " + citation(version) + " ignorée, refusée sur cet ordinateur");
      return;
    }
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
  // come in time, an exit begun, a start that failed, a new program that
  // could not take the program's place): the update waits for the next try.
  avant,
  // The new program ran and failed here (ended before its sign, or silent
  // for the whole of its wait): its release is refused for good.
  programme,
  // The exit cut the wait short: nothing is refused, and the exit installs
  // nothing either (the program's file stays one that ran here).
  reportee,
};

struct Echec {
  std::string texte;
  Abandon abandon = Abandon::avant;
};

Abandon abandon_de(EchecDemarrage::Cause cause) {
  switch (cause) {
    case EchecDemarrage::Cause::arrete:
    case EchecDemarrage::Cause::muet:
      return Abandon::programme;
    case EchecDemarrage::Cause::coupe:
      return Abandon::reportee;
    // It ended because it could not take the program's place: it did not
    // fail, it was kept from running.
    case EchecDemarrage::Cause::sans_place:
    case EchecDemarrage::Cause::non_lance:
      break;
  }
  return Abandon::avant;
}

// Left to the new program's stop once an exit has brought the end of the
// wait for its sign forward.
constexpr std::chrono::milliseconds MARGE_ARRET_RELANCE{1000};

// The service's check, install and abandon, else the program's own.
Resultat<void> essayer(const ServiceMaj* service, const MajTelechargee& contenu, std::chrono::milliseconds limite) {
  auto r = service ? service->essayer(contenu, limite) : ServiceMaj::essayer_programme(contenu, limite);
  if (!r.ok()) return erreur("paquet refusé à l'essai (" + r.erreur() + ")");
  return r;
}

std::function<Resultat<void>(const MajTelechargee&)> installateur(const ServiceMaj* service, bool relance) {
  if (service) return [installer = service->installer, relance](const MajTelechargee& m) { return installer(m, relance); };
  return [relance](const MajTelechargee& m) { return ServiceMaj::installer_programme(m, relance); };
}

void nouveau_retirer(const ServiceMaj* service) {
  if (service) service->nouveau_retirer();
  else ServiceMaj::nouveau_retirer_programme();
}

// The restart proper: the package is checked again and written beside the
// program, this program lets go of everything the new one takes over,
// starts it, and ends only once the new one says that it runs (it has taken
// the program's place then). After a failure the program's file is as it
// was and this program goes on as before, unless an exit has begun.
std::optional<Echec> relancer(Application& app, ServiceMaj* service, MajEnAttente& attente,
                              const MajTelechargee& contenu, const FinAttente& fin) {
  const auto limite_essai = service ? service->limite_essai : DELAI_ESSAI_PAQUET;
  // What it needs may have gone since the download.
  auto r = essayer(service, contenu, limite_essai);
  if (r.ok()) r = installateur(service, true)(contenu);
  if (!r.ok()) return Echec{r.erreur()};
  // Nothing more goes to the page or the gateway; the link's connection is
  // closed.
  if (service && service->avant_relance) r = service->avant_relance(app);
  // From here on an exit waits for the restart to be settled; one that has
  // begun already lets no new program start.
  auto sortie_commencee = [&] {
    std::lock_guard l(attente.verrou);
    if (!attente.sortie) attente.relance_lancee = true;
    return attente.sortie;
  };
  if (r.ok() && sortie_commencee()) r = erreur(std::string("sortie commencée"));
  // The new program reads the files this one still has to land. Once they
  // are on disk this process writes nothing more, so that none of its writes
  // lands over one of the new program's.
  if (r.ok() && !fichiers_differes_vider(DELAI_ECRITURES_FIN)) r = erreur(std::string("fichiers en attente non écrits"));
  if (r.ok() && !fichiers_ecritures_suspendre(DELAI_ECRITURES_FIN)) r = erreur(std::string("écriture de fichier en cours"));
  if (r.ok() && sortie_commencee()) r = erreur(std::string("sortie commencée"));
  // Last before the new program may run: whatever ends this process from
  // now on, the next start learns that this release was under trial, and,
  // once the new program runs, that it started. (A kill before this point
  // leaves no mark: nothing of the release ran.)
  bool essai = false;
  if (r.ok()) {
    const PassageSuspension passage;
    r = suivi_changer(app, service, [&](SuiviMaj& s) {
      s.essai = contenu.maj.version;
      s.avant_lancement = true;
    });
    if (r.ok()) essai = true;
    else r = erreur("essai non enregistré (" + r.erreur() + ")");
  }
  // Left unsaid, the next start after an end here only tries the release
  // again.
  auto lance_noter = [&] {
    const PassageSuspension passage;
    auto e = suivi_changer(app, service, [&](SuiviMaj& s) {
      if (s.essai == contenu.maj.version) s.avant_lancement.reset();
    });
    if (!e.ok()) diagnostic("Mise à jour : lancement non enregistré (" + e.erreur() + ")");
  };
  Abandon abandon = Abandon::avant;
  if (r.ok()) {
    std::vector<std::string> arguments = app.arguments();
    if (service) {
      const auto& omis = service->arguments_omis;
      std::erase_if(arguments, [&](const std::string& a) { return std::ranges::count(omis, a) > 0; });
    }
    auto lance = service ? service->relancer(arguments, service->attente_signe, fin, lance_noter)
                         : ServiceMaj::relancer_programme(arguments, DELAI_SIGNE_RELANCE, fin, lance_noter);
    if (!lance.ok()) {
      abandon = abandon_de(lance.erreur().cause);
      r = erreur(abandon == Abandon::reportee ? std::string("fermeture pendant le démarrage du nouveau programme")
                                              : lance.erreur().texte);
    }
  }
  if (r.ok()) return std::nullopt;
  Echec echec{r.erreur(), abandon};
  fichiers_ecritures_reprendre();
  // On disk first: a release whose new program ran and failed here is
  // refused for good; otherwise it is no longer under trial.
  if (essai) {
    auto e = suivi_changer(app, service, [&](SuiviMaj& s) {
      s.essai_finir();
      if (abandon == Abandon::programme) refusee_ajouter(s, contenu.maj.version);
    });
    if (!e.ok())
      echec.texte += (abandon == Abandon::programme ? ", refus non enregistré (" : ", fin d'essai non enregistrée (") +
                     e.erreur() + ")";
  }
  nouveau_retirer(service);
  if (service && service->relance_abandonnee) service->relance_abandonnee(app);
  return echec;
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

// A release whose new program did not come up: nothing waits any more, the
// tab bar loses its button (not once the exit has begun: it shows nothing
// more), and no check passes it.
void maj_refuser(Application& app, ServiceMaj* service, const std::string& version, bool annoncer) {
  if (auto prete = app.etat<MajPrete>()) {
    std::lock_guard l(prete->verrou);
    prete->version.reset();
    prete->refusees.insert(version);
  }
  if (!service || !annoncer) return;
  if (service->vues_disposer) service->vues_disposer(app);
  if (service->onglets_publier) service->onglets_publier(app);
}

// The exit: a restart about to start its new program, or waiting for its
// sign, is settled by `fin`; no restart starts one any more.
void relance_regler(MajEnAttente& attente, std::chrono::steady_clock::time_point fin) {
  std::unique_lock l(attente.verrou);
  attente.sortie = true;
  if (!attente.relance_lancee) return;
  if (attente.fin_signe) attente.fin_signe->avancer(fin - MARGE_ARRET_RELANCE);
  attente.relance_reglee.wait_until(l, fin, [&] { return !attente.relance_lancee; });
}

}  // namespace

void maj_installer(Application& app) {
  auto attente = app.etat<MajEnAttente>();
  if (!attente) return;
  auto service = app.etat<ServiceMaj>();
  const auto voulu = service ? service->limite_installation : DELAI_INSTALLATION_FIN;
  const auto limite = sortie_borne(voulu, AVANCE_INSTALLATION_FIN);
  const auto fin = std::chrono::steady_clock::now() + limite;
  relance_regler(*attente, fin);
  // 1.
  std::optional<MajTelechargee> contenu;
  {
    std::lock_guard l(attente->verrou);
    contenu.swap(attente->contenu);
  }
  if (!contenu) return;
  // 2. The package is tried again first: what it needs may have gone since
  // the download.
  const auto limite_essai = service ? service->limite_essai : DELAI_ESSAI_PAQUET;
  const auto reste = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()),
                              std::chrono::milliseconds(0));
  auto r = essayer(service.get(), *contenu, std::min(limite_essai, reste));
  if (r.ok()) r = installer_borne(service.get(), *contenu, fin, limite);
  if (r.ok()) {
    app.terminer_processus(0);
    return;
  }
  // 3.
  diagnostic("Mise à jour : installation impossible (" + r.erreur() + ")");
  std::lock_guard l(attente->verrou);
  attente->contenu = std::move(contenu);
}

void maj_installer_relancer(Application& app) {
  auto attente = app.etat<MajEnAttente>();
  if (!attente) return;
  // 1. Once the exit has begun it installs the update itself.
  auto fin = std::make_shared<FinAttente>();
  std::optional<MajTelechargee> contenu;
  {
    std::lock_guard l(attente->verrou);
    if (attente->sortie) return;
    contenu.swap(attente->contenu);
    attente->fin_signe = fin;
  }
  if (!contenu) return;
  auto service = app.etat<ServiceMaj>();
  auto echec = relancer(app, service.get(), *attente, *contenu, *fin);
  if (!echec) {
    // The process's writes stay suspended: the end lands nothing more.
    app.terminer_processus(0);
  } else {
    // 3.
    diagnostic(std::string(echec->abandon == Abandon::reportee ? "Mise à jour : installation reportée ("
                                                                : "Mise à jour : installation impossible (") +
               echec->texte + ")");
    bool sortie;
    {
      std::lock_guard l(attente->verrou);
      sortie = attente->sortie;
    }
    if (echec->abandon == Abandon::programme) maj_refuser(app, service.get(), contenu->maj.version, !sortie);
  }
  std::lock_guard l(attente->verrou);
  if (echec && echec->abandon == Abandon::avant) attente->contenu = std::move(contenu);
  attente->relance_lancee = false;
  attente->fin_signe.reset();
  attente->relance_reglee.notify_all();
}

}  // namespace kaldo
