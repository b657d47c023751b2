/*
 * Turns each published event into a diagnostic line, then a timestamped entry in a bounded journal
 * guarded by its own mutex.
 */
#include "whatsapp/passerelle.h"

#include "plateforme/diagnostic.h"

namespace kaldo {

void Journal::ajouter(int64_t t, const EvenementMoteur& evenement) {
  // At 200 entries the oldest leaves before the new one enters, so the size never exceeds
  // TAILLE_MAX.
  std::lock_guard<std::mutex> g(m_);
  while (entrees_.size() >= TAILLE_MAX) entrees_.pop_front();
  entrees_.push_back({t, evenement});
}

std::vector<EntreeJournal> Journal::lire() const {
  std::lock_guard<std::mutex> g(m_);
  // The copy is built before the lock is released, so callers iterate without it.
  return {entrees_.begin(), entrees_.end()};
}

void evenement_journaliser(Journal& journal, const Horloge& horloge,
                           const EvenementMoteur& evenement) {
  diagnostic("WhatsApp : " + evenement_moteur_ligne(evenement));
  journal.ajouter(static_cast<int64_t>(horloge.secondes_unix()), evenement);
}

void PasserelleLocale::publier(const EvenementMoteur& evenement) {
  evenement_journaliser(journal_, *horloge_, evenement);
}

}  // namespace kaldo
