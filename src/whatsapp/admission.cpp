// The one door of every send: shape checks, then, under the engine mutex, the
// state, duplicate, queue and cap checks, whether the history and the
// caller's record could note its departure, and the append, as one step.
#include <algorithm>
#include <limits>

#include "plateforme/enregistrement.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {
namespace {

constexpr size_t ID_MAX_OCTETS = 128;
constexpr size_t TEXTE_MAX_CARACTERES = 4096;
// Compared with the length of the base64 text, not of the decoded file. Four base64 characters
// carry three bytes, so this 20 MiB bound admits a file of about 15 MiB.
constexpr size_t FICHIER_MAX_OCTETS = 20 * 1024 * 1024;

RefusEnvoi refus(std::string code, std::optional<std::string> detail = std::nullopt) {
  return {std::move(code), std::move(detail), std::nullopt};
}

}  // namespace

// Keeps the digits and skips the usual separators; one other character, such as a letter, refuses
// the whole number. "+33 6 12 34 56 78" gives "33612345678".
std::optional<std::string> numero_nettoyer(std::string_view to) {
  std::string chiffres;
  for (char c : to) {
    if (c >= '0' && c <= '9')
      chiffres.push_back(c);
    else if (c != ' ' && c != '+' && c != '-' && c != '.' && c != '(' && c != ')')
      return std::nullopt;
  }
  // Drops the international prefix before the length is checked, so that it does not count towards
  // the 15 digits: "0033612345678" becomes "33612345678". A single leading zero stays.
  if (chiffres.size() >= 2 && chiffres.compare(0, 2, "00") == 0) chiffres.erase(0, 2);
  if (chiffres.size() < 8 || chiffres.size() > 15) return std::nullopt;
  return chiffres;
}

// Gives nothing when both caps leave room. The hour is tried first, so its refusal is the one
// returned when both caps are reached. Queued sends count in both windows as if they had already
// left; moteur_pas passes 0 because it is checking a departure, not an admission.
std::optional<RefusEnvoi> plafonds_verifier(uint32_t plafond_heure, uint32_t plafond_jour,
                                            const std::deque<int64_t>& historique,
                                            uint64_t en_file, int64_t maintenant) {
  struct Fenetre {
    int64_t duree;
    uint32_t plafond;
    const char* cle;
  };
  for (const Fenetre& f : {Fenetre{FENETRE_HEURE_S, plafond_heure, "plafond_heure"},
                           Fenetre{FENETRE_JOUR_S, plafond_jour, "plafond_jour"}}) {
    // With the strict comparison below, an entry exactly as old as the window no longer counts.
    const int64_t seuil = maintenant - f.duree;
    uint64_t compte = 0;
    int64_t plus_ancien = std::numeric_limits<int64_t>::max();
    for (int64_t t : historique)
      if (t > seuil) {
        ++compte;
        plus_ancien = std::min(plus_ancien, t);
      }
    // With a cap of 10, 7 departures in the window and 2 queued sends make 9 and pass; one more
    // queued makes 10 and is refused. A cap of 0 refuses everything.
    if (en_file + compte < f.plafond) continue;
    // Kept when queued sends alone fill the cap: no departure is there to compute a delay from.
    int64_t delai = 60;
    // Time until the oldest counted departure leaves the window: for a window of 3600 s, a
    // departure at 1000 and the time now 4000, the delay is 600 s.
    if (compte > 0) delai = std::max<int64_t>(f.duree + plus_ancien - maintenant, 1);
    return RefusEnvoi{f.cle, "plafond de " + std::to_string(f.plafond) + " atteint", delai};
  }
  return std::nullopt;
}

