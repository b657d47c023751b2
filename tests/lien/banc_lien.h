#pragma once
// A desk link on the simulated shell: the WhatsApp engine on a fake clock,
// the desk's hooks (data folder, configured shop, test CA, a scaled sleep that
// also moves the fake clock), threads named "wa-vartelo" run for real and
// joined at the end, the other threads recorded; and the scripted test
// gateway (node, socket.io 4.8 over TLS on 127.0.0.1).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/boucle.h"
#include "bureau/lien.h"
#include "coquille/simulee/simulee.h"
#include "plateforme/aleatoire.h"
#include "plateforme/diagnostic.h"
#include "plateforme/horloge.h"
#include "socketio/pair_node.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

extern char** environ;

namespace kaldo::essai {

// The test gateway; its output is read line by line, its input takes JSON
// commands. Killed on destruction.
class PasserelleNode {
 public:
  explicit PasserelleNode(const nlohmann::json& options = nlohmann::json::object()) {
    const auto& ca = AutoriteTest::instance();
    int sortie[2], entree[2];
    if (pipe(sortie) != 0 || pipe(entree) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, sortie[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&a, entree[0], STDIN_FILENO);
    for (int fd : {sortie[0], sortie[1], entree[0], entree[1]}) posix_spawn_file_actions_addclose(&a, fd);
    std::vector<std::string> args = {"node", std::string(KALDO_LIEN_TESTS) + "/passerelle.js",
                                      ca.cle_serveur.string(), ca.cert_serveur.string(), options.dump()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int r = posix_spawnp(&pid_, "node", &a, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&a);
    close(sortie[1]);
    close(entree[0]);
    if (r != 0) throw std::runtime_error("node introuvable");
    lecture_ = sortie[0];
    ecriture_ = entree[1];
    fcntl(lecture_, F_SETFL, fcntl(lecture_, F_GETFL) | O_NONBLOCK);
    auto p = attendre("PORT ");
    if (p.empty()) throw std::runtime_error("passerelle muette");
    port = std::stoi(p);
  }
  ~PasserelleNode() { arreter(); }

  void arreter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (int* fd : {&lecture_, &ecriture_})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }

  std::string adresse() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Sends one command and waits for the gateway to have applied it.
  void commander(const nlohmann::json& commande) {
    std::string l = commande.dump() + "\n";
    if (write(ecriture_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
    attendre("FAIT ");
  }

  // The next line, or "" after `delai_ms`.
  std::string ligne(int delai_ms) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    for (;;) {
      if (auto nl = tampon_.find('\n'); nl != std::string::npos) {
        std::string l = tampon_.substr(0, nl);
        tampon_.erase(0, nl + 1);
        lues.push_back(l);
        return l;
      }
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0 || lecture_ < 0) return "";
      pollfd p{lecture_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(reste)) <= 0) continue;
      char buf[65536];
      ssize_t n = read(lecture_, buf, sizeof buf);
      if (n > 0) tampon_.append(buf, static_cast<size_t>(n));
      else if (n == 0) return "";
    }
  }

  // The rest of the first line starting with `prefixe` ("" after the delay).
  std::string attendre(const std::string& prefixe, int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    for (;;) {
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0) return "";
      std::string l = ligne(static_cast<int>(reste));
      if (l.rfind(prefixe, 0) == 0) return l.substr(prefixe.size());
    }
  }

  // The payload of the next received event (any other line skipped); null
  // after the delay.
  struct Recu {
    std::string nom;
    nlohmann::json donnee;
  };
  Recu recu(int delai_ms = 10'000) {
    auto r = attendre("RECU ", delai_ms);
    if (r.empty()) return {"", nullptr};
    auto sp = r.find(' ');
    return {r.substr(0, sp), nlohmann::json::parse(r.substr(sp + 1))};
  }
  // The next received event named `nom`.
  nlohmann::json recu_nomme(const std::string& nom, int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    for (;;) {
      auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
      if (reste <= 0) return nullptr;
      auto r = recu(static_cast<int>(reste));
      if (r.nom == nom) return r.donnee;
      if (r.nom.empty()) return nullptr;
    }
  }

  int port = 0;
  std::vector<std::string> lues;

 private:
  pid_t pid_ = -1;
  int lecture_ = -1;
  int ecriture_ = -1;
  std::string tampon_;
};

