// Crash soak of the desk link and the WhatsApp engine. A stream of gateway
// orders flows into a desk process (the real link start from the desk files,
// the real sender loop, a stand-in page on the simulated shell) that is
// killed with SIGKILL at random moments and started again, against the test
// gateway, which sends every order until it has its final report. At the end:
// every order has exactly one final state at the gateway, the page sent no
// order twice, no order was refused after the page had sent it, and every
// desk file parses.
//
//   endurance_lien [--coupures N] [--ordres N] [--lent MS] [--graine N]
//                  [--preload LIB]
// (bench_lien_endurance, the long run, is the same program.)
// --lent makes every fsync and fdatasync of the desk process take MS
// milliseconds (through the preloaded LIB): the faults live between a content
// handed to the writer and its landing, which a fast disk hides.
// Prints its figures; exit status 0 when every check holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bureau/curseurs.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/appairage.h"
#include "bureau/identite.h"
#include "bureau/index_wa.h"
#include "bureau/lien.h"
#include "bureau/lots.h"
#include "bureau/ordres.h"
#include "bureau/sorties.h"
#include "coquille/simulee/simulee.h"
#include "lien/banc_lien.h"
#include "plateforme/aleatoire.h"
#include "plateforme/horloge.h"
#include "support/construction_kaldo.h"
#include "whatsapp/moteur.h"

using namespace kaldo;
using namespace kaldo::essai;
namespace fs = std::filesystem;

namespace {

const std::string MAGASIN = "boutique.kaldo.test";

int64_t monotone_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}


// --- the desk process --------------------------------------------------------

