#include "bureau/sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "plateforme/diagnostic.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

namespace {

template <class J>
std::optional<std::string> texte_de(const J& objet, const char* cle) {
  if (!objet.is_object()) return std::nullopt;
  auto it = objet.find(cle);
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  return it->template get<std::string>();
}

template <class J>
bool est_message_de(const J& item) {
  return texte_de(item, "type") == std::optional<std::string>("message");
}

// The integer under `cle` when it is a JSON integer (a fraction is not one).
template <class J>
std::optional<int64_t> entier_strict(const J& objet, const char* cle) {
  if (!objet.is_object()) return std::nullopt;
  auto it = objet.find(cle);
  if (it == objet.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t u = it->template get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  return it->template get<int64_t>();
}

bool tel_valide(std::string_view tel) {
  if (tel.size() < 7 || tel.size() > 16 || tel[0] != '+') return false;
  return std::all_of(tel.begin() + 1, tel.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const Json* membre(const Json& objet, const char* cle) {
  auto it = objet.find(cle);
  return it == objet.end() ? nullptr : &*it;
}

}  // namespace

// --- Items ----------------------------------------------------------------------

std::optional<std::string> item_cle(const JsonOrdonne& item) {
  auto type = texte_de(item, "type");
  if (!type) return std::nullopt;
  const char* prefixe = nullptr;
  const char* cle = nullptr;
  if (*type == "discussion") prefixe = "d:", cle = "chatId";
  else if (*type == "supprime") prefixe = "s:", cle = "id";
  else if (*type == "message") prefixe = "m:", cle = "id";
  else return std::nullopt;
  auto valeur = texte_de(item, cle);
  if (!valeur) return std::nullopt;
  return prefixe + *valeur;
}

void item_cle_noter(EtatSync& etat, const JsonOrdonne& item) {
  if (auto cle = item_cle(item)) etat.cles.insert(std::move(*cle));
}

bool est_message(const Json& item) { return est_message_de(item); }
bool est_message(const JsonOrdonne& item) { return est_message_de(item); }

std::optional<std::string> champ_texte_borne(const Json& objet, std::string_view cle, size_t n) {
  if (!objet.is_object()) return std::nullopt;
  auto it = objet.find(std::string(cle));
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  auto texte = espaces_retirer(it->get_ref<const std::string&>());
  if (texte.empty()) return std::nullopt;
  return caracteres_premiers(texte, n);
}

std::optional<int64_t> champ_entier(const Json& v) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(MAX) ? MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return MAX;
    if (d <= -9223372036854775808.0) return MIN;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool id_discussion_valide(std::string_view id) {
  if (id.size() < 7 || id.size() > 100) return false;
  return id.ends_with("@c.us") || id.ends_with("@lid");
}

std::optional<JsonOrdonne> item_normaliser(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto type = texte_de(item, "type");
  if (!type) return std::nullopt;
  auto entier = [&](const char* cle) -> std::optional<int64_t> {
    const Json* v = membre(item, cle);
    return v ? champ_entier(*v) : std::nullopt;
  };
  auto discussion = [&]() -> std::optional<std::string> {
    auto chat = champ_texte_borne(item, "chatId", 100);
    if (!chat || !id_discussion_valide(*chat)) return std::nullopt;
    return chat;
  };
  JsonOrdonne sortie = JsonOrdonne::object();
  sortie["type"] = *type;

  if (*type == "message") {
    auto id = champ_texte_borne(item, "id", 200);
    auto chat = discussion();
    const Json* de_moi = membre(item, "fromMe");
    auto t = entier("t");
    if (!id || !chat || !de_moi || !de_moi->is_boolean() || !t || *t <= 0) return std::nullopt;
    sortie["id"] = *id;
    sortie["chatId"] = *chat;
    sortie["fromMe"] = de_moi->get<bool>();
    sortie["t"] = *t;
    sortie["typeContenu"] = champ_texte_borne(item, "typeContenu", 40).value_or("inconnu");
    if (const Json* texte = membre(item, "texte");
        texte && texte->is_string() && !texte->get_ref<const std::string&>().empty())
      sortie["texte"] = caracteres_premiers(texte->get_ref<const std::string&>(), 4'000);
    if (auto ack = entier("ack")) sortie["ack"] = *ack;
    if (auto cmid = champ_texte_borne(item, "cmid", 200)) sortie["cmid"] = *cmid;
    if (const Json* h = membre(item, "historique"); h && h->is_boolean() && h->get<bool>())
      sortie["historique"] = true;
    return sortie;
  }
  if (*type == "discussion") {
    auto chat = discussion();
    if (!chat) return std::nullopt;
    sortie["chatId"] = *chat;
    if (auto tel = champ_texte_borne(item, "tel", 20); tel && tel_valide(*tel)) sortie["tel"] = *tel;
    if (auto nom = champ_texte_borne(item, "nom", 200)) sortie["nom"] = *nom;
    if (auto t = entier("t"); t && *t > 0) sortie["t"] = *t;
    return sortie;
  }
  if (*type == "statut") {
    auto id = champ_texte_borne(item, "id", 200);
    auto ack = entier("ack");
    if (!id || !ack) return std::nullopt;
    sortie["id"] = *id;
    sortie["ack"] = *ack;
    return sortie;
  }
  if (*type == "supprime") {
    auto id = champ_texte_borne(item, "id", 200);
    if (!id) return std::nullopt;
    sortie["id"] = *id;
    return sortie;
  }
  return std::nullopt;
}

// --- State ------------------------------------------------------------------------

namespace {

void vus_indexer(EtatSync& etat) {
  etat.vus_ensemble.clear();
  etat.vus_ensemble.insert(etat.curseur.vus.begin(), etat.curseur.vus.end());
}

}  // namespace

EtatSync etat_sync_initial(CurseurSync curseur, std::vector<Lot> lots,
                           std::optional<std::filesystem::path> dossier) {
  EtatSync etat;
  etat.curseur = std::move(curseur);
  while (etat.curseur.vus.size() > SYNC_VUS_MAX) etat.curseur.vus.pop_front();
  std::stable_sort(lots.begin(), lots.end(), [](const Lot& a, const Lot& b) { return a.seq < b.seq; });
  for (auto& lot : lots) {
    etat.curseur.seq = std::max(etat.curseur.seq, lot.seq);
    for (const auto& item : lot.items) item_cle_noter(etat, item);
    etat.lots.push_back(std::move(lot));
  }
  etat.dossier = std::move(dossier);
  vus_indexer(etat);
  return etat;
}

void sync_reinitialiser(EtatSync& etat) {
  etat.en_attente.clear();
  etat.cles.clear();
  for (const auto& lot : etat.lots)
    for (const auto& item : lot.items) item_cle_noter(etat, item);
}

void sync_couper(BoiteSync& boite) {
  std::lock_guard<std::mutex> g(boite.m);
  boite.etat.active = false;
  boite.etat.lot_en_vol.reset();
  sync_reinitialiser(boite.etat);
}

std::optional<int64_t> depuis_sync_lire(const Json& valeur) {
  if (!valeur.is_object()) return std::nullopt;
  const Json* v = membre(valeur, "depuis");
  if (!v || !v->is_number()) return std::nullopt;
  int64_t ms = v->is_number_float() && std::isnan(v->get<double>()) ? 0 : champ_entier(*v).value_or(0);
  return std::max<int64_t>(0, ms / 1000 - SYNC_REPRISE_MARGE_S);
}

void sync_demander(BoiteSync& boite, ConsigneCourante& consigne, std::optional<int64_t> depuis) {
  {
    std::lock_guard<std::mutex> g(boite.m);
    boite.etat.active = true;
    boite.etat.prochain_lot.reset();
    boite.etat.lot_en_vol.reset();
    sync_reinitialiser(boite.etat);
  }
  std::lock_guard<std::mutex> g(consigne.m);
  consigne.valeur = ConsigneSync{depuis, false};
}

std::optional<JsonOrdonne> consigne_sync(BoiteSync& boite, ConsigneCourante& consigne) {
  bool sans_chats = true;
  int64_t d = 0;
  {
    std::lock_guard<std::mutex> g(boite.m);
    if (!boite.etat.active) return std::nullopt;
    sans_chats = boite.etat.curseur.chats.empty();
    int64_t plus_recent = std::numeric_limits<int64_t>::min();
    for (const auto& [chat, t] : boite.etat.curseur.chats) plus_recent = std::max(plus_recent, t);
    // Saturating: a stored time near the bottom of the range must not wrap.
    if (!sans_chats && plus_recent > std::numeric_limits<int64_t>::min() + SYNC_REPRISE_MARGE_S)
      d = std::max<int64_t>(0, plus_recent - SYNC_REPRISE_MARGE_S);
  }
  std::lock_guard<std::mutex> g(consigne.m);
  if (!consigne.valeur) return std::nullopt;
  std::optional<int64_t> depuis = consigne.valeur->depuis;
  if (consigne.valeur->transmise && !sans_chats)
    depuis = (consigne.valeur->depuis && *consigne.valeur->depuis >= d) ? *consigne.valeur->depuis : d;
  consigne.valeur->transmise = true;
  JsonOrdonne sortie = JsonOrdonne::object();
  sortie["depuis"] = depuis ? JsonOrdonne(*depuis) : JsonOrdonne(nullptr);
  return sortie;
}

// --- Receiving ------------------------------------------------------------------------

std::optional<std::pair<std::string, int64_t>> item_recu(const Json& item) {
  auto type = texte_de(item, "type");
  if (!type) return std::nullopt;
  if (*type == "message") {
    const Json* de_moi = membre(item, "fromMe");
    if (!de_moi || !de_moi->is_boolean() || !de_moi->get<bool>()) return std::nullopt;
  } else if (*type != "statut") {
    return std::nullopt;
  }
  auto id = texte_de(item, "id");
  auto ack = entier_strict(item, "ack");
  if (!id || !ack || *ack <= 1) return std::nullopt;
  return std::pair{std::move(*id), *ack == 2 ? int64_t{2} : int64_t{3}};
}

void items_mettre_en_attente(BoiteSync& boite, std::string_view source, const std::vector<Json>& items,
                             uint64_t maintenant) {
  if (items.empty()) return;
  std::lock_guard<std::mutex> g(boite.m);
  EtatSync& e = boite.etat;
  if (!e.active) return;
  const bool initial = source == "initial";
  for (const auto& brut : items) {
    auto item = item_normaliser(brut);
    if (!item) continue;
    if (auto cle = item_cle(*item)) {
      if (e.cles.contains(*cle)) continue;
      if (!initial && est_message(*item) &&
          e.vus_ensemble.contains((*item)["id"].get_ref<const std::string&>()))
        continue;
      e.cles.insert(std::move(*cle));
    }
    if (e.en_attente.size() >= SYNC_EN_ATTENTE_MAX) {
      diagnostic("Bureau : trop d'items de la boîte partagée en attente, le plus ancien est abandonné");
      if (auto ancienne = item_cle(e.en_attente.front().item)) e.cles.erase(*ancienne);
      e.en_attente.pop_front();
    }
    e.en_attente.push_back({std::move(*item), maintenant});
  }
}

// --- Batches ------------------------------------------------------------------------------

namespace {

// The item with `cmid` set, in its place before "historique".
JsonOrdonne avec_cmid(const JsonOrdonne& item, const std::string& cmid) {
  JsonOrdonne copie = JsonOrdonne::object();
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() == "historique") copie["cmid"] = cmid;
    copie[it.key()] = it.value();
  }
  if (!copie.contains("cmid")) copie["cmid"] = cmid;
  return copie;
}

}  // namespace

std::optional<Lot> lot_etape(BoiteSync& boite, uint64_t maintenant, bool ordre_en_cours,
                             const CmidChercher& cmid_chercher) {
  std::lock_guard<std::mutex> g(boite.m);
  EtatSync& e = boite.etat;
  if (!e.active) return std::nullopt;
  if (e.lot_en_vol && maintenant - e.lot_en_vol->emis < LOT_VOL_MS) return std::nullopt;
  if (e.prochain_lot && maintenant < *e.prochain_lot) return std::nullopt;

  Lot lot;
  if (!e.lots.empty()) {
    lot = e.lots.front();
  } else {
    size_t total = 0;
    while (!e.en_attente.empty() && lot.items.size() < LOT_ITEMS_MAX) {
      const ItemEnAttente& suivant = e.en_attente.front();
      JsonOrdonne item = suivant.item;
      if (est_message(item) && item["fromMe"] == true && !item.contains("cmid")) {
        if (auto cmid = cmid_chercher ? cmid_chercher(item["id"].get<std::string>()) : std::nullopt) {
          item = avec_cmid(item, *cmid);
        } else if (ordre_en_cours &&
                   (suivant.arrivee > maintenant || maintenant - suivant.arrivee < CMID_ATTENTE_MS)) {
          break;  // its order may still be indexed: it stays first in the queue
        }
      }
      size_t longueur = json_ecrire(item).size() + 1;
      if (!lot.items.empty() && total + longueur > LOT_OCTETS_MAX) break;
      total += longueur;
      lot.items.push_back(std::move(item));
      e.en_attente.pop_front();
    }
    if (lot.items.empty()) return std::nullopt;
    lot.seq = ++e.curseur.seq;
    e.lots.push_back(lot);
    boite_sauver(e);
  }
  e.lot_en_vol = LotEnVol{lot.seq, maintenant};
  e.prochain_lot = maintenant + LOT_ECART_MS;
  return lot;
}

JsonOrdonne lot_payload(const Lot& lot) {
  JsonOrdonne payload = JsonOrdonne::object();
  payload["seq"] = lot.seq;
  payload["items"] = JsonOrdonne::array();
  for (const auto& item : lot.items) payload["items"].push_back(item);
  return payload;
}

void curseur_fusionner(CurseurSync& curseur, const std::vector<JsonOrdonne>& items) {
  for (const auto& item : items) {
    if (!est_message(item)) continue;
    auto chat = texte_de(item, "chatId");
    auto id = texte_de(item, "id");
    auto t = entier_strict(item, "t");
    if (!chat || !id || !t) continue;
    auto [it, neuf] = curseur.chats.try_emplace(*chat, 0);
    it->second = std::max(it->second, *t);
    if (std::find(curseur.vus.begin(), curseur.vus.end(), *id) == curseur.vus.end()) {
      curseur.vus.push_back(std::move(*id));
      while (curseur.vus.size() > SYNC_VUS_MAX) curseur.vus.pop_front();
    }
  }
  if (curseur.chats.size() <= SYNC_CHATS_MAX) return;
  // The chats with the oldest times go; among equal times, in chat-id order.
  std::vector<std::pair<int64_t, std::string>> par_temps;
  par_temps.reserve(curseur.chats.size());
  for (const auto& [chat, t] : curseur.chats) par_temps.emplace_back(t, chat);
  size_t en_trop = curseur.chats.size() - SYNC_CHATS_MAX;
  std::partial_sort(par_temps.begin(), par_temps.begin() + static_cast<std::ptrdiff_t>(en_trop),
                    par_temps.end());
  for (size_t i = 0; i < en_trop; ++i) curseur.chats.erase(par_temps[i].second);
}

void lot_accuse_traiter(BoiteSync& boite, uint64_t seq, const Json& reponse, uint64_t maintenant) {
  bool ok = false;
  if (reponse.is_object()) {
    if (const Json* v = membre(reponse, "ok"); v && v->is_boolean()) ok = v->get<bool>();
    if (const Json* s = membre(reponse, "seq"); s && s->is_number_integer()) {
      bool negatif = !s->is_number_unsigned() && s->get<int64_t>() < 0;
      if (!negatif && s->get<uint64_t>() != seq) return;  // another batch's answer
    }
  }
  std::lock_guard<std::mutex> g(boite.m);
  EtatSync& e = boite.etat;
  auto it = std::find_if(e.lots.begin(), e.lots.end(), [&](const Lot& l) { return l.seq == seq; });
  if (it == e.lots.end()) return;
  if (e.lot_en_vol && e.lot_en_vol->seq == seq) e.lot_en_vol.reset();
  if (!ok) {
    e.prochain_lot = maintenant + LOT_REFUSE_MS;
    return;
  }
  Lot lot = std::move(*it);
  e.lots.erase(it);
  for (const auto& item : lot.items)
    if (auto cle = item_cle(item)) e.cles.erase(*cle);
  curseur_fusionner(e.curseur, lot.items);
  vus_indexer(e);
  boite_sauver(e);
}

}  // namespace kaldo
