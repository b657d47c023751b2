#pragma once
// A WhatsApp engine on a fake clock and a seeded random source, with a
// Passerelle that records what is published and whether the engine mutex was
// free at that moment.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plateforme/aleatoire.h"
#include "plateforme/diagnostic.h"
#include "plateforme/horloge.h"
#include "whatsapp/moteur.h"

namespace kaldo::essai {

class PasserelleEspion final : public Passerelle {
 public:
  explicit PasserelleEspion(MoteurWa* moteur = nullptr) : moteur_(moteur) {}
  void suivre(MoteurWa* moteur) { moteur_ = moteur; }

  void publier(const EvenementMoteur& e) override {
    noter_verrou();
    std::lock_guard<std::mutex> g(m_);
    evenements_.push_back(e);
  }
  std::vector<EntreeJournal> journal_lire() override { return {}; }
  std::string nom_passerelle() override { return nom; }
  bool est_connectee() override { return connectee; }
  std::optional<nlohmann::json> consigne_rattrapage() override {
    noter_verrou();
    return consigne;
  }
  void sync_recevoir(std::string source, std::vector<nlohmann::json> items) override {
    noter_verrou();
    std::lock_guard<std::mutex> g(m_);
    lots.emplace_back(std::move(source), std::move(items));
  }
  std::optional<nlohmann::json> consigne_sync() override { return std::nullopt; }
  void media_recevoir(EvenementMedia e) override {
    noter_verrou();
    std::lock_guard<std::mutex> g(m_);
    medias.push_back(std::move(e));
  }
  bool depart_attendre(const std::string& id) override { return depart ? depart(id) : true; }

  // The events published since the last call.
  ListeEvenements prendre() {
    std::lock_guard<std::mutex> g(m_);
    return std::exchange(evenements_, {});
  }
  // True when some call came while the engine mutex was held.
  bool verrou_tenu_vu() const { return verrou_tenu_.load(); }

  std::string nom = "espion";
  bool connectee = false;
  std::optional<nlohmann::json> consigne;
  // The answer to depart_attendre (empty: true).
  std::function<bool(const std::string&)> depart;
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> lots;
  std::vector<EvenementMedia> medias;

 private:
  void noter_verrou() {
    if (!moteur_) return;
    // Tried from another thread: a try_lock by the holder itself is not defined.
    bool libre = false;
    std::thread([&] {
      if (moteur_->donnees_verrou.try_lock()) {
        moteur_->donnees_verrou.unlock();
        libre = true;
      }
    }).join();
    if (!libre) verrou_tenu_ = true;
  }

  MoteurWa* moteur_;
  std::mutex m_;
  ListeEvenements evenements_;
  std::atomic<bool> verrou_tenu_{false};
};

struct BancMoteur {
  explicit BancMoteur(Reglages r = {}, std::deque<int64_t> historique = {},
                      std::optional<std::filesystem::path> chemin = std::nullopt,
                      uint64_t graine = 7)
      : horloge(std::make_shared<HorlogeFactice>()),
        aleatoire(std::make_shared<AleatoireGraine>(graine)),
        moteur(std::make_shared<MoteurWa>(std::move(chemin), r, std::move(historique), horloge,
                                          aleatoire)),
        espion(std::make_shared<PasserelleEspion>(moteur.get())) {
    moteur->passerelle_remplacer(espion);
  }

  int64_t unix() const { return static_cast<int64_t>(horloge->secondes_unix()); }
  bool evenement(EvenementWeb e) { return wa_evenement_traiter(*moteur, std::move(e)); }
  void pret() {
    evenement(web::Etat{EtatWa::pret, std::nullopt});
    espion->prendre();
  }
  Resultat<void, RefusEnvoi> admettre(std::string id, std::string to = "33612345678",
                                      std::string texte = "Bonjour") {
    return envoi_admettre(*moteur, Envoi{std::move(id), std::move(to), std::move(texte), {}});
  }
  template <class F>
  auto donnees(F f) {
    std::lock_guard<std::mutex> g(moteur->donnees_verrou);
    return f(moteur->donnees);
  }

  std::shared_ptr<HorlogeFactice> horloge;
  std::shared_ptr<AleatoireGraine> aleatoire;
  std::shared_ptr<MoteurWa> moteur;
  std::shared_ptr<PasserelleEspion> espion;
};

// Published events as their JSON text (easy to read when a test fails).
inline std::vector<std::string> textes(const ListeEvenements& l) {
  std::vector<std::string> r;
  for (const auto& e : l) r.push_back(evenement_moteur_json(e));
  return r;
}

// Collects the diagnostic lines written while it lives.
class Diagnostics {
 public:
  Diagnostics() {
    diagnostic_observer([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lignes_.emplace_back(l);
    });
  }
  ~Diagnostics() { diagnostic_observer({}); }
  std::vector<std::string> lignes() {
    std::lock_guard<std::mutex> g(m_);
    return lignes_;
  }
  // Lines other than the "WhatsApp : {json}" ones of published events.
  std::vector<std::string> hors_evenements() {
    std::vector<std::string> r;
    for (auto& l : lignes())
      if (l.rfind("WhatsApp : {", 0) != 0) r.push_back(l);
    return r;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lignes_;
};

// A fresh folder under the system's temporary folder, removed at the end.
struct DossierTemporaire {
  DossierTemporaire() {
    chemin = std::filesystem::temp_directory_path() /
             ("kaldo-wa-" + std::to_string(::getpid()) + "-" + std::to_string(compteur()++));
    std::filesystem::remove_all(chemin);
    std::filesystem::create_directories(chemin);
  }
  ~DossierTemporaire() {
    std::error_code e;
    std::filesystem::remove_all(chemin, e);
  }
  static int& compteur() {
    static int n = 0;
    return n;
  }
  std::filesystem::path chemin;
};

}  // namespace kaldo::essai