// Runs until killed. Every send script that reaches the page is first noted
// in `journal_page` ("<id> <CLOCK_MONOTONIC ns>"), as the page sends it at
// once, then answered as sent. The link reaches the test gateway at `base`,
// bureau.json holding the configured gateway's address as pairing writes it.
[[noreturn]] void poste(const fs::path& dossier, const fs::path& ca, const fs::path& journal_page,
                        const std::string& base) {
  CoquilleSimulee sim;
  auto horloge = horloge_systeme();
  Reglages r;
  r.actif = true;
  r.delai_min_s = 0;
  r.delai_max_s = 0;
  r.plafond_heure = 1'000'000;
  r.plafond_jour = 1'000'000;
  auto chemin_historique = dossier / "whatsapp-envois.json";
  auto moteur = std::make_shared<MoteurWa>(
      chemin_historique, r,
      historique_charger(chemin_historique, static_cast<int64_t>(horloge->secondes_unix())), horloge,
      std::make_shared<AleatoireGraine>(static_cast<uint64_t>(getpid())));

  auto crochets = std::make_shared<CrochetsBureau>();
  crochets->dossier_donnees = [dossier](Application&) { return std::optional(dossier); };
  crochets->magasin_configure = [](Application&) { return std::optional(MAGASIN); };
  crochets->ancre_pem = lire_fichier(ca);
  crochets->base_passerelle = base;

  ConstructionApplication c = construction_kaldo();
  c.gerer(moteur);
  c.gerer(std::shared_ptr<CrochetsBureau>(crochets));
  c.gerer(std::make_shared<BureauCourant>());
  auto app = *sim.construire(std::move(c));
  if (!vue_whatsapp_poser(sim, *app)) std::_Exit(3);

  wa_evenement_traiter(*moteur, web::Etat{EtatWa::pret, std::nullopt});
  bureau_demarrer(*app, moteur);
  std::thread([app, moteur] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      moteur_pas(*app, *moteur);
    }
  }).detach();

  int journal = ::open(journal_page.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (journal < 0) std::_Exit(3);
  size_t vus = 0;
  for (;;) {
    sim.executer_postes();
    auto vue = sim.vue("whatsapp");
    std::vector<std::string> scripts = vue ? vue->evalues : std::vector<std::string>{};
    for (; vus < scripts.size(); ++vus) {
      std::string id = id_du_script_envoi(scripts[vus]);
      if (id.empty()) continue;
      std::string ligne = id + " " + std::to_string(monotone_ns()) + "\n";
      if (::write(journal, ligne.data(), ligne.size()) != static_cast<ssize_t>(ligne.size())) std::_Exit(3);
      wa_evenement_traiter(*moteur, web::Accuse{id, "wamid." + id, 1});
    }
    wa_evenement_traiter(*moteur, web::Battement{EtatWa::pret});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// --- the driver --------------------------------------------------------------

struct Options {
  int coupures = 10;
  int ordres = 40;
  int lent_ms = 0;
  uint64_t graine = 1;
#ifdef KALDO_FSYNC_LENT
  std::string preload = KALDO_FSYNC_LENT;
#else
  std::string preload;
#endif
};

pid_t poste_lancer(const std::string& programme, const fs::path& racine, const Options& o,
                   const std::string& base) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (o.lent_ms > 0 && !o.preload.empty()) {
    setenv("LD_PRELOAD", o.preload.c_str(), 1);
    setenv("KALDO_FSYNC_LENT_MS", std::to_string(o.lent_ms).c_str(), 1);
    // Under the sanitizers the runtime must come first; this library only
    // wraps two calls.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
  }
  int sortie = ::open((racine / "poste.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (sortie >= 0) {
    dup2(sortie, 2);
    close(sortie);
  }
  std::string d = (racine / "donnees").string(), ca = AutoriteTest::instance().ca_cert.string(),
              j = (racine / "page.log").string();
  execl(programme.c_str(), programme.c_str(), "--poste", d.c_str(), ca.c_str(), j.c_str(), base.c_str(),
        static_cast<char*>(nullptr));
  std::_Exit(127);
}

void tuer(pid_t pid) {
  kill(pid, SIGKILL);
  int statut = 0;
  waitpid(pid, &statut, 0);
}

// Every desk file present reads back; the names of those that do not.
std::vector<std::string> fichiers_illisibles(const fs::path& dossier) {
  std::vector<std::string> r;
  auto verifier = [&](std::string_view nom, auto lire) {
    auto texte = fichier_bureau_lire(dossier, nom);
    if (texte && !lire(*texte)) r.emplace_back(nom);
  };
  verifier(FICHIER_ORDRES, [](std::string_view t) { return ordres_lire(t).ok(); });
  verifier(FICHIER_SORTIES, [](std::string_view t) { return sorties_lire(t).ok(); });
  verifier(FICHIER_ENTRANTS, [](std::string_view t) { return curseur_lire(t).ok(); });
  verifier(FICHIER_INDEX, [](std::string_view t) { return index_lire(t).ok(); });
  verifier(FICHIER_SYNC, [](std::string_view t) { return curseur_sync_lire(t).ok(); });
  verifier(FICHIER_LOTS, [](std::string_view t) { return lots_lire(t).ok(); });
  verifier("whatsapp-envois.json", [](std::string_view t) { return historique_lire(t).ok(); });
  return r;
}

int conduire(const std::string& programme, const Options& o) {
  fs::path racine = dossier_temporaire("kaldo-endurance");
  // The device token's protection key lives in the user's data folder.
  setenv("HOME", racine.c_str(), 1);
  setenv("XDG_DATA_HOME", (racine / "xdg-donnees").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (racine / "xdg-config").c_str(), 1);
  fs::create_directories(racine / "donnees");

  PasserelleNode p(nlohmann::json{{"ordres", o.ordres}});
  if (!identite_ecrire(racine / "donnees",
                       Identite{"https://" + hote_passerelle_configure(), "jeton-1", "poste-1", "Caisse", std::nullopt, MAGASIN})
           .ok()) {
    std::fprintf(stderr, "identité non écrite\n");
    return 2;
  }

  std::mt19937_64 hasard(o.graine);
  auto debut = std::chrono::steady_clock::now();
  for (int k = 0; k < o.coupures; ++k) {
    pid_t pid = poste_lancer(programme, racine, o, p.adresse());
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + hasard() % 1350));
    tuer(pid);
  }
  // The last run, left to finish: bounded.
  pid_t pid = poste_lancer(programme, racine, o, p.adresse());
  auto bilan_lire = [&p] {
    p.commander({{"bilan", true}});
    auto t = p.attendre("BILAN ");
    return nlohmann::json::parse(t.empty() ? "[]" : t);
  };
  auto tous_finals = [](const nlohmann::json& bilan) {
    for (const auto& ordre : bilan)
      if (ordre["finals"].empty()) return false;
    return !bilan.empty();
  };
  nlohmann::json bilan;
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(60, o.ordres));
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bilan = bilan_lire();
  } while (!tous_finals(bilan) && std::chrono::steady_clock::now() < limite);
  double duree_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  tuer(pid);

  // What the page sent: id -> instants.
  std::map<std::string, std::vector<int64_t>> envois;
  {
    std::ifstream f(racine / "page.log");
    std::string id;
    int64_t ns;
    while (f >> id >> ns) envois[id].push_back(ns);
  }
  std::vector<std::string> sans_final, finals_multiples, doubles, refus_apres_envoi;
  std::map<std::string, int> par_etat;
  size_t refus = 0;
  for (const auto& ordre : bilan) {
    std::string id = ordre["id"];
    const auto& finals = ordre["finals"];
    if (finals.empty()) sans_final.push_back(id);
    if (finals.size() > 1) finals_multiples.push_back(id + " " + finals.dump());
    for (const auto& e : finals) ++par_etat[e.get<std::string>()];
    refus += ordre["refus"].size();
    auto i = envois.find(id);
    if (i == envois.end()) continue;
    if (i->second.size() > 1) doubles.push_back(id + " x" + std::to_string(i->second.size()));
    for (const auto& instant : ordre["refus"])
      if (std::stoll(instant.get<std::string>()) > i->second.front()) {
        refus_apres_envoi.push_back(id);
        break;
      }
  }
  auto illisibles = fichiers_illisibles(racine / "donnees");

  size_t envoyes = 0;
  for (const auto& [id, v] : envois) envoyes += v.size();
  std::printf("coupures: %d, ordres: %d, fsync: %d ms, durée: %.1f s\n", o.coupures, o.ordres, o.lent_ms, duree_s);
  std::printf("envois de la page: %zu (%zu ordres), refus reçus: %zu\n", envoyes, envois.size(), refus);
  for (const auto& [etat, n] : par_etat) std::printf("  final %s: %d\n", etat.c_str(), n);
  auto montrer = [](const char* quoi, const std::vector<std::string>& v) {
    std::printf("%s: %zu", quoi, v.size());
    for (size_t i = 0; i < v.size() && i < 8; ++i) std::printf("%s %s", i ? "," : "", v[i].c_str());
    std::printf("\n");
  };
  montrer("sans état final", sans_final);
  montrer("plusieurs états finals", finals_multiples);
  montrer("envoyés deux fois", doubles);
  montrer("refusés après leur envoi", refus_apres_envoi);
  montrer("fichiers illisibles", illisibles);
  bool bon = !bilan.empty() && sans_final.empty() && finals_multiples.empty() && doubles.empty() &&
             refus_apres_envoi.empty() && illisibles.empty();
  if (bon) {
    std::error_code e;
    fs::remove_all(racine, e);
  } else {
    std::printf("dossier gardé : %s\n", racine.c_str());
  }
  return bon ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "--poste") poste(a[1], a[2], a[3], a[4]);
  Options o;
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--coupures") o.coupures = std::stoi(a[i + 1]);
    else if (a[i] == "--ordres") o.ordres = std::stoi(a[i + 1]);
    else if (a[i] == "--lent") o.lent_ms = std::stoi(a[i + 1]);
    else if (a[i] == "--graine") o.graine = std::stoull(a[i + 1]);
    else if (a[i] == "--preload") o.preload = a[i + 1];
  }
  return conduire(fs::read_symlink("/proc/self/exe").string(), o);
}