// Success means queued, not sent: moteur_pas hands the send over later. A refusal leaves the queue
// and the recent ids as they were. The callback derniere runs with donnees_verrou held, so it must
// not lock that mutex again.
Resultat<void, RefusEnvoi> envoi_admettre(MoteurWa& moteur, Envoi envoi, const Passerelle* origine,
                                          const std::function<std::optional<RefusEnvoi>()>& derniere) {
  // 1 to 5: the request's shape, without the engine mutex.
  if (envoi.id.empty() || envoi.id.size() > ID_MAX_OCTETS)
    return Erreur{refus("requete_invalide", "id vide ou trop long")};
  auto numero = numero_nettoyer(envoi.to);
  if (!numero) return Erreur{refus("numero_invalide", envoi.to)};
  if (caracteres_compter(envoi.texte) > TEXTE_MAX_CARACTERES)
    return Erreur{refus("texte_invalide", "texte trop long")};
  if (espaces_retirer(envoi.texte).empty() && !envoi.fichier)
    return Erreur{refus("texte_invalide", "message vide")};
  if (envoi.fichier &&
      (envoi.fichier->base64.empty() || envoi.fichier->base64.size() > FICHIER_MAX_OCTETS))
    return Erreur{refus("texte_invalide", "fichier vide ou trop gros")};
  // Replaced only now, because the refusal for a bad number quotes the text as it was given.
  envoi.to = std::move(*numero);

  // 6 to 10 and the append: one step under the mutex.
  std::lock_guard<std::mutex> g(moteur.donnees_verrou);
  auto& d = moteur.donnees;
  // A Passerelle replaced already would never hear of the send's outcome.
  if (origine && moteur.passerelle_lire().get() != origine)
    return Erreur{refus("pas_pret", std::string(DETAIL_PASSERELLE_REMPLACEE))};
  // Set under the same lock as the check above, so the generation matches the Passerelle just
  // compared. 0 marks a send without one, whose events moteur_pas publishes through the engine.
  envoi.passerelle = origine ? d.generation_passerelle : 0;
  if (d.restriction) return Erreur{refus("restreint", *d.restriction)};
  if (d.etat != EtatWa::pret) return Erreur{refus("pas_pret", std::string(etat_wa_nom(d.etat)))};
  if (std::find(d.ids_recents.begin(), d.ids_recents.end(), envoi.id) != d.ids_recents.end())
    return Erreur{refus("doublon")};
  if (d.file.size() >= FILE_MAX) return Erreur{refus("file_pleine")};
  // The send in progress is not in the queue but already has its history entry, so it is counted
  // once.
  if (auto r = plafonds_verifier(moteur.reglages.plafond_heure, moteur.reglages.plafond_jour,
                                 d.historique, d.file.size(),
                                 static_cast<int64_t>(moteur.horloge->secondes_unix())))
    return Erreur{std::move(*r)};
  // Its departure could not be recorded: it would be given back at once.
  // Found here before the first write that would fail, when the history's
  // folder is short of room.
  auto cause = moteur.historique_en_echec();
  if (!cause) cause = moteur.historique_place_manquante(d.historique);
  if (cause) return Erreur{refus("pas_pret", "historique d'envois non enregistrable (" + *cause + ")")};
  // Called last, when no other check can still refuse the send: if it agrees, the append follows.
  if (derniere)
    if (auto r = derniere()) return Erreur{std::move(*r)};
  while (d.ids_recents.size() >= IDS_RECENTS_MAX) d.ids_recents.pop_front();
  // The id is copied before the next line moves the send away.
  d.ids_recents.push_back(envoi.id);
  d.file.push_back(std::move(envoi));
  return {};
}

Resultat<std::string, RefusEnvoi> wa_envoyer_test(MoteurWa& moteur, std::string_view to_donne,
                                                   std::string texte) {
  std::string to(espaces_retirer(to_donne));
  // Takes a national number as French: "0612345678" becomes "+33612345678". One starting with "00"
  // is left for numero_nettoyer.
  if (to.size() >= 1 && to[0] == '0' && to.compare(0, 2, "00") != 0) to = "+33" + to.substr(1);
  // The id has millisecond precision, so two tests within the same millisecond share it and the
  // second can be refused as a duplicate.
  std::string id = "test-" + std::to_string(moteur.horloge->millisecondes_unix());
  auto admis = envoi_admettre(moteur, Envoi{id, std::move(to), std::move(texte), std::nullopt});
  if (!admis) return Erreur{admis.erreur()};
  return id;
}

std::string refus_json(const RefusEnvoi& r) {
  JsonOrdonne o = JsonOrdonne::object();
  o["code"] = r.code;
  // An absent value is written as null, so the key is present in every refusal.
  o["detail"] = r.detail ? JsonOrdonne(*r.detail) : JsonOrdonne(nullptr);
  o["reessayer_apres_s"] = r.reessayer_apres_s ? JsonOrdonne(*r.reessayer_apres_s) : JsonOrdonne(nullptr);
  return json_ecrire(o, Format::Compact);
}

}  // namespace kaldo