class BancLien {
 public:
  BancLien() : horloge(std::make_shared<HorlogeFactice>()) {
    racine = dossier_temporaire("kaldo-lien");
    donnees = racine / "donnees";
    std::filesystem::create_directories(donnees);
    diagnostic_observer([this](std::string_view l) {
      std::lock_guard g(m_);
      lignes_.emplace_back(l);
      instants_.push_back(horloge->monotone_ms());
    });

    Reglages r;
    r.actif = true;
    moteur = std::make_shared<MoteurWa>(std::nullopt, r, std::deque<int64_t>{}, horloge,
                                        std::make_shared<AleatoireGraine>(7));
    moteur->passerelle_remplacer(std::make_shared<PasserelleLocale>(horloge));

    auto vue = std::make_shared<CrochetsVueWa>();
    vue->fil_lancer = [this](const std::string& nom, std::function<void()> travail) -> Resultat<void> {
      std::lock_guard g(m_);
      if (fil_echoue) return erreur("plus de fils");
      fils_notes.push_back(nom);
      if (nom == "wa-vartelo") fil_reel(std::move(travail));
      else en_attente.push_back({nom, std::move(travail)});
      return {};
    };
    vue->dormir = [this](std::chrono::milliseconds d) { horloge->avancer_ms(d.count()); };

    crochets = std::make_shared<CrochetsBureau>();
    crochets->dossier_donnees = [this](Application&) { return std::optional(donnees); };
    crochets->magasin_configure = [this](Application&) { return magasin; };
    crochets->ancre_pem = AutoriteTest::instance().ca_pem;
    crochets->dormir = [this](std::chrono::milliseconds d) {
      horloge->avancer_ms(d.count());
      std::this_thread::sleep_for(d / 20);
    };

    ConstructionApplication c;
    c.description.nom = "KALDO";
    c.description.version = "0.5.0";
    c.description.identifiant = "fr.kaldo.desktop";
    c.description.acces = [](const DemandeAcces&) { return true; };
    c.gerer(moteur);
    c.gerer(std::shared_ptr<CrochetsVueWa>(vue));
    c.gerer(std::shared_ptr<CrochetsBureau>(crochets));
    c.gerer(std::make_shared<BureauCourant>());
    app_ = *coquille.construire(std::move(c));
  }

  ~BancLien() {
    arreter_tout();
    diagnostic_observer({});
    std::error_code e;
    std::filesystem::remove_all(racine, e);
  }

  Application& app() { return *app_; }
  int64_t unix() const { return static_cast<int64_t>(horloge->secondes_unix()); }
  std::shared_ptr<BureauCourant> courant() { return app_->etat<BureauCourant>(); }
  std::shared_ptr<LienBureau> lien() {
    auto c = courant();
    std::lock_guard g(c->lien_verrou);
    return c->lien;
  }

  // WhatsApp Web ready, as the page says it.
  void pret() { wa_evenement_traiter(*moteur, web::Etat{EtatWa::pret, std::nullopt}); }

  // A link on `identite` as the engine start builds it when no file exists,
  // its thread running.
  std::shared_ptr<LienBureau> lien_lancer(const Identite& identite) {
    auto lien = std::make_shared<LienBureau>(donnees, moteur, horloge);
    {
      auto c = courant();
      std::lock_guard g(c->lien_verrou);
      c->lien = lien;
    }
    moteur->passerelle_remplacer(lien);
    std::lock_guard g(m_);
    fil_reel([lien, identite, a = app_] { bureau_boucler(lien, identite, "0.5.0", a); });
    return lien;
  }

  Identite identite(const PasserelleNode& p, std::string jeton = "jeton-1") const {
    return Identite{p.adresse(), std::move(jeton), "poste-1", "Caisse", std::nullopt, magasin};
  }

  // Stops the current link and waits for its thread.
  void arreter_tout() {
    if (app_) bureau_arreter(*app_);
    std::vector<std::thread> fils;
    {
      std::lock_guard g(m_);
      fils.swap(fils_);
    }
    for (auto& f : fils)
      if (f.joinable()) f.join();
  }
  // True when every link thread ended by itself within the delay.
  bool fils_finis(int delai_ms = 10'000) {
    return attendre_que([this] {
      std::lock_guard g(m_);
      return finis_.load() == fils_.size();
    }, delai_ms);
  }

  std::vector<std::string> lignes() {
    std::lock_guard g(m_);
    return lignes_;
  }
  std::vector<std::string> lignes_bureau() {
    std::vector<std::string> r;
    for (auto& l : lignes())
      if (l.rfind("Bureau : ", 0) == 0) r.push_back(l);
    return r;
  }
  // The fake-clock instants at which lines equal to `ligne` were written.
  std::vector<uint64_t> instants(const std::string& ligne) {
    std::lock_guard g(m_);
    std::vector<uint64_t> r;
    for (size_t i = 0; i < lignes_.size(); ++i)
      if (lignes_[i] == ligne) r.push_back(instants_[i]);
    return r;
  }
  // Waits (bounded) until a line equal to `ligne` was written `fois` times.
  bool ligne_attendre(const std::string& ligne, size_t fois = 1, int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    while (std::chrono::steady_clock::now() < fin) {
      if (instants(ligne).size() >= fois) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  template <class F>
  bool attendre_que(F condition, int delai_ms = 10'000) {
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms);
    while (std::chrono::steady_clock::now() < fin) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  struct FilNote {
    std::string nom;
    std::function<void()> travail;
  };

  std::filesystem::path racine, donnees;
  std::optional<std::string> magasin = std::string("boutique.kaldo.test");
  CoquilleSimulee coquille;
  std::shared_ptr<HorlogeFactice> horloge;
  std::shared_ptr<MoteurWa> moteur;
  std::shared_ptr<CrochetsBureau> crochets;
  std::vector<std::string> fils_notes;
  std::vector<FilNote> en_attente;
  bool fil_echoue = false;

 private:
  std::shared_ptr<Application> app_;
  std::mutex m_;
  std::vector<std::string> lignes_;
  std::vector<uint64_t> instants_;
  std::vector<std::thread> fils_;
  std::atomic<size_t> finis_{0};

  // With m_ held.
  void fil_reel(std::function<void()> travail) {
    fils_.emplace_back([this, t = std::move(travail)] {
      t();
      ++finis_;
    });
  }
};

}  // namespace kaldo::essai
