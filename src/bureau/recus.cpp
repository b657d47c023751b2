#include "bureau/recus.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bureau/fichiers_bureau.h"
#include "bureau/lien.h"
#include "bureau/rapports.h"
#include "bureau/sauvegardes.h"
#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

const nlohmann::json& payload_valeur(const Charge& charge) {
  static const nlohmann::json nul;
  if (charge.binaire || charge.valeurs.empty()) return nul;
  return charge.valeurs.front();
}

std::optional<std::string> champ_texte(const nlohmann::json& valeur, std::string_view cle) {
  if (!valeur.is_object()) return std::nullopt;
  auto i = valeur.find(std::string(cle));
  if (i == valeur.end() || !i->is_string()) return std::nullopt;
  std::string t(espaces_retirer(i->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {

bool egal_sans_casse(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Refusals of the admission that say the order itself is malformed.
bool refus_definitif(const std::string& code) {
  return code == "texte_invalide" || code == "numero_invalide" || code == "requete_invalide";
}

}  // namespace

void bureau_ordre_recevoir(LienBureau& lien, const Charge& charge, ClientSocketIo& client) {
  // A stopped link drops its orders: its events now go to the local journal,
  // so the gateway would never hear of one admitted here, and would send it
  // again to the next link.
  if (lien.arret.load()) return;
  const nlohmann::json& p = payload_valeur(charge);
  auto moteur = lien.moteur.lock();
  if (!moteur) return;
  std::vector<Sortie> rapports;
  std::optional<JetonEcriture> revele;
  bool plein_de_finaux = false;
  {
    std::lock_guard r(lien.registre_verrou);
    // The stop raises `arret` and then takes the registry lock once: seen
    // clear here, the order is saved before the stop returns, or not at all
    // once the stop has begun. The engine holds the send only while this
    // link is its Passerelle: the stop's replacement fails it in the queue,
    // and the admission refuses it once that is done.
    if (lien.arret.load()) return;
    int64_t t = static_cast<int64_t>(lien.horloge->secondes_unix());
    // Saved only when an order was stored: a refusal or a repeated order
    // changes nothing on disk.
    bool sauver = false;
    std::string cle;  // the order's attemptId, once read
    [&] {
      auto attempt = champ_texte(p, "attemptId");
      if (!attempt) {
        diagnostic("Bureau : message.send sans attemptId, ignoré");
        return;
      }
      // Not stored, not echoed back: the registry and the outbox never hold
      // an id longer than the bound.
      if (attempt->size() > ID_ORDRE_OCTETS_MAX) {
        diagnostic("Bureau : message.send à l'attemptId trop long (" + std::to_string(attempt->size()) +
                   " octets), ignoré");
        return;
      }
      cle = *attempt;
      std::string message_id;
      auto message = champ_texte(p, "messageId");
      if (message) message_id = *message;
      else message_id = attempt->substr(0, attempt->find('#'));

      if (auto i = lien.registre.find(*attempt); i != lien.registre.end()) {
        if (auto rapport = ordre_rapporter(i->first, i->second)) rapports.push_back(std::move(*rapport));
        return;
      }
      auto cmid = champ_texte(p, "clientMessageId");
      if ((message && message->size() > ID_ORDRE_OCTETS_MAX) || (cmid && cmid->size() > ID_ORDRE_OCTETS_MAX)) {
        rapports.push_back(refus_construire(*attempt, attempt->substr(0, attempt->find('#')), "requete_invalide",
                                            "identifiant trop long"));
        return;
      }
      if (auto canal = champ_texte(p, "channel"); canal && !egal_sans_casse(*canal, "whatsapp")) {
        rapports.push_back(refus_construire(*attempt, message_id, "canal_non_pris_en_charge",
                                            "cette application ne gère que WhatsApp"));
        return;
      }
      auto numero = champ_texte(p, "phoneNumber");
      const nlohmann::json* contenu = nullptr;
      if (p.is_object())
        if (auto i = p.find("content"); i != p.end() && i->is_string()) contenu = &*i;
      if (!numero || !contenu) {
        rapports.push_back(refus_construire(*attempt, message_id, "requete_invalide",
                                            "phoneNumber ou content manquant"));
        return;
      }
      // An order the registry cannot record is not taken: nothing would
      // tell a restart it was, and its departure could not be recorded. The
      // gateway tries it again, and it is taken once the disk takes the
      // registry again with room for an order leaving (the link loop saves
      // it again meanwhile, which tries that room); a smaller registry
      // landing, the one without the order last given back, is not enough.
      auto non_enregistrable = [](const std::string& cause) {
        return "registre des ordres non enregistrable (" + cause + ")";
      };
      if (auto cause = registre_en_echec(lien)) {
        rapports.push_back(refus_construire(*attempt, message_id, "pas_pret", non_enregistrable(*cause)));
        return;
      }
      // The registry keeps every outcome the gateway has not acknowledged:
      // while it is full, the intake gives way, never a memory it holds.
      registre_elaguer(lien.registre, t);
      if (registre_plein(lien.registre)) {
        rapports.push_back(refus_construire(*attempt, message_id, "pas_pret",
                                            "trop d'ordres en attente d'accusé de la passerelle"));
        // Full of outcomes not acknowledged: whether this connection can
        // still free it is `registre_bloque_noter`'s question.
        plein_de_finaux = std::any_of(lien.registre.begin(), lien.registre.end(),
                                      [](const auto& e) { return ordre_en_suspens(e.second); });
        return;
      }
      // Nor one whose departure the disk could not record, found before
      // the first save that would fail: the order would be admitted only to
      // be given back. Judged last, once the engine would take it, so that a
      // repeat the engine refuses anyway costs nothing; this starts the
      // registry's failing state as that save would have.
      auto place = [&]() -> std::optional<RefusEnvoi> {
        auto cause = registre_place_manquante(lien);
        if (!cause) return std::nullopt;
        return RefusEnvoi{"pas_pret", non_enregistrable(*cause), std::nullopt};
      };
      auto admis =
          envoi_admettre(*moteur, Envoi{*attempt, *numero, contenu->get<std::string>(), std::nullopt}, &lien, place);
      if (admis.ok()) {
        lien.registre[*attempt] = Ordre{message_id, EtatOrdre::en_file, std::nullopt, std::nullopt,
                                        std::nullopt, false, t, cmid};
        sauver = true;
        return;
      }
      const RefusEnvoi& refus = admis.erreur();
      if (refus_definitif(refus.code)) {
        Ordre o{message_id, EtatOrdre::echoue, std::nullopt, refus.detail.value_or(refus.code),
                refus.code, false, t, cmid};
        if (auto rapport = ordre_rapporter(*attempt, o)) rapports.push_back(std::move(*rapport));
        lien.registre[*attempt] = std::move(o);
        sauver = true;
        return;
      }
      rapports.push_back(refus_construire(*attempt, message_id, refus.code, refus.detail.value_or("")));
    }();
    if (sauver) revele = registre_sauver(lien);
    // A refusal tells the order is not taken: it depends on no content but
    // the removal of that same order, if the engine handed it back and the
    // registry on disk may not hold its removal yet. A repeated order's
    // report waits for the newest content, read here with the outcome it
    // tells (a newer outcome queued meanwhile keeps its place).
    else if (!rapports.empty() && std::holds_alternative<sortie::Refus>(rapports.front()))
      revele = retrait_attendu(lien, cle);
    else if (!rapports.empty())
      revele = registre_dernier(lien);
  }
  // A refusal that nothing holds back is answered here and now: the intake
  // of a flood then never runs ahead of its answers, whatever the link loop
  // is doing. Queued otherwise (held back by the disk, or the socket's send
  // queue full), as every other report.
  const bool repondu = rapports.size() == 1 && std::holds_alternative<sortie::Refus>(rapports.front()) && revele &&
                       fichier_differe_etat(*revele) == EtatJeton::pose && client.file_envoi_disponible() &&
                       sortie_emettre(lien.shared_from_this(), client, rapports.front());
  if (!repondu) sorties_ajouter(lien, std::move(rapports), std::move(revele));
  // Only once the refusal is on its way: a cut raised first could close the
  // connection ahead of it (it would then go on the next one, behind the
  // outcomes told again).
  if (plein_de_finaux) registre_bloque_noter(lien);
}

namespace {

std::string_view etat_sync_nom(EtatOrdre etat) {
  switch (etat) {
    case EtatOrdre::en_file:
    case EtatOrdre::en_cours: return "PROCESSED";
    case EtatOrdre::envoye: return "SENT";
    case EtatOrdre::echoue: return "FAILED";
    case EtatOrdre::sans_whatsapp: return "NO_WHATSAPP";
  }
  return "PROCESSED";
}

nlohmann::json statut_sync(const std::string& message_id, const std::string& attempt_id, const Ordre& o) {
  nlohmann::json j = {{"messageId", message_id}, {"attemptId", attempt_id}, {"state", std::string(etat_sync_nom(o.etat))}};
  if (o.etat == EtatOrdre::echoue) {
    if (o.code_erreur) j["errorCode"] = *o.code_erreur;
    if (o.erreur) j["error"] = caracteres_premiers(*o.erreur, ERREUR_RAPPORT_MAX);
  }
  return j;
}

}  // namespace

void bureau_statuts_repondre(LienBureau& lien, const Charge& charge, ClientSocketIo&) {
  // A stopped link no longer saves its registry: it answers nothing.
  if (lien.arret.load()) return;
  const nlohmann::json& p = payload_valeur(charge);
  const nlohmann::json vide;
  auto membre = [&](const char* cle) -> const nlohmann::json& {
    if (!p.is_object()) return vide;
    auto i = p.find(cle);
    return i == p.end() ? vide : *i;
  };
  const auto& essais = membre("attempts");
  const auto& ids = membre("messageIds");
  bool demande = (essais.is_array() && !essais.empty()) || (ids.is_array() && !ids.empty());
  // The registry as it is now and the content that holds it: the lock is held
  // for the copy only, the lookups run on the copy.
  Registre registre;
  JetonEcriture jeton;
  {
    std::lock_guard r(lien.registre_verrou);
    if (demande) registre = lien.registre;
    jeton = registre_dernier(lien);
  }
  // Both lists are read whole (the packet bounds them); each order is
  // answered once at most, so the answer never holds more items than the
  // registry holds orders.
  nlohmann::json items = nlohmann::json::array();
  std::set<std::string> messages;
  std::set<std::string_view> ordres;
  if (essais.is_array() && !registre.empty()) {
    for (const auto& e : essais) {
      auto a = champ_texte(e, "attemptId");
      auto m = champ_texte(e, "messageId");
      if (!a || !m) continue;
      auto i = registre.find(*a);
      if (i == registre.end() || !ordres.insert(i->first).second) continue;
      items.push_back(statut_sync(*m, *a, i->second));
      messages.insert(*m);
    }
  }
  if (ids.is_array() && !ids.empty() && !registre.empty()) {
    // One pass over the registry: each message id to its newest order.
    std::unordered_map<std::string_view, const std::pair<const std::string, Ordre>*> par_message;
    par_message.reserve(registre.size());
    for (const auto& entree : registre) {
      auto [place, neuf] = par_message.try_emplace(entree.second.message_id, &entree);
      if (!neuf && entree.second.t > place->second->second.t) place->second = &entree;
    }
    for (const auto& e : ids) {
      if (!e.is_string()) continue;
      const auto& id = e.get_ref<const std::string&>();
      if (messages.count(id)) continue;
      auto trouve = par_message.find(id);
      if (trouve == par_message.end() || !ordres.insert(trouve->second->first).second) continue;
      items.push_back(statut_sync(id, trouve->second->first, trouve->second->second));
      messages.insert(id);
    }
  }
  // Answered from "wa-vartelo" once the registry content copied is on disk:
  // the states told are those a restart finds.
  emission_ajouter(lien, Emission{ReponseStatuts{nlohmann::json{{"items", std::move(items)}}}, std::move(jeton)});
}

namespace {

std::string texte_exact(const nlohmann::json& p, const char* cle) {
  if (!p.is_object()) return {};
  auto i = p.find(cle);
  return i != p.end() && i->is_string() ? i->get<std::string>() : std::string();
}

bool alphanumerique(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool requete_id_valide(std::string_view r) {
  if (r.empty() || r.size() > 100) return false;
  for (char c : r)
    if (!alphanumerique(c) && c != '-' && c != '_') return false;
  return true;
}

bool media_id_valide(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  std::vector<std::string_view> parts;
  size_t debut = 0;
  for (;;) {
    size_t fin = id.find('_', debut);
    parts.push_back(id.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  if (parts.size() != 3) return false;
  if (parts[0] != "true" && parts[0] != "false") return false;
  if (!id_discussion_valide(parts[1])) return false;
  if (parts[2].empty()) return false;
  for (char c : parts[2])
    if (!alphanumerique(c)) return false;
  return true;
}

}  // namespace

void bureau_media_demander(LienBureau& lien, const Charge& charge, ClientSocketIo&) {
  if (lien.arret.load()) return;
  nlohmann::json p = payload_valeur(charge);
  std::string requete = texte_exact(p, "requestId");
  std::string id = texte_exact(p, "id");
  std::optional<RefusDemandeMedia> refus;
  {
    std::lock_guard m(lien.medias->verrou);
    auto& e = lien.medias->etat;
    uint64_t maintenant = lien.horloge->monotone_ms();
    bool doublon = (e.en_cours && e.en_cours->request_id == requete) ||
                   std::any_of(e.attente.begin(), e.attente.end(),
                               [&](const DemandeMedia& d) { return d.request_id == requete; });
    if (!requete_id_valide(requete)) refus = RefusDemandeMedia::RequeteInvalide;
    else if (doublon) refus = RefusDemandeMedia::Doublon;
    else if (!media_id_valide(id)) refus = RefusDemandeMedia::IdInvalide;
    else if (e.attente.size() >= DEMANDES_MEDIA_MAX) refus = RefusDemandeMedia::FilePleine;
    else e.attente.push_back(DemandeMedia{requete, id, maintenant});
  }
  if (!refus) return;
  diagnostic("Bureau : demande de média refusée (" + std::string(refus_demande_media_nom(*refus)) + ")");
  if (*refus == RefusDemandeMedia::IdInvalide) echec_media_signaler(lien, requete, "introuvable");
  if (*refus == RefusDemandeMedia::FilePleine) echec_media_signaler(lien, requete, "telechargement");
}

std::optional<int64_t> depuis_lire(const nlohmann::json& v) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  int64_t ms;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    ms = u > static_cast<uint64_t>(MAX) ? MAX : static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    ms = v.get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) ms = 0;
    else if (d >= 9.2233720368547758e18) ms = MAX;
    else if (d <= -9.2233720368547758e18) ms = MIN;
    else ms = static_cast<int64_t>(std::trunc(d));
  } else {
    return std::nullopt;
  }
  int64_t s = ms / 1000;
  return s < 300 ? 0 : s - 300;
}

void bureau_sync_demander(LienBureau& lien, const Charge& charge, ClientSocketIo&) {
  if (lien.arret.load()) return;
  nlohmann::json p = payload_valeur(charge);
  std::optional<int64_t> depuis;
  if (p.is_object())
    if (auto i = p.find("depuis"); i != p.end()) depuis = depuis_lire(*i);
  {
    std::lock_guard b(lien.boite_verrou);
    lien.boite.active = true;
    lien.boite.prochain_lot.reset();
    lien.boite.lot_en_vol.reset();
    sync_reinitialiser(lien.boite);
  }
  {
    std::lock_guard c(lien.consigne_verrou);
    lien.consigne = ConsigneSync{depuis, false};
  }
  lien.sync_demandee = true;
}

}  // namespace kaldo
