// The send at the page when the program ends: no new hand-over, and the one
// under way gets a few seconds for its answer and for its outcome to be
// heard, instead of being left uncertain.
#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

constexpr auto SONDAGE = std::chrono::milliseconds(50);

std::optional<std::string> en_cours_lire(MoteurWa& moteur) {
  std::lock_guard<std::mutex> g(moteur.donnees_verrou);
  if (!moteur.donnees.en_cours) return std::nullopt;
  return moteur.donnees.en_cours->id;
}

}  // namespace

bool moteur_envois_en_suspens(MoteurWa& moteur) {
  {
    std::lock_guard<std::mutex> g(moteur.remises_verrou);
    moteur.remises_arretees = true;
    moteur.remises_finies = true;
    if (moteur.remises_en_cours > 0) return true;
  }
  return en_cours_lire(moteur).has_value();
}

void moteur_envoi_page_perdue(MoteurWa& moteur) {
  ListeEvenements evenements;
  {
    std::lock_guard<std::mutex> g(moteur.donnees_verrou);
    auto& d = moteur.donnees;
    if (!d.en_cours) return;
    evenements.push_back(evt::Echec{std::move(d.en_cours->id), "incertain", "page WhatsApp fermée pendant l'envoi"});
    d.en_cours.reset();
  }
  evenements_publier(moteur, std::move(evenements));
}

bool moteur_envois_finir(Application& app, MoteurWa& moteur, std::chrono::milliseconds limite) {
  const uint64_t echeance = moteur.horloge->monotone_ms() + static_cast<uint64_t>(limite.count());
  const bool arretees = moteur_remises_arreter(moteur, limite);
  const auto suivi = en_cours_lire(moteur);
  if (!suivi) return arretees;
  const auto c = crochets_vue_wa(app);
  for (;;) {
    const bool a_la_page = en_cours_lire(moteur) == suivi;
    // Read after the answer: the Passerelle its outcome was published to.
    if (!a_la_page && moteur.passerelle_lire()->issue_entendue(*suivi)) return arretees;
    if (moteur.horloge->monotone_ms() >= echeance) {
      if (a_la_page)
        diagnostic("WhatsApp : envoi " + citation(*suivi) + " sans réponse de la page à la fermeture");
      else
        diagnostic("WhatsApp : issue de l'envoi " + citation(*suivi) + " pas encore confirmée à la fermeture");
      return arretees;
    }
    c->dormir(SONDAGE);
  }
}

}  // namespace kaldo
