#pragma once
// The engine's one door to the outside: every engine event is published
// through the current Passerelle, and the gateway side supplies the page's
// instructions through it. Implementations are shared and thread-safe.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/horloge.h"
#include "whatsapp/evenements.h"

namespace kaldo {

class Passerelle {
 public:
  virtual ~Passerelle() = default;
  virtual void publier(const EvenementMoteur& evenement) = 0;
  virtual std::vector<EntreeJournal> journal_lire() = 0;
  // Called with the engine mutex held: must take no lock that is held while
  // that mutex is awaited.
  virtual std::string nom_passerelle() = 0;
  virtual bool est_connectee() = 0;
  virtual std::optional<nlohmann::json> consigne_rattrapage() = 0;
  virtual void sync_recevoir(std::string source, std::vector<nlohmann::json> items) = 0;
  virtual std::optional<nlohmann::json> consigne_sync() = 0;
  virtual void media_recevoir(EvenementMedia evenement) = 0;
  // Returns once the hand-over of send `id`, which this Passerelle admitted
  // and which was just published to it as `depart` by the calling thread, is
  // recorded on disk, so that a restart knows the page may have sent it.
  // False when it is not and will not be (the write failed, this Passerelle
  // no longer records anything, or `id` is none of its own): the send must
  // then not reach the page. Called on "wa-moteur" with no engine lock held;
  // may wait for the disk. Nothing to record: true. Never asked for a local
  // send.
  virtual bool depart_attendre(const std::string& id) {
    (void)id;
    return true;
  }
  // At an ending, once the page answered the send `id`: true when the
  // outcome published here has been heard where it goes (the gateway
  // acknowledged its report), or will only be told at a later connection
  // (nothing is worth waiting for now). Any thread, no engine lock held.
  // Nothing to tell: true.
  virtual bool issue_entendue(const std::string& id) {
    (void)id;
    return true;
  }
};

// A bounded journal of published events, oldest first.
class Journal {
 public:
  static constexpr size_t TAILLE_MAX = 200;
  void ajouter(int64_t t, const EvenementMoteur& evenement);
  std::vector<EntreeJournal> lire() const;

 private:
  mutable std::mutex m_;
  std::deque<EntreeJournal> entrees_;
};

// Writes "WhatsApp : {json}" for the event (its texts cut as a diagnostic
// quotes them, evenement_moteur_ligne), then adds it whole to the journal.
void evenement_journaliser(Journal& journal, const Horloge& horloge,
                           const EvenementMoteur& evenement);

// No desk link: log and keep a journal, nothing else.
class PasserelleLocale final : public Passerelle {
 public:
  explicit PasserelleLocale(std::shared_ptr<Horloge> horloge) : horloge_(std::move(horloge)) {}
  void publier(const EvenementMoteur& evenement) override;
  std::vector<EntreeJournal> journal_lire() override { return journal_.lire(); }
  std::string nom_passerelle() override { return "locale"; }
  bool est_connectee() override { return false; }
  std::optional<nlohmann::json> consigne_rattrapage() override { return std::nullopt; }
  void sync_recevoir(std::string, std::vector<nlohmann::json>) override {}
  std::optional<nlohmann::json> consigne_sync() override { return std::nullopt; }
  void media_recevoir(EvenementMedia) override {}

 private:
  std::shared_ptr<Horloge> horloge_;
  Journal journal_;
};

}  // namespace kaldo
