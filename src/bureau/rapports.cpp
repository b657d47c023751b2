#include "bureau/rapports.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

#include "bureau/boucle.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/lien.h"
#include "bureau/recus.h"
#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

namespace {

template <class... F>
struct Cas : F... {
  using F::operator()...;
};
template <class... F>
Cas(F...) -> Cas<F...>;

// Milliseconds of a signed 64-bit integer value, else none.
std::optional<int64_t> entier_signe(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view sortie_evenement(const Sortie& sortie) {
  return std::visit(Cas{[](const sortie::Ack&) { return std::string_view("message.ack"); },
                        [](const sortie::Refus&) { return std::string_view("message.refused"); },
                        [](const sortie::Etat&) { return std::string_view("device.state"); },
                        [](const sortie::Alerte&) { return std::string_view("device.alert"); },
                        [](const sortie::Recu&) { return std::string_view("message.received"); }},
                    sortie);
}

std::optional<std::string> sortie_cle(const Sortie& sortie) {
  if (auto a = std::get_if<sortie::Alerte>(&sortie)) return "alerte:" + a->cle;
  if (auto r = std::get_if<sortie::Recu>(&sortie)) return "recu:" + r->id;
  return std::nullopt;
}

static const nlohmann::json& charge_de(const Sortie& sortie) {
  return std::visit([](const auto& s) -> const nlohmann::json& { return s.payload; }, sortie);
}

nlohmann::json statut_passerelle(const std::string& message_id, const std::string& attempt_id,
                                 std::string_view state, const std::optional<std::string>& erreur,
                                 const std::optional<std::string>& code) {
  nlohmann::json j = {{"messageId", message_id}, {"attemptId", attempt_id}, {"state", std::string(state)}};
  if (erreur) j["error"] = caracteres_premiers(*erreur, ERREUR_RAPPORT_MAX);
  if (code) j["errorCode"] = *code;
  return j;
}

std::optional<Sortie> ordre_rapporter(const std::string& attempt_id, const Ordre& ordre) {
  nlohmann::json p;
  switch (ordre.etat) {
    case EtatOrdre::en_file:
    case EtatOrdre::en_cours:
      return std::nullopt;
    case EtatOrdre::envoye:
      p = statut_passerelle(ordre.message_id, attempt_id, "SENT", std::nullopt, std::nullopt);
      if (ordre.wa_id) p["waMessageId"] = *ordre.wa_id;
      break;
    case EtatOrdre::echoue:
      p = statut_passerelle(ordre.message_id, attempt_id, "FAILED", ordre.erreur, ordre.code_erreur);
      break;
    case EtatOrdre::sans_whatsapp:
      p = statut_passerelle(ordre.message_id, attempt_id, "NO_WHATSAPP", ordre.erreur, std::nullopt);
      break;
  }
  return Sortie{sortie::Ack{attempt_id, true, std::move(p)}};
}

bool ordre_en_suspens(const Ordre& ordre) { return etat_final(ordre.etat) && !ordre.ack_serveur; }

std::vector<std::pair<std::string, Ordre>> ordres_en_suspens(const Registre& registre) {
  std::vector<std::pair<std::string, Ordre>> r;
  for (const auto& [cle, ordre] : registre)
    if (ordre_en_suspens(ordre)) r.emplace_back(cle, ordre);
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.second.t < b.second.t; });
  return r;
}

Sortie refus_construire(const std::string& attempt_id, const std::string& message_id,
                        const std::string& code, const std::string& detail) {
  return Sortie{sortie::Refus{
      {{"attemptId", attempt_id}, {"messageId", message_id}, {"code", code}, {"detail", detail}}}};
}

void sorties_ajouter(LienBureau& lien, std::vector<Sortie> rapports, std::optional<JetonEcriture> revele) {
  if (rapports.empty()) return;
  if (!revele) revele = registre_dernier(lien);
  std::lock_guard file(lien.a_emettre_verrou);
  // The stop takes this lock after raising `arret`: nothing of a stopped link
  // is queued or kept afterwards.
  if (lien.arret.load()) return;
  bool garde = true;
  for (auto& rapport : rapports) {
    auto cle = sortie_cle(rapport);
    if (!cle) {
      JetonEcriture jeton = std::holds_alternative<sortie::Etat>(rapport) ? JetonEcriture{} : *revele;
      garde = lien.a_emettre.ajouter(Emission{std::move(rapport), std::move(jeton)}) && garde;
      continue;
    }
    if (auto recu = std::get_if<sortie::Recu>(&rapport)) {
      std::lock_guard e(lien.entrants_verrou);
      const auto& vus = lien.entrants.vus;
      if (std::find(vus.begin(), vus.end(), recu->id) != vus.end()) continue;
    }
    JetonEcriture jeton;
    {
      std::lock_guard s(lien.sorties_verrou);
      bool connu = std::any_of(lien.sorties.begin(), lien.sorties.end(),
                               [&](const Sortie& x) { return sortie_cle(x) == cle; });
      if (connu) continue;
      if (lien.sorties.size() >= SORTIES_MAX) {
        diagnostic("Bureau : trop d'événements non confirmés, le plus ancien est abandonné");
        lien.sorties.pop_front();
      }
      lien.sorties.push_back(rapport);
      jeton = sorties_sauver(lien);
    }
    garde = lien.a_emettre.ajouter(Emission{std::move(rapport), std::move(jeton)}) && garde;
  }
  if (!garde) coupure_demander(lien, Coupure::rapports_dus);
  emission_signaler(lien);
}

