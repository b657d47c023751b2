// LienBureau::publier: each engine event updates the order registry and the
// WhatsApp-id index and becomes at most one report.
#include <limits>

#include "bureau/boucle.h"
#include "bureau/lien.h"
#include "bureau/rapports.h"
#include "bureau/sauvegardes.h"
#include "plateforme/diagnostic.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

namespace {

inline constexpr size_t DETAIL_REFUS_MAX = 300;
inline constexpr size_t DETAIL_ALERTE_MAX = 200;

std::string code_alerte(const std::string& code) {
  if (code == "erreurs_repetees") return "echecs_repetes";
  if (code == "tos_block") return "TOS_BLOCK";
  return code;
}

int64_t millisecondes(int64_t s) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if (s > MAX / 1000) return MAX;
  if (s < MIN / 1000) return MIN;
  return s * 1000;
}

struct Effet {
  LienBureau& lien;
  int64_t t;
  std::optional<Sortie> rapport;
  bool sauver = false;
  bool retire = false;  // an order left the registry
  std::optional<std::pair<std::string, EntreeIndex>> indexer;

  // The order's final state changed: its report goes out again, and the
  // gateway must acknowledge the new one.
  void finale(const std::string& id, Ordre& o) {
    o.t = t;
    o.ack_serveur = false;
    rapport = ordre_rapporter(id, o);
  }

  void operator()(const evt::Etat& e) { rapport = sortie::Etat{etat_appareil_construire(e.etat, e.raison)}; }

  void operator()(const evt::Accuse& e) {
    auto i = lien.registre.find(e.id);
    if (i == lien.registre.end()) return;
    Ordre& o = i->second;
    o.etat = EtatOrdre::envoye;
    o.wa_id = e.wa_id;
    finale(i->first, o);
    indexer = {e.wa_id, EntreeIndex{i->first, o.message_id, o.cmid.value_or(o.message_id), t, 1}};
  }

  void operator()(const evt::Depart& e) {
    sauver = true;
    auto i = lien.registre.find(e.id);
    if (i == lien.registre.end() || i->second.etat != EtatOrdre::en_file) return;
    i->second.etat = EtatOrdre::en_cours;
    i->second.t = t;
  }

  void operator()(const evt::StatutMessage& e) {
    for (const auto& [cle, o] : lien.registre) {
      if (o.wa_id != e.wa_id) continue;
      rapport = sortie::Ack{cle,
                            false,
                            statut_passerelle(o.message_id, cle, e.statut == "read" ? "READ" : "DELIVERED",
                                              std::nullopt, std::nullopt)};
      return;
    }
  }

  void operator()(const evt::Echec& e) {
    auto i = lien.registre.find(e.id);
    if (i == lien.registre.end()) return;
    Ordre& o = i->second;
    // A message already sent is never reported failed afterwards, and an
    // order already reported final is never handed back as refused: either
    // would let the gateway send the message a second time.
    if (o.etat == EtatOrdre::envoye) return;
    // Never sent, and nothing final: the gateway may send it again.
    const bool pas_pret = e.code == "pas_amorce" || e.code == "webview_absente" || e.code == CODE_NON_ENREGISTRE;
    if (pas_pret || e.code == "pas_pret" || e.code == "restreint") {
      if (etat_final(o.etat)) return;
      nlohmann::json p = {{"attemptId", e.id}, {"messageId", o.message_id}, {"code", pas_pret ? "pas_pret" : e.code}};
      if (e.detail) p["detail"] = caracteres_premiers(*e.detail, DETAIL_REFUS_MAX);
      lien.registre.erase(i);
      retire = true;
      rapport = sortie::Refus{std::move(p)};
      return;
    }
    if (e.code == "pas_whatsapp") {
      o.etat = EtatOrdre::sans_whatsapp;
    } else {
      o.etat = EtatOrdre::echoue;
      o.erreur = e.detail.value_or(e.code);
      o.code_erreur = e.code == "incertain" ? std::string("UNCERTAIN") : e.code;
    }
    finale(i->first, o);
  }

  void operator()(const evt::Entrant& e) {
    bool nomme = e.nom && !espaces_retirer(*e.nom).empty();
    if (!e.de && !nomme) {
      diagnostic("Bureau : message reçu sans numéro ni nom, ignoré");
      return;
    }
    nlohmann::json p = {{"id", e.id},
                        {"from", e.de ? nlohmann::json(*e.de) : nlohmann::json(nullptr)},
                        {"senderName", e.nom ? nlohmann::json(*e.nom) : nlohmann::json(nullptr)},
                        {"content", e.texte},
                        {"timestamp", millisecondes(e.horodatage)},
                        {"channel", "whatsapp"}};
    rapport = sortie::Recu{e.id, std::move(p)};
  }

  void operator()(const evt::Alerte& e) {
    std::string code = code_alerte(e.code);
    nlohmann::json p = {{"code", code}};
    if (e.detail) p["detail"] = caracteres_premiers(*e.detail, DETAIL_ALERTE_MAX);
    rapport = sortie::Alerte{code + ":" + std::to_string(t), std::move(p)};
  }
};

}  // namespace

LienBureau::LienBureau(std::optional<std::filesystem::path> dossier_, std::weak_ptr<MoteurWa> moteur_,
                       std::shared_ptr<Horloge> horloge_)
    : dossier(std::move(dossier_)),
      moteur(std::move(moteur_)),
      medias(std::make_shared<MediasPartages>()),
      horloge(std::move(horloge_)) {
  boite.dossier = dossier;
}

void LienBureau::publier(const EvenementMoteur& evenement) {
  evenement_journaliser(journal, *horloge, evenement);
  std::optional<Sortie> rapport;
  std::optional<JetonEcriture> revele;
  {
    std::lock_guard r(registre_verrou);
    // A stopped link records nothing more (the stop takes this lock after
    // raising `arret`): what it saved before is what it holds.
    if (arret.load()) return;
    Effet a{*this, static_cast<int64_t>(horloge->secondes_unix()), std::nullopt, false, false, std::nullopt};
    std::visit(a, evenement);
    if (a.indexer) {
      std::lock_guard i(index.verrou);
      index.entrees[a.indexer->first] = std::move(a.indexer->second);
      index_elaguer(index.entrees, a.t);
      index_sauver(*this);
    }
    if (a.sauver || a.rapport) {
      auto jeton = registre_sauver(*this);
      revele = jeton;
      if (a.retire && jeton) retrait_noter(*this, std::get<evt::Echec>(evenement).id, *jeton);
      if (auto d = std::get_if<evt::Depart>(&evenement)) depart_ = DepartNote{d->id, std::move(jeton)};
    }
    rapport = std::move(a.rapport);
  }
  if (rapport) {
    std::vector<Sortie> v;
    v.push_back(std::move(*rapport));
    sorties_ajouter(*this, std::move(v), std::move(revele));
  }
}

bool LienBureau::depart_attendre(const std::string& id) {
  std::optional<JetonEcriture> jeton;
  {
    std::lock_guard r(registre_verrou);
    // None of this link's orders (one an older link admitted, before a new
    // pairing): this link records nothing of it, and no gateway would hear
    // of its outcome.
    if (registre.find(id) == registre.end() || !depart_ || depart_->id != id) return false;
    jeton = std::move(depart_->jeton);
    depart_.reset();
  }
  // The stopped link did not save it: at a restart the order would read as
  // never handed over, and the gateway would send it again.
  if (!jeton) return false;
  return fichier_differe_attendre(*jeton);
}

}  // namespace kaldo
