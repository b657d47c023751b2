// The one program of a profile: the start's hand-over and the running
// program's side of it.
#include "lib/instance.h"

#include <unistd.h>

#include <cstring>
#include <thread>

#include "contexte/constantes.h"
#include "lib/lancement.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/mise_a_jour.h"

namespace kaldo {

namespace {

// Between two looks at a place that is being let go.
constexpr std::chrono::milliseconds PAS_ATTENTE{50};

// Started by a restart with the place handed over: taken over. Anything
// else that names descriptors is not trusted with them.
bool place_reprendre(const LieuInstance& lieu) {
  auto transmis = instance_relance_prendre();
  if (!transmis) return false;
  if (!programme_relance()) {
    ::close(transmis->verrou);
    for (int fd : transmis->ecoutes) ::close(fd);
    return false;
  }
  auto instance = Instance::adopter(lieu, transmis->verrou, std::move(transmis->ecoutes));
  if (!instance.ok()) {
    diagnostic("KALDO : place du programme non reprise (" + instance.erreur() + ")");
    return false;
  }
  instance_processus_regler(std::move(*instance));
  return true;
}

// Whether the program's file was replaced while this start waited (an
// install at quit).
bool programme_mis_a_jour() {
  auto executable = executable_courant();
  return executable.ok() && programme_remplace(*executable);
}

// That file runs instead, with the same arguments. Returns only when it
// could not be started.
void programme_mis_a_jour_lancer(char** argv) {
  auto executable = executable_courant();
  if (!executable.ok()) return;
  diagnostic("KALDO : programme mis à jour pendant l'attente, c'est lui qui démarre");
  std::vector<char*> arguments{const_cast<char*>(executable->c_str())};
  for (char** a = argv ? argv + 1 : nullptr; a && *a; ++a) arguments.push_back(*a);
  arguments.push_back(nullptr);
  ::execv(executable->c_str(), arguments.data());
  diagnostic(std::string("KALDO : programme mis à jour non lancé (") + std::strerror(errno) + "), celui-ci démarre");
}

// A place held where none of the sockets this start looks for answers: the
// program may listen nowhere (it could not), or only where this start does
// not look (another runtime folder whose data folder took none).
std::string ligne_sans_prise(const LieuInstance& lieu) {
  std::string dossiers;
  for (const auto& c : lieu.canaux) dossiers += (dossiers.empty() ? "" : " et ") + c.dossier.string();
  return "KALDO : déjà ouvert mais sans prise qui réponde (cherchée dans " + dossiers + "), aucun autre n'est démarré";
}

}  // namespace

SuiteDemarrage demarrage_suite(DemandeInstance demande, ReponseInstance reponse) {
  switch (reponse) {
    case ReponseInstance::faite:
      return {true, 0,
              demande == DemandeInstance::montrer ? "KALDO : déjà ouvert, sa fenêtre est montrée"
                                                  : "KALDO : déjà ouvert, il continue en arrière-plan"};
    case ReponseInstance::muette:
      return {true, 1, "KALDO : déjà ouvert mais sans réponse, aucun autre n'est démarré"};
    case ReponseInstance::etrangere:
      return {true, 1, "KALDO : la place est tenue par un programme d'un autre utilisateur, aucun n'est démarré"};
    case ReponseInstance::en_fin:
    case ReponseInstance::absente:
      break;
  }
  return {};
}

std::optional<int> instance_occuper(const std::vector<std::string>& arguments, char** argv) {
  auto donnees = dossier_donnees_localiser(identifiant_application);
  // No profile to share: nothing to guard.
  if (!donnees.ok()) return std::nullopt;
  const LieuInstance lieu = instance_lieu(*donnees);
  if (place_reprendre(lieu)) return std::nullopt;
  // A restart's new program without the place: its old program, waiting for
  // this one's sign, takes no request. Free, the place is taken; held, this
  // one ends with the code that tells the old one so, which goes on.
  if (programme_relance()) {
    auto prise = Instance::prendre(lieu);
    if (!prise.ok()) {
      diagnostic("KALDO : " + prise.erreur() + ", démarrage sans garde");
      return std::nullopt;
    }
    if (*prise) {
      instance_processus_regler(std::move(*prise));
      return std::nullopt;
    }
    diagnostic("KALDO : la place du programme ne passe pas au programme redémarré, celui d'avant reste ouvert");
    return CODE_RELANCE_SANS_PLACE;
  }

  const DemandeInstance demande = demarrage_cache(arguments) ? DemandeInstance::cacher : DemandeInstance::montrer;
  const auto fin = std::chrono::steady_clock::now() + ATTENTE_FIN_INSTANCE;
  bool attendu = false;
  bool en_fin = false;
  // Since when the place is held with nobody listening for the starts (max:
  // not so).
  auto sans_canal = std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto prise = Instance::prendre(lieu);
    if (!prise.ok()) {
      diagnostic("KALDO : " + prise.erreur() + ", démarrage sans garde");
      return std::nullopt;
    }
    if (*prise) {
      if (attendu && programme_mis_a_jour()) {
        // The place is let go for it (and taken again if it cannot start).
        prise->reset();
        programme_mis_a_jour_lancer(argv);
        attendu = false;
        continue;
      }
      instance_processus_regler(std::move(*prise));
      return std::nullopt;
    }
    // Once it said it is ending, only its end is waited for.
    if (!en_fin) {
      const auto reponse = instance_demander(lieu, demande, DELAI_REPONSE_INSTANCE);
      const auto suite = demarrage_suite(demande, reponse);
      if (suite.finir) {
        diagnostic(suite.ligne);
        return suite.code;
      }
      if (reponse == ReponseInstance::en_fin) {
        en_fin = true;
        diagnostic("KALDO : déjà ouvert et en train de se fermer, ce démarrage attend sa fin");
      }
      const auto maintenant = std::chrono::steady_clock::now();
      if (reponse != ReponseInstance::absente) sans_canal = std::chrono::steady_clock::time_point::max();
      else if (sans_canal == std::chrono::steady_clock::time_point::max()) sans_canal = maintenant;
      else if (maintenant - sans_canal >= ATTENTE_CANAL_INSTANCE) {
        diagnostic(ligne_sans_prise(lieu));
        return 1;
      }
    }
    attendu = true;
    if (std::chrono::steady_clock::now() >= fin) {
      diagnostic("KALDO : le programme ouvert ne s'est pas fermé en " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ATTENTE_FIN_INSTANCE).count()) +
                 " s, aucun autre n'est démarré");
      return 1;
    }
    std::this_thread::sleep_for(PAS_ATTENTE);
  }
}

void instance_demande_traiter(Application& app, DemandeInstance demande, RepondreInstance repondre) {
  if (sortie_en_cours(app)) {
    repondre(false);
    return;
  }
  app.poster([appli = app.shared_from_this(), demande, repondre = std::move(repondre)] {
    if (sortie_en_cours(*appli)) {
      repondre(false);
      return;
    }
    if (demande == DemandeInstance::montrer) sur_evenement_menu(*appli, "tray_ouvrir");
    repondre(true);
  });
}

void instance_brancher(Application& app) {
  auto instance = instance_processus();
  if (!instance) return;
  instance->traiter([appli = app.shared_from_this()](DemandeInstance demande, RepondreInstance repondre) {
    instance_demande_traiter(*appli, demande, std::move(repondre));
  });
}

}  // namespace kaldo