uint64_t rapport_empreinte(const Sortie& rapport) {
  return std::hash<std::string>{}(charge_de(rapport).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

AccuseAttendu accuse_attendu(const Sortie& emise) {
  AccuseAttendu a{emise, 0};
  std::visit(Cas{[&](sortie::Ack& x) {
                   if (x.final_) a.empreinte = rapport_empreinte(emise);
                   x.payload = nullptr;
                 },
                 [](sortie::Refus& x) { x.payload = nullptr; }, [](sortie::Etat& x) { x.payload = nullptr; },
                 [](sortie::Alerte& x) { x.payload = nullptr; },
                 [](sortie::Recu& x) {
                   nlohmann::json t;
                   if (x.payload.is_object())
                     if (auto i = x.payload.find("timestamp"); i != x.payload.end()) t = {{"timestamp", *i}};
                   x.payload = std::move(t);
                 }},
             a.sortie);
  return a;
}

bool sortie_emettre(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client,
                    const Sortie& sortie) {
  // A refusal whose order the registry holds again was overtaken: the
  // gateway sent that order again meanwhile and it was admitted (a refusal's
  // order is never in the registry when the refusal is queued). Told now, it
  // would reach the gateway after the order may have been sent, and let the
  // gateway send it once more. Looked at here, after the wait for the disk,
  // right before the emission.
  if (auto refus = std::get_if<sortie::Refus>(&sortie); refus && refus->payload.is_object()) {
    auto a = refus->payload.find("attemptId");
    if (a != refus->payload.end() && a->is_string()) {
      std::lock_guard r(lien->registre_verrou);
      if (lien->registre.count(a->get<std::string>())) return true;
    }
  }
  auto nom = sortie_evenement(sortie);
  auto ack = std::get_if<sortie::Ack>(&sortie);
  Resultat<void> r;
  if (std::holds_alternative<sortie::Refus>(sortie) || (ack && !ack->final_)) {
    // The answer to a refusal or a receipt changes nothing: no wait is kept
    // for it, so a flood of them never pushes out the wait of a report that
    // counts. Kept nowhere else, it is told on the next connection when this
    // one ends before the gateway is known to have got it.
    r = client.emettre_accuse_ignore(nom, charge_de(sortie),
                                     [lien, sortie] { emission_rendre(*lien, Emission{sortie, {}}); });
  } else {
    // A final report's wait is counted while the socket keeps it (its
    // callback, answered or dropped, releases the count). Past the 15 s the
    // report counts as unanswered for now, and its wait stays for as long as
    // the connection lasts (within the socket's bound of waits): the answer's
    // fingerprint tells which outcome it acknowledges, however late it comes.
    // The intake awaits it only until its bound (registre_bloque_noter).
    std::shared_ptr<void> compte;
    if (ack) {
      lien->finaux_attendus.ouvrir(ack->attempt_id, lien->horloge->monotone_ms());
      compte = std::shared_ptr<void>(nullptr, [lien, id = ack->attempt_id](void*) {
        lien->finaux_attendus.fermer(id);
      });
    }
    // What the acknowledgement reads of the report, kept until it comes: ids
    // and kinds, no text.
    r = client.emettre_avec_accuse(
        nom, charge_de(sortie), DELAI_ACCUSE_MS,
        [lien, compte, attendu = accuse_attendu(sortie)](const Charge& reponse) {
          sortie_accuse_traiter(*lien, attendu, reponse);
        },
        ack ? Retard::garde : Retard::abandon);
  }
  if (!r.ok()) {
    diagnostic("Bureau : " + std::string(nom) + " non émis (" + r.erreur() + ")");
    return false;
  }
  return true;
}

nlohmann::json accuse_valeur(const Charge& reponse) {
  nlohmann::json v = payload_valeur(reponse);
  if (v.is_array() && !v.empty()) return v.front();
  return v;
}

namespace {

// The gateway's `suspendu` on a device state or alert acknowledgement.
void suspension_appliquer(MoteurWa& moteur, bool suspendu) {
  ListeEvenements evenements;
  {
    std::lock_guard v(moteur.donnees_verrou);
    auto& d = moteur.donnees;
    auto avant = d.evenement_etat();
    if (suspendu) {
      if (!d.restriction) {
        d.restriction = "suspendu_serveur";
        envois_echouer(d, "restreint", evenements);
      }
    } else if (d.restriction == std::optional<std::string>("suspendu_serveur")) {
      d.restriction.reset();
      d.echecs_consecutifs = 0;
    }
    auto apres = d.evenement_etat();
    if (!(apres == avant)) evenements_inserer_tete(evenements, apres);
  }
  evenements_publier(moteur, std::move(evenements));
}

}  // namespace

void sortie_accuse_traiter(LienBureau& lien, const AccuseAttendu& attendu, const Charge& reponse) {
  // A stopped link's late answers change nothing: its desk may be detached
  // or paired again by now. Looked at again under each record's lock, which
  // the stop takes after raising `arret`.
  if (lien.arret.load()) return;
  const Sortie& sortie = attendu.sortie;
  nlohmann::json valeur = accuse_valeur(reponse);
  bool ok = false;
  std::optional<bool> suspendu;
  if (valeur.is_object()) {
    if (auto i = valeur.find("ok"); i != valeur.end() && i->is_boolean()) ok = i->get<bool>();
    if (auto i = valeur.find("suspendu"); i != valeur.end() && i->is_boolean()) suspendu = i->get<bool>();
  }
  bool appareil = std::holds_alternative<sortie::Etat>(sortie) || std::holds_alternative<sortie::Alerte>(sortie);
  if (appareil && suspendu) {
    if (auto moteur = lien.moteur.lock()) suspension_appliquer(*moteur, *suspendu);
  }
  if (!ok) return;

  if (auto ack = std::get_if<sortie::Ack>(&sortie); ack && ack->final_) {
    std::lock_guard r(lien.registre_verrou);
    if (lien.arret.load()) return;
    if (auto i = lien.registre.find(ack->attempt_id); i != lien.registre.end()) {
      // The outcome the gateway acknowledged, not a later one.
      auto courant = ordre_rapporter(i->first, i->second);
      if (courant && rapport_empreinte(*courant) == attendu.empreinte && !i->second.ack_serveur) {
        i->second.ack_serveur = true;
        ++lien.acquittes;
      }
    }
    registre_sauver(lien);
    return;
  }
  auto cle = sortie_cle(sortie);
  if (!cle) return;
  const auto* recu = std::get_if<sortie::Recu>(&sortie);
  int64_t t = 0;
  if (recu && recu->payload.is_object()) {
    if (auto i = recu->payload.find("timestamp"); i != recu->payload.end())
      if (auto ms = entier_signe(*i)) t = *ms / 1000;
  }
  // A received message leaves the outbox only as its id enters the cursor:
  // both locks are held, so a stop comes before or after the two changes,
  // never between them, and the cursor's content is handed over first.
  std::lock_guard s(lien.sorties_verrou);
  std::unique_lock<std::mutex> e(lien.entrants_verrou, std::defer_lock);
  if (recu) e.lock();
  if (lien.arret.load()) return;
  if (recu) {
    auto& c = lien.entrants;
    c.t = std::max(c.t, t);
    if (std::find(c.vus.begin(), c.vus.end(), recu->id) == c.vus.end()) {
      c.vus.push_back(recu->id);
      while (c.vus.size() > VUS_ENTRANTS_MAX) c.vus.pop_front();
    }
    entrants_sauver(lien);
  }
  auto i = std::find_if(lien.sorties.begin(), lien.sorties.end(), [&](const Sortie& x) { return sortie_cle(x) == cle; });
  if (i != lien.sorties.end()) {
    lien.sorties.erase(i);
    sorties_sauver(lien);
  }
}

std::vector<Emission> sorties_connexion(LienBureau& lien) {
  std::vector<Emission> liste;
  if (auto moteur = lien.moteur.lock()) {
    auto [etat, raison] = etat_moteur_lire(*moteur);
    liste.push_back(Emission{sortie::Etat{etat_appareil_construire(etat, raison)}, {}});
  }
  std::unordered_set<std::string> finaux;
  JetonEcriture lu;
  {
    std::lock_guard r(lien.registre_verrou);
    lu = registre_dernier(lien);
    for (const auto& [cle, ordre] : ordres_en_suspens(lien.registre)) {
      if (auto rapport = ordre_rapporter(cle, ordre)) {
        finaux.insert(cle);
        liste.push_back(Emission{std::move(*rapport), lu});
      }
    }
  }
  std::lock_guard file(lien.a_emettre_verrou);
  lien.a_emettre.retirer_cles();
  // An outcome that changed since the registry was read here had its new
  // report queued meanwhile: that one is told, in place of the one read.
  auto changes = lien.a_emettre.retirer_finaux(finaux, lu);
  if (!changes.empty())
    std::erase_if(liste, [&](const Emission& e) {
      auto a = std::get_if<sortie::Ack>(&std::get<Sortie>(e.contenu));
      return a && a->final_ && changes.count(a->attempt_id);
    });
  std::lock_guard s(lien.sorties_verrou);
  JetonEcriture jeton = lien.dossier ? fichier_differe_dernier(*lien.dossier / FICHIER_SORTIES) : JetonEcriture{};
  for (const auto& rapport : lien.sorties) liste.push_back(Emission{rapport, jeton});
  return liste;
}

}  // namespace kaldo
