#pragma once
// A simulated application with the main window, the WhatsApp engine on a
// fake clock, a recording gateway, fake threads and a fake sleep.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coquille/simulee/simulee.h"
#include "plateforme/horloge.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo::essai {

class PasserelleNotee final : public Passerelle {
 public:
  void publier(const EvenementMoteur& e) override {
    std::lock_guard v(m);
    publies.push_back(evenement_moteur_json(e));
  }
  std::vector<EntreeJournal> journal_lire() override { return {}; }
  std::string nom_passerelle() override { return "notee"; }
  bool est_connectee() override { return false; }
  std::optional<nlohmann::json> consigne_rattrapage() override { return std::nullopt; }
  void sync_recevoir(std::string, std::vector<nlohmann::json>) override {}
  std::optional<nlohmann::json> consigne_sync() override { return std::nullopt; }
  void media_recevoir(EvenementMedia) override {}
  std::vector<std::string> lire() {
    std::lock_guard v(m);
    return publies;
  }
  std::mutex m;
  std::vector<std::string> publies;
};

struct FilNote {
  std::string nom;
  std::function<void()> travail;
};

class Banc {
 public:
  // `actif`: the engine's switch at start.
  explicit Banc(bool actif = false);
  ~Banc();

  Application& app() { return *app_; }
  Fenetre& principale() {
    if (!principale_) principale_ = app_->fenetre("principale");
    return *principale_;
  }

  // Runs the bodies of the threads started so far (named `nom`), in order.
  void fils_executer(const std::string& nom);
  std::vector<std::string> noms_fils() const;
  // The lines written since the bench was made, starting with "WhatsApp".
  std::vector<std::string> lignes() const { return *lignes_; }
  std::vector<std::string> appels() const { return *appels_; }
  std::filesystem::path profil() const { return racine / "donnees" / "fr.kaldo.desktop" / "whatsapp-profil"; }
  std::filesystem::path reglages() const { return racine / "config" / "fr.kaldo.desktop" / "whatsapp.json"; }

  std::filesystem::path racine;
  CoquilleSimulee coquille;
  std::shared_ptr<HorlogeFactice> horloge;
  std::shared_ptr<MoteurWa> moteur;
  std::shared_ptr<PasserelleNotee> passerelle;
  std::shared_ptr<CrochetsVueWa> crochets;
  std::vector<FilNote> fils;
  // Called by the fake sleep after the clock moved.
  std::function<void()> a_chaque_sommeil;
  uint64_t dormi_ms = 0;
  bool fil_echoue = false;

 private:
  std::shared_ptr<Application> app_;
  std::shared_ptr<Fenetre> principale_;
  std::shared_ptr<std::vector<std::string>> lignes_;
  std::shared_ptr<std::vector<std::string>> appels_;
};

}  // namespace kaldo::essai
