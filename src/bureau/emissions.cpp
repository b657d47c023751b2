#include "bureau/emissions.h"

#include <algorithm>

#include "bureau/fichiers_bureau.h"
#include "bureau/lien.h"
#include "bureau/rapports.h"
#include "plateforme/diagnostic.h"
#include "plateforme/socketio/client_socketio.h"

namespace kaldo {

namespace {

constexpr std::array<size_t, 4> BORNES = {FINAUX_A_EMETTRE_MAX, REFUS_A_EMETTRE_MAX, REPONSES_A_EMETTRE_MAX,
                                          AUTRES_A_EMETTRE_MAX};

}  // namespace

FileEmission::Sorte FileEmission::sorte(const Emission& e) {
  if (std::holds_alternative<ReponseStatuts>(e.contenu)) return reponse;
  const Sortie& s = std::get<Sortie>(e.contenu);
  if (auto a = std::get_if<sortie::Ack>(&s); a && a->final_) return finale;
  if (std::holds_alternative<sortie::Refus>(s)) return refus;
  return autre;
}

const std::string* FileEmission::ordre_de(const Emission& e) {
  if (auto s = std::get_if<Sortie>(&e.contenu))
    if (auto a = std::get_if<sortie::Ack>(s); a && a->final_) return &a->attempt_id;
  return nullptr;
}

void FileEmission::compter(const Emission& e) {
  ++nombres_[sorte(e)];
  if (auto id = ordre_de(e)) finaux_.insert(*id);
}

Emission FileEmission::retirer(std::deque<Emission>::iterator i) {
  --nombres_[sorte(*i)];
  if (auto id = ordre_de(*i)) finaux_.erase(*id);
  Emission e = std::move(*i);
  file_.erase(i);
  return e;
}

// Makes room for `e`: a queued final report of the same order goes, unless
// it was read from a newer registry content (then `e`, older, is left out);
// a full kind gives its oldest away, or leaves `e` out (a refusal, whose
// oldest are told first; an emission put at the head). `ceder`: what the
// gateway is owed could not be kept, the connection is to give way.
FileEmission::Place FileEmission::place_faire(const Emission& e, bool en_tete, bool& ceder) {
  if (auto id = ordre_de(e); id && finaux_.count(*id)) {
    auto i = std::find_if(file_.begin(), file_.end(), [&](const Emission& x) {
      auto autre_id = ordre_de(x);
      return autre_id && *autre_id == *id;
    });
    if (i != file_.end()) {
      if (plus_recent(i->jeton, e.jeton)) return Place::refusee;
      retirer(i);
    }
  }
  Sorte s = sorte(e);
  if (nombres_[s] < BORNES[s]) return Place::faite;
  if (!trop_plein_) {
    trop_plein_ = true;
    diagnostic("Bureau : trop de rapports en attente d'émission, les plus anciens de leur sorte sont abandonnés");
  }
  if (s == finale || s == refus) ceder = true;
  if (en_tete || s == refus) return Place::refusee;
  auto i = std::find_if(file_.begin(), file_.end(), [&](const Emission& x) { return sorte(x) == s; });
  if (i != file_.end()) retirer(i);
  return Place::faite;
}

bool FileEmission::ajouter(Emission emission) {
  bool ceder = false;
  if (place_faire(emission, false, ceder) == Place::faite) {
    compter(emission);
    file_.push_back(std::move(emission));
  }
  return !ceder;
}

void FileEmission::ajouter_en_tete(std::vector<Emission> liste) {
  bool ceder = false;
  for (auto i = liste.rbegin(); i != liste.rend(); ++i) {
    if (place_faire(*i, true, ceder) == Place::refusee) continue;
    compter(*i);
    file_.push_front(std::move(*i));
  }
}

ChoixEmission FileEmission::choisir() {
  ChoixEmission choix;
  // Per path, the smallest ticket seen not on disk: a later ticket of the
  // same path cannot be on disk either.
  std::map<std::string, uint64_t> retenus;
  for (auto i = file_.begin(); i != file_.end(); ++i) {
    const JetonEcriture& j = i->jeton;
    if (j.numero != 0) {
      auto r = retenus.find(j.chemin);
      if (r != retenus.end() && j.numero >= r->second) continue;
      EtatJeton etat = fichier_differe_etat(j);
      if (etat != EtatJeton::pose) {
        retenus[j.chemin] = j.numero;
        if (etat == EtatJeton::en_route && !choix.en_route) choix.en_route = j;
        auto& chemins = etat == EtatJeton::echoue ? choix.echoues : choix.en_route_chemins;
        if (std::find(chemins.begin(), chemins.end(), j.chemin) == chemins.end()) chemins.push_back(j.chemin);
        continue;
      }
    }
    choix.prete = retirer(i);
    break;
  }
  if (file_.empty()) trop_plein_ = false;
  return choix;
}

void FileEmission::retirer_cles() {
  for (auto i = file_.begin(); i != file_.end();) {
    auto s = std::get_if<Sortie>(&i->contenu);
    if (s && sortie_cle(*s)) {
      --nombres_[autre];
      i = file_.erase(i);
    } else {
      ++i;
    }
  }
  if (file_.empty()) trop_plein_ = false;
}

std::unordered_set<std::string> FileEmission::retirer_finaux(const std::unordered_set<std::string>& ordres,
                                                             const JetonEcriture& lu) {
  std::unordered_set<std::string> gardes;
  for (auto i = file_.begin(); i != file_.end();) {
    auto id = ordre_de(*i);
    if (id && ordres.count(*id)) {
      if (plus_recent(i->jeton, lu)) {
        gardes.insert(*id);
        ++i;
        continue;
      }
      finaux_.erase(*id);
      --nombres_[finale];
      i = file_.erase(i);
    } else {
      ++i;
    }
  }
  if (file_.empty()) trop_plein_ = false;
  return gardes;
}

bool FileEmission::plus_recent(const JetonEcriture& a, const JetonEcriture& b) {
  return a.chemin == b.chemin && a.numero > b.numero;
}

bool FileEmission::relance_due(const std::string& chemin, uint64_t maintenant) {
  auto [i, neuve] = relances_.try_emplace(chemin);
  Relance& r = i->second;
  if (neuve) {
    r = Relance{maintenant + RELANCE_PREMIERE_MS, RELANCE_PREMIERE_MS};
    return false;
  }
  if (maintenant < r.prochaine) return false;
  r.delai = std::min(r.delai * 2, RELANCE_MAX_MS);
  r.prochaine = maintenant + r.delai;
  return true;
}

void FileEmission::relances_garder(const std::vector<std::string>& echoues,
                                   const std::vector<std::string>& en_route) {
  auto parmi = [](const std::vector<std::string>& v, const std::string& c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  };
  std::erase_if(relances_, [&](const auto& r) { return !parmi(echoues, r.first) && !parmi(en_route, r.first); });
}

void emission_ajouter(LienBureau& lien, Emission emission) {
  std::lock_guard file(lien.a_emettre_verrou);
  if (!lien.a_emettre.ajouter(std::move(emission))) coupure_demander(lien, Coupure::rapports_dus);
  emission_signaler(lien);
}

void emission_rendre(LienBureau& lien, Emission emission) {
  std::lock_guard file(lien.a_emettre_verrou);
  if (!lien.arret.load()) lien.a_emettre.rendre(std::move(emission));
}

bool coupure_demander(LienBureau& lien, Coupure motif) {
  Coupure aucune = Coupure::aucune;
  return lien.coupure.compare_exchange_strong(aucune, motif);
}

void FinauxAttendus::ouvrir(const std::string& ordre, uint64_t maintenant) {
  std::lock_guard v(verrou_);
  auto [i, neuf] = ordres_.try_emplace(ordre);
  if (neuf) i->second.depuis = debuts_.insert(maintenant);
  ++i->second.nombre;
}

void FinauxAttendus::fermer(const std::string& ordre) {
  std::lock_guard v(verrou_);
  auto i = ordres_.find(ordre);
  if (i == ordres_.end()) return;
  if (--i->second.nombre > 0) return;
  debuts_.erase(i->second.depuis);
  ordres_.erase(i);
}

bool FinauxAttendus::en_cours(uint64_t maintenant) const {
  std::lock_guard v(verrou_);
  return !debuts_.empty() && *debuts_.rbegin() + ACCUSE_FINAL_PERDU_MS > maintenant;
}

void registre_bloque_noter(LienBureau& lien) {
  std::lock_guard file(lien.a_emettre_verrou);
  // A final report still queued goes out on this connection; one sent may
  // still be answered, late as it may be, until its bound: the intake refuses
  // meanwhile, and takes orders again as soon as an answer makes room.
  if (lien.a_emettre.finaux() > 0 || lien.finaux_attendus.en_cours(lien.horloge->monotone_ms())) return;
  // The last such cut had every outcome sent again, and none was
  // acknowledged since: another would only start a loop.
  uint64_t acquittes = lien.acquittes.load();
  if (lien.coupure_registre == acquittes) return;
  if (coupure_demander(lien, Coupure::registre_bloque)) {
    lien.coupure_registre = acquittes;
    emission_signaler(lien);
  }
}

void emission_signaler(LienBureau& lien) {
  ++lien.a_emettre_ajouts;
  lien.a_emettre_signal.notify_all();
}

bool emission_attendre(LienBureau& lien, uint64_t vu, std::chrono::milliseconds limite) {
  std::unique_lock file(lien.a_emettre_verrou);
  return lien.a_emettre_signal.wait_for(file, limite, [&] {
    return lien.a_emettre_ajouts != vu || lien.arret.load() || lien.coupure.load() != Coupure::aucune;
  });
}

uint64_t emission_ajouts(LienBureau& lien) {
  std::lock_guard file(lien.a_emettre_verrou);
  return lien.a_emettre_ajouts;
}

namespace {

// The link's own records that contenu_reprendre saves again.
constexpr std::array<std::string_view, 4> FICHIERS_REPRIS = {FICHIER_ORDRES, FICHIER_SORTIES, FICHIER_INDEX,
                                                             FICHIER_ENTRANTS};

// Hands the record kept in `chemin` over to the writer again, as it is now.
void contenu_reprendre(LienBureau& lien, const std::string& chemin) {
  if (!lien.dossier) return;
  const auto& d = *lien.dossier;
  if (chemin == (d / FICHIER_ORDRES).string()) {
    std::lock_guard r(lien.registre_verrou);
    registre_sauver(lien);
  } else if (chemin == (d / FICHIER_SORTIES).string()) {
    std::lock_guard s(lien.sorties_verrou);
    sorties_sauver(lien);
  } else if (chemin == (d / FICHIER_INDEX).string()) {
    std::lock_guard i(lien.index.verrou);
    index_sauver(lien);
  } else if (chemin == (d / FICHIER_ENTRANTS).string()) {
    std::lock_guard e(lien.entrants_verrou);
    entrants_sauver(lien);
  }
}

// Adds to `echoues` the link's records whose saves fail though no emission
// waits for them: saved again all the same, so that a disk that takes them
// again gets their content with no change needed (the intake refuses orders
// while the registry fails, and would otherwise wait for ever; the registry
// without an order given back lands on a disk one block short, and its
// failing state still lasts: each save again tries the room it lacks).
void echecs_du_lien_ajouter(const LienBureau& lien, std::vector<std::string>& echoues) {
  if (!lien.dossier) return;
  for (auto nom : FICHIERS_REPRIS) {
    const std::string chemin = (*lien.dossier / nom).string();
    if (std::find(echoues.begin(), echoues.end(), chemin) == echoues.end() && fichier_differe_en_echec(chemin))
      echoues.push_back(chemin);
  }
}

// False when the client refused a report.
bool emettre(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client, const Emission& e) {
  if (auto s = std::get_if<Sortie>(&e.contenu)) return sortie_emettre(lien, client, *s);
  // A failed answer is not tried again, and the link goes on.
  auto r = client.emettre("sync.response", std::get<ReponseStatuts>(e.contenu).payload);
  if (!r.ok()) diagnostic("Bureau : sync.response non émise (" + r.erreur() + ")");
  return true;
}

}  // namespace

PasEmission emission_pas(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client) {
  PasEmission pas;
  ChoixEmission choix;
  for (size_t n = 0; n < LOT_EMISSION_MAX; ++n) {
    // A socket that cannot take more keeps the rest queued here, where the
    // bounds hold, until it has written what it holds.
    if (!client.file_envoi_disponible()) return pas;
    {
      std::lock_guard file(lien->a_emettre_verrou);
      choix = lien->a_emettre.choisir();
      // Only a whole pass knows every path still failed.
      if (!choix.prete) {
        echecs_du_lien_ajouter(*lien, choix.echoues);
        lien->a_emettre.relances_garder(choix.echoues, choix.en_route_chemins);
      }
    }
    if (!choix.prete) break;
    pas.emise = true;
    if (!emettre(lien, client, *choix.prete)) {
      pas.echec = true;
      return pas;
    }
  }
  if (choix.prete) return pas;  // the batch is full: the next step follows at once
  pas.attendue = std::move(choix.en_route);
  uint64_t maintenant = lien->horloge->monotone_ms();
  for (const auto& chemin : choix.echoues) {
    bool due;
    {
      std::lock_guard file(lien->a_emettre_verrou);
      due = lien->a_emettre.relance_due(chemin, maintenant);
    }
    if (due) contenu_reprendre(*lien, chemin);
  }
  return pas;
}

bool connexion_emettre(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client) {
  {
    // Every earlier client has ended by now: nothing more comes back from it.
    std::lock_guard file(lien->a_emettre_verrou);
    lien->a_emettre.rendus_remettre();
  }
  auto liste = sorties_connexion(*lien);
  bool emis = true;
  size_t k = 0;
  for (; k < liste.size(); ++k) {
    if (fichier_differe_etat(liste[k].jeton) != EtatJeton::pose || !client.file_envoi_disponible()) break;
    emis = emettre(lien, client, liste[k]) && emis;
  }
  if (k < liste.size()) {
    std::vector<Emission> reste(std::make_move_iterator(liste.begin() + static_cast<std::ptrdiff_t>(k)),
                                std::make_move_iterator(liste.end()));
    std::lock_guard file(lien->a_emettre_verrou);
    lien->a_emettre.ajouter_en_tete(std::move(reste));
  }
  return emis;
}

}  // namespace kaldo
