/*
 * Builds a simulated application around a real engine, with its folders in a temporary directory,
 * so that view and logout code runs on the test's own thread without real waits. Thread starts are
 * stored in fils until fils_executer runs them, and a sleep just moves the fake clock and then
 * calls a_chaque_sommeil. Calls to the rest of the application are noted in appels_ and diagnostic
 * lines in lignes_, through pointers shared with the closures. The shell's journal is emptied
 * last, so a test does not see the operations of the setup.
 */
#include "banc.h"

#include <cstdlib>

#include "plateforme/aleatoire.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "support/construction_kaldo.h"

namespace kaldo::essai {

Banc::Banc(bool actif)
    : horloge(std::make_shared<HorlogeFactice>()),
      passerelle(std::make_shared<PasserelleNotee>()),
      crochets(std::make_shared<CrochetsVueWa>()),
      lignes_(std::make_shared<std::vector<std::string>>()),
      appels_(std::make_shared<std::vector<std::string>>()) {
  char modele[] = "/tmp/kaldo-vue-wa-XXXXXX";
  racine = mkdtemp(modele);
  // These variables belong to the whole process, so the bench made last decides where files go.
  // Finish with one bench before making the next.
  setenv("XDG_DATA_HOME", (racine / "donnees").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (racine / "config").c_str(), 1);
  (void)dossier_creer(racine / "config" / "fr.kaldo.desktop");

  Reglages r;
  r.actif = actif;
  moteur = std::make_shared<MoteurWa>(std::nullopt, r, std::deque<int64_t>{}, horloge,
                                      std::make_shared<AleatoireGraine>(7));
  moteur->passerelle_remplacer(passerelle);
  auto appels = appels_;
  moteur->crochets.onglets_publier = [appels](Application&) { appels->push_back("onglets_publier"); };

  // The failure comes before the push, so a refused thread leaves no trace in fils.
  crochets->fil_lancer = [this](const std::string& nom, std::function<void()> travail) -> Resultat<void> {
    if (fil_echoue) return erreur("plus de fils");
    fils.push_back({nom, std::move(travail)});
    return {};
  };
  // The clock moves before the callback, which can therefore act on the time already slept.
  crochets->dormir = [this](std::chrono::milliseconds d) {
    dormi_ms += d.count();
    horloge->avancer_ms(d.count());
    if (a_chaque_sommeil) a_chaque_sommeil();
  };
  crochets->vues_disposer = [appels](Application&) { appels->push_back("vues_disposer"); };
  crochets->zone_contenu_calculer = [](Application&) {
    return ZoneContenu{{0, 40}, {1280, 760}};
  };
  crochets->onglets_labels = [](Application&) { return std::vector<std::string>{"onglet1", "onglet2"}; };
  crochets->onglet_actif_lire = [](Application&) { return std::optional<std::string>("onglet2"); };
  crochets->onglet_activer = [appels](Application&, const std::string& l) {
    appels->push_back("onglet_activer " + l);
  };
  crochets->onglet_local_creer = [appels](Application&, const std::string& p) {
    appels->push_back("onglet_creer " + p);
  };
  crochets->url_ouvrir_externe = [appels](const std::string& a) { appels->push_back("externe " + a); };
  crochets->menu_appliquer = [appels](Application&, bool avec) -> Resultat<void> {
    appels->push_back(std::string("menu ") + (avec ? "avec" : "sans"));
    return {};
  };
  crochets->veille_empecher = [appels](Application&, bool on) {
    appels->push_back(std::string("veille ") + (on ? "oui" : "non"));
  };
  crochets->demarrage_auto_appliquer = [appels](Application&) { appels->push_back("demarrage_auto"); };

  ConstructionApplication c = construction_kaldo();
  c.gerer(moteur);
  c.gerer(std::shared_ptr<CrochetsVueWa>(crochets));
  app_ = *coquille.construire(std::move(c));
  OptionsFenetre f;
  f.label = "principale";
  f.titre = "KALDO";
  f.taille = {1280, 800};
  (void)app_->fenetre_creer(f);
  // The labels match those given by the onglets_labels hook, so the tabs it names exist as views.
  for (auto label : {"onglet1", "onglet2"}) {
    OptionsVue o;
    o.label = label;
    o.adresse = AdresseVue::page("index.html");
    (void)app_->fenetre("principale")->vue_ajouter(o);
  }
  coquille.journal_vider();
  auto lignes = lignes_;
  diagnostic_observer([lignes](std::string_view l) {
    if (l.starts_with("WhatsApp")) lignes->push_back(std::string(l));
  });
}

Banc::~Banc() {
  // Removed first, as the observer is global and would outlive the bench.
  diagnostic_observer(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(racine, ec);
}

// A body may start new threads and so grow fils, which is why the loop uses an index and reads the
// size again. The body is moved out and cleared before it runs, so it runs once and does not
// depend on the vector's storage. The entry itself stays, and noms_fils still lists it.
void Banc::fils_executer(const std::string& nom) {
  for (size_t i = 0; i < fils.size(); ++i) {
    if (fils[i].nom != nom || !fils[i].travail) continue;
    auto travail = std::move(fils[i].travail);
    fils[i].travail = nullptr;
    travail();
  }
}

std::vector<std::string> Banc::noms_fils() const {
  std::vector<std::string> r;
  for (const auto& f : fils) r.push_back(f.nom);
  return r;
}

}  // namespace kaldo::essai
