#pragma once
// A desk link on the simulated shell: the WhatsApp engine on a fake clock,
// the desk's hooks (data folder, configured shop, test CA, a scaled sleep that
// also moves the fake clock), threads named "wa-vartelo" run for real and
// joined at the end, the other threads recorded; and the scripted test
// gateway (node, socket.io 4.8 over TLS on 127.0.0.1).
#include <fcntl.h>
#include <sys/stat.h>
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
#include "support/construction_kaldo.h"
#include "support/ecrivain_bloque.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo::essai {

// The test gateway; its output is read line by line, its commands go through
// a named pipe. Killed on destruction.
class PasserelleNode {
 public:
  explicit PasserelleNode(const nlohmann::json& options = nlohmann::json::object())
      : dossier_(dossier_temporaire("kaldo-passerelle")),
        noeud_(std::string(KALDO_LIEN_TESTS) + "/passerelle.js",
               {AutoriteTest::instance().cle_serveur.string(), AutoriteTest::instance().cert_serveur.string(),
                options.dump(), tube_creer(dossier_ / "commandes")}) {
    auto p = noeud_.attendre("PORT ", DEMARRAGE_NODE_MS);
    if (p.empty()) throw std::runtime_error("passerelle muette");
    port = std::stoi(p);
    ecriture_ = open((dossier_ / "commandes").c_str(), O_WRONLY | O_CLOEXEC);
    if (ecriture_ < 0) throw std::runtime_error("tube des commandes");
  }
  ~PasserelleNode() {
    noeud_.arreter();
    if (ecriture_ >= 0) close(ecriture_);
    std::error_code e;
    std::filesystem::remove_all(dossier_, e);
  }

  std::string adresse() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Sends one command and waits for the gateway to have applied it.
  void commander(const nlohmann::json& commande) {
    envoyer(commande);
    attendre("FAIT ");
  }
  // Sends one command without waiting (its "FAIT" line is left to the reader).
  void envoyer(const nlohmann::json& commande) {
    std::string l = commande.dump() + "\n";
    if (write(ecriture_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }

  // The rest of the first line starting with `prefixe` ("" after the delay).
  std::string attendre(const std::string& prefixe, int delai_ms = 10'000) {
    return noeud_.attendre(prefixe, delai_ms);
  }

  // The next event received (other lines skipped); no name after the delay.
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
  // The payload of the next event named `nom`; null after the delay.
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

 private:
  static std::string tube_creer(const std::filesystem::path& chemin) {
    if (mkfifo(chemin.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    return chemin.string();
  }

  std::filesystem::path dossier_;
  ProcessusNode noeud_;
  int ecriture_ = -1;
};

// The id of the send object in a send script of the sender loop
// ("(function(){var c={…"id":"E1",…};if(window.__kaldoWa…"); empty for any
// other script.
inline std::string id_du_script_envoi(const std::string& script) {
  auto debut = script.find("var c=");
  auto fin = script.find(";if(window.__kaldoWa");
  if (debut == std::string::npos || fin == std::string::npos) return {};
  auto c = nlohmann::json::parse(script.substr(debut + 6, fin - debut - 6), nullptr, false);
  return c.is_object() ? c.value("id", std::string()) : std::string();
}

// Runs the simulated main loop of `app` and gives it a window holding the view
// "whatsapp", where the sender loop evaluates its send scripts. False when
// the shell refused.
inline bool vue_whatsapp_poser(CoquilleSimulee& sim, Application& app) {
  if (sim.executer(app.shared_from_this(), nullptr) != 0) return false;
  auto fenetre = app.fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
  OptionsVue o;
  o.label = "whatsapp";
  o.adresse = AdresseVue::distante("https://web.whatsapp.com/");
  return fenetre.ok() && (*fenetre)->vue_ajouter(o).ok();
}

class BancLien {
 public:
  // `r`: the engine's settings (WhatsApp is switched on whatever they say).
  explicit BancLien(Reglages r = {}) : horloge(std::make_shared<HorlogeFactice>()) {
    racine = dossier_temporaire("kaldo-lien");
    donnees = racine / "donnees";
    std::filesystem::create_directories(donnees);
    diagnostic_observer([this](std::string_view l) {
      {
        std::lock_guard g(m_);
        lignes_.emplace_back(l);
        instants_.push_back(horloge->monotone_ms());
      }
      if (en_ligne) en_ligne(l);
    });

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
    vue->dormir = [this](std::chrono::milliseconds d) {
      horloge->avancer_ms(d.count());
      if (en_dormant) en_dormant(d);
    };

    crochets = std::make_shared<CrochetsBureau>();
    crochets->dossier_donnees = [this](Application&) { return std::optional(donnees); };
    crochets->magasin_configure = [this](Application&) { return magasin; };
    crochets->ancre_pem = AutoriteTest::instance().ca_pem;
    crochets->dormir = [this](std::chrono::milliseconds d) {
      horloge->avancer_ms(d.count());
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d) / 20);
    };

    ConstructionApplication c = construction_kaldo();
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
  // `lien`: a link prepared by the test instead of a new one.
  std::shared_ptr<LienBureau> lien_lancer(const Identite& identite, std::shared_ptr<LienBureau> lien = nullptr) {
    if (!lien) lien = std::make_shared<LienBureau>(donnees, moteur, horloge);
    installer(lien);
    std::lock_guard g(m_);
    fil_reel([lien, identite, a = app_] { bureau_boucler(lien, identite, "0.5.0", a); });
    return lien;
  }

  // A link on `dossier` (the data folder when none) kept in the slot and
  // installed as the engine's Passerelle, its thread not running.
  std::shared_ptr<LienBureau> lien_poser(std::optional<std::filesystem::path> dossier = std::nullopt) {
    auto lien = std::make_shared<LienBureau>(dossier.value_or(donnees), moteur, horloge);
    installer(lien);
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
  // Run after each of the view's sleeps has moved the clock (set before any
  // thread sleeps there).
  std::function<void(std::chrono::milliseconds)> en_dormant;
  // Run on the writing thread after each line is recorded (set before any
  // thread writes one).
  std::function<void(std::string_view)> en_ligne;

 private:
  std::shared_ptr<Application> app_;
  std::mutex m_;
  std::vector<std::string> lignes_;
  std::vector<uint64_t> instants_;
  std::vector<std::thread> fils_;
  std::atomic<size_t> finis_{0};

  void installer(const std::shared_ptr<LienBureau>& lien) {
    {
      auto c = courant();
      std::lock_guard g(c->lien_verrou);
      c->lien = lien;
    }
    moteur->passerelle_remplacer(lien);
  }

  // With m_ held.
  void fil_reel(std::function<void()> travail) {
    fils_.emplace_back([this, t = std::move(travail)] {
      t();
      ++finis_;
    });
  }
};

}  // namespace kaldo::essai
