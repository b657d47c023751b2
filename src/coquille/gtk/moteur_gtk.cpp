// The web engine's processes across a restart: every webview closed and the
// web contexts let go, the engine's processes waited for (found below this
// process: WebKitGTK tells no process id), and the webviews brought back.
#include <signal.h>
#include <unistd.h>

#include <string_view>
#include <thread>

#include "coquille/gtk/interne.h"
#include "plateforme/processus.h"

namespace kaldo::gtk {

namespace {

using Horloge = std::chrono::steady_clock;

// Between two looks at the processes.
constexpr std::chrono::milliseconds PAS_ATTENTE{20};
// What a page process ended by force is given to be gone.
constexpr std::chrono::milliseconds DELAI_FIN_FORCEE{1000};

// The engine's processes carry the names of its executables: WebKitWebProcess
// (pages), WebKitNetworkProcess (cookies, storage, network of a profile),
// WebKitGPUProcess; the system keeps 15 bytes of a name.
constexpr std::string_view PREFIXE_MOTEUR = "WebKit";
constexpr std::string_view PREFIXE_RESEAU = "WebKitNetwork";

bool du_moteur(const ProcessusDessous& p) { return p.nom.starts_with(PREFIXE_MOTEUR); }
bool reseau(const ProcessusDessous& p) { return p.nom.starts_with(PREFIXE_RESEAU); }

std::vector<ProcessusDessous> processus_moteur() {
  auto tous = processus_dessous(::getpid());
  std::erase_if(tous, [](const ProcessusDessous& p) { return !du_moteur(p); });
  return tous;
}

// Waits until none is left or `fin` has passed; what is left.
std::vector<ProcessusDessous> attendre_fin(Horloge::time_point fin) {
  for (;;) {
    auto restants = processus_moteur();
    if (restants.empty() || Horloge::now() >= fin) return restants;
    std::this_thread::sleep_for(PAS_ATTENTE);
  }
}

std::string decrire(const std::vector<ProcessusDessous>& restants) {
  std::string r;
  for (const auto& p : restants) {
    if (!r.empty()) r += ", ";
    r += (reseau(p) ? "processus réseau " : "processus ") + p.nom + " (" + std::to_string(p.pid) + ")";
  }
  return "moteur web toujours actif : " + r;
}

}  // namespace

void ApplicationGtk::vues_retirer() {
  for (const auto& label : vues_labels()) {
    auto v = vue_gtk(label);
    if (!v || !v->webview()) continue;
    VueFermee f{v->fenetre(), v->instantane()};
    v->retirer();
    std::lock_guard<std::mutex> g(m_);
    fermees_.push_back(std::move(f));
  }
  // Each context holds its profile's data manager: the last reference gone,
  // the engine closes that profile's session and its network process writes
  // what it holds, then ends.
  for (auto& [dossier, contexte] : contextes_) g_object_unref(contexte);
  contextes_.clear();
}

std::vector<std::string> ApplicationGtk::vues_refaire() {
  std::vector<VueFermee> fermees;
  {
    std::lock_guard<std::mutex> g(m_);
    fermees.swap(fermees_);
  }
  std::vector<std::string> manquees;
  for (auto& f : fermees) {
    std::string label = f.instantane.options.label;
    auto fenetre = fenetre_gtk(f.fenetre);
    if (!fenetre || !fenetre->existe()) {
      manquees.push_back(label + " (fenêtre " + f.fenetre + " absente)");
      continue;
    }
    auto v = fenetre->vue_ajouter(std::move(f.instantane.options));
    if (!v.ok()) {
      manquees.push_back(label + " (" + v.erreur() + ")");
      continue;
    }
    if (!f.instantane.visible) (void)(*v)->cacher();
    if (f.instantane.zoom != 1.0) (void)(*v)->zoom_regler(f.instantane.zoom);
  }
  return manquees;
}

Resultat<void> ApplicationGtk::vues_fermer(std::chrono::milliseconds delai) {
  if (sur_fil_principal()) return erreur("les vues ne se ferment pas depuis le fil principal");
  const auto fin = Horloge::now() + delai;
  auto r = sur_principal<bool>([this]() -> Resultat<bool> {
    vues_retirer();
    return true;
  });
  if (!r.ok()) return erreur(r.erreur());
  auto restants = attendre_fin(fin);
  if (restants.empty()) return {};
  // A page process holds nothing of a profile: it is ended. A network
  // process still running is writing one: it is left to finish.
  bool force = false;
  for (const auto& p : restants) {
    if (reseau(p)) continue;
    ::kill(p.pid, SIGKILL);
    force = true;
  }
  if (force) restants = attendre_fin(Horloge::now() + DELAI_FIN_FORCEE);
  if (restants.empty()) return {};
  return erreur(decrire(restants));
}

Resultat<void> ApplicationGtk::vues_rouvrir(std::chrono::milliseconds delai) {
  if (sur_fil_principal()) return erreur("les vues ne se rouvrent pas depuis le fil principal");
  {
    std::lock_guard<std::mutex> g(m_);
    if (fermees_.empty()) return {};
  }
  auto restants = attendre_fin(Horloge::now() + delai);
  auto r = sur_principal<std::vector<std::string>>(
      [this]() -> Resultat<std::vector<std::string>> { return vues_refaire(); });
  if (!r.ok()) return erreur(r.erreur());
  std::string probleme;
  if (!restants.empty()) probleme = decrire(restants);
  for (const auto& m : *r) probleme += (probleme.empty() ? "vue non rouverte : " : ", vue non rouverte : ") + m;
  if (!probleme.empty()) return erreur(probleme);
  return {};
}

}  // namespace kaldo::gtk
