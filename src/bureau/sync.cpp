/*
 * Carries the items of the shared mailbox to the gateway in numbered batches and remembers how far
 * they got. sync_items_recevoir first turns delivery levels into reports, then queues the cleaned
 * items; sync_lot_pas builds a batch or takes the unconfirmed one again, checks that it is saved,
 * and emits it; lot_accuse_traiter removes it and advances the cursor once the gateway answers ok.
 * This state lives in `boite`, under its lock. Its `cles` hold the keys of what is queued or
 * batched, and the cursor's `vus` hold the ids of confirmed messages.
 */
#include "bureau/sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bureau/boucle.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "bureau/lien.h"
#include "bureau/rapports.h"
#include "coquille/coquille.h"
#include "plateforme/diagnostic.h"
#include "plateforme/enregistrement.h"
#include "plateforme/socketio/client_socketio.h"
#include "whatsapp/moteur.h"
#include "whatsapp/texte_unicode.h"

namespace kaldo {

using Json = nlohmann::json;

namespace {

// The pointer leads into `objet` and lives no longer than it. A key holding JSON null gives a
// pointer, not nullptr, so callers still check the type.
const Json* membre(const Json& objet, const char* cle) {
  if (!objet.is_object()) return nullptr;
  auto it = objet.find(cle);
  return it == objet.end() ? nullptr : &*it;
}

// The text comes back as it stands, possibly empty, unlike champ_texte_borne.
std::optional<std::string> texte_de(const Json& objet, const char* cle) {
  const Json* v = membre(objet, cle);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The integer under `cle` when it is a JSON integer (a fraction is not one).
std::optional<int64_t> entier_strict(const Json& objet, const char* cle) {
  const Json* v = membre(objet, cle);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return champ_entier(*v);
}

// The length counts the plus, so 6 to 15 digits pass: "+123456" is accepted, "+12345" is not.
bool tel_valide(std::string_view tel) {
  if (tel.size() < 7 || tel.size() > 16 || tel[0] != '+') return false;
  return std::all_of(tel.begin() + 1, tel.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// --- Items ----------------------------------------------------------------------

std::optional<std::string> item_cle(const Json& item) {
  // The key tells duplicates apart in `cles`. A "statut" has none, so successive levels of one
  // message are not taken for duplicates.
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
  // The prefix keeps a message and its deletion distinct: id "A" gives "m:A" for one and "s:A" for
  // the other.
  return prefixe + *valeur;
}

void item_cle_noter(EtatSync& etat, const Json& item) {
  if (auto cle = item_cle(item)) etat.cles.insert(std::move(*cle));
}

bool est_message(const Json& item) { return texte_de(item, "type") == std::optional<std::string>("message"); }

std::optional<std::string> champ_texte_borne(const Json& objet, std::string_view cle, size_t n) {
  if (!objet.is_object()) return std::nullopt;
  auto it = objet.find(std::string(cle));
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  auto texte = espaces_retirer(it->get_ref<const std::string&>());
  if (texte.empty()) return std::nullopt;
  // The cut comes last, so `n` bounds what espaces_retirer leaves, and an over-long text is
  // shortened rather than refused.
  return caracteres_premiers(texte, n);
}

// Out-of-range numbers are clamped to the nearest 64-bit bound, and fractions are cut towards
// zero: 2.9 gives 2, -2.9 gives -2.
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
    // NaN and the infinities have no integer to clamp to.
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // As a double this literal is 2^63, one above MAX. The comparison must include equality,
    // because casting 2^63 to int64_t is undefined.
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

// Builds a new object from the known fields only, so an unexpected field does not reach a batch. A
// bad required field drops the whole item; a bad optional one is just left out.
std::optional<Json> item_normaliser(const Json& item) {
  auto type = texte_de(item, "type");
  if (!type) return std::nullopt;
  auto entier = [&](const char* cle) -> std::optional<int64_t> {
    const Json* v = membre(item, cle);
    return v ? champ_entier(*v) : std::nullopt;
  };
  auto discussion = [&]() -> std::optional<std::string> {
    // An id over 100 characters is cut first, which normally costs it its suffix, and it is then
    // refused.
    auto chat = champ_texte_borne(item, "chatId", 100);
    if (!chat || !id_discussion_valide(*chat)) return std::nullopt;
    return chat;
  };
  Json sortie = Json::object();
  sortie["type"] = *type;

  if (*type == "message") {
    auto id = champ_texte_borne(item, "id", 200);
    auto chat = discussion();
    const Json* de_moi = membre(item, "fromMe");
    auto t = entier("t");
    // "fromMe" must be a true JSON boolean, and a time of zero or less counts as missing.
    if (!id || !chat || !de_moi || !de_moi->is_boolean() || !t || *t <= 0) return std::nullopt;
    sortie["id"] = *id;
    sortie["chatId"] = *chat;
    sortie["fromMe"] = de_moi->get<bool>();
    sortie["t"] = *t;
    sortie["typeContenu"] = champ_texte_borne(item, "typeContenu", 40).value_or("inconnu");
    // Only cut to length, never trimmed: the spaces and line breaks around a message belong to it.
    if (const Json* texte = membre(item, "texte");
        texte && texte->is_string() && !texte->get_ref<const std::string&>().empty())
      sortie["texte"] = caracteres_premiers(texte->get_ref<const std::string&>(), 4'000);
    if (auto ack = entier("ack")) sortie["ack"] = *ack;
    if (auto cmid = champ_texte_borne(item, "cmid", 200)) sortie["cmid"] = *cmid;
    // Written only when true, so false and absent look the same to the reader.
    if (const Json* h = membre(item, "historique"); h && h->is_boolean() && h->get<bool>())
      sortie["historique"] = true;
    return sortie;
  }
  if (*type == "discussion") {
    auto chat = discussion();
    if (!chat) return std::nullopt;
    sortie["chatId"] = *chat;
    // An ill-formed number loses only the "tel" field; the chat itself still goes.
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

void sync_reinitialiser(EtatSync& etat) {
  // Only the waiting items are forgotten. Batches already numbered stay, and their keys are noted
  // again, so an item that is in one of them is not queued a second time.
  etat.en_attente.clear();
  etat.cles.clear();
  for (const auto& lot : etat.lots)
    for (const auto& item : lot.items) item_cle_noter(etat, item);
}

std::optional<int64_t> reprise_calculer(const CurseurSync& curseur) {
  // An empty cursor gives none rather than 0, which lets sync_consigne_donner tell "no chat known"
  // from "start at zero".
  if (curseur.chats.empty()) return std::nullopt;
  int64_t plus_recent = std::numeric_limits<int64_t>::min();
  for (const auto& [chat, t] : curseur.chats) plus_recent = std::max(plus_recent, t);
  // Compared before subtracting: a time near the bottom of the range must not wrap.
  return plus_recent <= SYNC_REPRISE_MARGE_S ? 0 : plus_recent - SYNC_REPRISE_MARGE_S;
}

std::optional<int64_t> consigne_depuis(ConsigneSync& consigne, bool sans_chats, int64_t reprise) {
  // The first call hands out the instruction as received; later ones resume from the cursor, or
  // from the instruction if it is later. With `depuis` 500 and `reprise` 800, the first call gives
  // 500 and the next 800; with `depuis` 900 both give 900. Without chats the instruction is always
  // repeated.
  std::optional<int64_t> depuis = consigne.depuis;
  if (consigne.transmise && !sans_chats)
    depuis = (consigne.depuis && *consigne.depuis >= reprise) ? *consigne.depuis : reprise;
  consigne.transmise = true;
  return depuis;
}

// --- Receiving ------------------------------------------------------------------------

std::optional<std::pair<std::string, int64_t>> item_recu(const Json& item) {
  // Only statuses and messages sent from this account can carry a delivery level of an order, so
  // anything else gives none.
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
  // Level 2 stays as it is and anything higher becomes 3, so a level of 4 is also reported as
  // "READ".
  return std::pair{std::move(*id), *ack == 2 ? int64_t{2} : int64_t{3}};
}

std::vector<RecuSync> recus_collecter(IndexWa& index, const std::vector<Json>& items) {
  std::vector<RecuSync> recus;
  for (const auto& item : items) {
    auto recu = item_recu(item);
    if (!recu) continue;
    auto it = index.find(recu->first);
    // The level only rises: once an entry is at 3, a late 2 is ignored, and a repeated level gives
    // no second report. An id absent from the index gives none either.
    if (it == index.end() || it->second.ack >= recu->second) continue;
    it->second.ack = recu->second;
    recus.push_back({it->second.attempt_id, it->second.message_id, recu->second == 2 ? "DELIVERED" : "READ"});
  }
  return recus;
}

void items_mettre_en_attente(EtatSync& e, std::string_view source, const std::vector<Json>& items,
                             uint64_t maintenant) {
  // While the sync is inactive the items are dropped, not kept for later.
  if (items.empty() || !e.active) return;
  const bool initial = source == "initial";
  for (const auto& brut : items) {
    auto item = item_normaliser(brut);
    if (!item) continue;
    if (auto cle = item_cle(*item)) {
      if (e.cles.contains(*cle)) continue;
      // An "initial" load skips the check against `vus`, so messages confirmed earlier can be sent
      // again; other sources leave them out.
      if (!initial && est_message(*item)) {
        const auto& id = (*item)["id"].get_ref<const std::string&>();
        if (std::find(e.curseur.vus.begin(), e.curseur.vus.end(), id) != e.curseur.vus.end()) continue;
      }
      e.cles.insert(std::move(*cle));
    }
    if (e.en_attente.size() >= SYNC_EN_ATTENTE_MAX) {
      diagnostic("Bureau : trop d'items de la boîte partagée en attente, le plus ancien est abandonné");
      // The key goes with the abandoned item; left behind, it would make the same item be refused
      // as a duplicate if it came back.
      if (auto ancienne = item_cle(e.en_attente.front().item)) e.cles.erase(*ancienne);
      e.en_attente.pop_front();
    }
    e.en_attente.push_back({std::move(*item), maintenant});
  }
}

// --- Batches ------------------------------------------------------------------------------

std::optional<LotPrepare> lot_preparer(EtatSync& e, uint64_t maintenant, bool ordre_en_cours,
                                       const CmidChercher& cmid_chercher) {
  if (!e.active) return std::nullopt;
  // One batch at a time: until its answer comes or LOT_VOL_MS has passed, nothing else is
  // prepared. After that the same batch, still first in `lots`, goes out again.
  if (e.lot_en_vol && maintenant - e.lot_en_vol->emis < LOT_VOL_MS) return std::nullopt;
  if (e.prochain_lot && maintenant < *e.prochain_lot) return std::nullopt;

  LotPrepare prepare;
  Lot& lot = prepare.lot;
  if (!e.lots.empty()) {
    // An unconfirmed batch goes before any new one, with its number and items unchanged. `neuf`
    // stays false, so the caller does not save it again.
    lot = e.lots.front();
  } else {
    // Every number written must read back, and the readers stop at the
    // bound: there, no batch is made and the sync stops until asked again.
    if (e.curseur.seq >= bureau_json::NUMERO_JSON_MAX) {
      if (!e.en_attente.empty()) {
        diagnostic("Bureau : numéro de lot au plus haut, synchronisation de la boîte partagée arrêtée");
        e.active = false;
        sync_reinitialiser(e);
      }
      return std::nullopt;
    }
    size_t total = 0;
    while (!e.en_attente.empty() && lot.items.size() < LOT_ITEMS_MAX) {
      const ItemEnAttente& suivant = e.en_attente.front();
      // A copy, because the loop may stop before taking the item, which must then stay queued as
      // it was.
      Json item = suivant.item;
      if (est_message(item) && item["fromMe"] == true && !item.contains("cmid")) {
        if (auto cmid = cmid_chercher ? cmid_chercher(item["id"].get<std::string>()) : std::nullopt) {
          item["cmid"] = *cmid;
        } else if (ordre_en_cours &&
                   (suivant.arrivee > maintenant || maintenant - suivant.arrivee < CMID_ATTENTE_MS)) {
          break;  // its order may still be indexed: it stays first in the queue
        }
      }
      // Measured on the serialised text, with one byte more for the comma between items.
      size_t longueur = json_ecrire(item).size() + 1;
      // The first item is taken whatever its size; otherwise one larger than LOT_OCTETS_MAX would
      // block the queue for good.
      if (!lot.items.empty() && total + longueur > LOT_OCTETS_MAX) break;
      total += longueur;
      lot.items.push_back(std::move(item));
      e.en_attente.pop_front();
    }
    // The queue was empty or its first item is still waiting for its "cmid"; leaving here uses up
    // no number.
    if (lot.items.empty()) return std::nullopt;
    // The cursor holds the last number given, so 41 makes this batch 42. The bound checked above
    // keeps the result readable.
    lot.seq = ++e.curseur.seq;
    e.lots.push_back(lot);
    prepare.neuf = true;
  }
  // Marked in flight before anything is emitted; sync_lot_pas takes the mark back when the save is
  // not yet on disk.
  e.lot_en_vol = LotEnVol{lot.seq, maintenant};
  e.prochain_lot = maintenant + LOT_ECART_MS;
  return prepare;
}

Json lot_payload(const Lot& lot) {
  Json payload = Json::object();
  payload["seq"] = lot.seq;
  payload["items"] = Json(lot.items);
  return payload;
}

void curseur_fusionner(CurseurSync& curseur, const std::vector<Json>& items) {
  for (const auto& item : items) {
    // Only messages move the cursor; chats and deletions leave no trace in it.
    if (!est_message(item)) continue;
    auto chat = texte_de(item, "chatId");
    auto id = texte_de(item, "id");
    auto t = entier_strict(item, "t");
    if (!chat || !id || !t) continue;
    auto [it, neuf] = curseur.chats.try_emplace(*chat, 0);
    // A chat's time never goes back: an older message in a later batch leaves it alone. A new chat
    // starts at 0, so a negative time is stored as 0.
    it->second = std::max(it->second, *t);
    // Each id is kept once, in order of confirmation, so the bound below pushes out the one
    // confirmed longest ago.
    if (std::find(curseur.vus.begin(), curseur.vus.end(), *id) == curseur.vus.end()) {
      curseur.vus.push_back(std::move(*id));
      while (curseur.vus.size() > VUS_SYNC_MAX) curseur.vus.pop_front();
    }
  }
  if (curseur.chats.size() <= CHATS_SYNC_MAX) return;
  // The chats with the oldest times go; among equal times, in chat-id order.
  std::vector<std::pair<int64_t, std::string>> par_temps;
  par_temps.reserve(curseur.chats.size());
  for (const auto& [chat, t] : curseur.chats) par_temps.emplace_back(t, chat);
  auto en_trop = static_cast<std::ptrdiff_t>(curseur.chats.size() - CHATS_SYNC_MAX);
  std::partial_sort(par_temps.begin(), par_temps.begin() + en_trop, par_temps.end());
  for (std::ptrdiff_t i = 0; i < en_trop; ++i) curseur.chats.erase(par_temps[static_cast<size_t>(i)].second);
}

// True only when the batch is confirmed and the state has changed, which tells the caller to save.
bool lot_accuse_appliquer(EtatSync& e, uint64_t seq, const Json& reponse, uint64_t maintenant) {
  bool ok = false;
  // A missing "ok", or one that is not a boolean, counts as a refusal.
  if (const Json* v = membre(reponse, "ok"); v && v->is_boolean()) ok = v->get<bool>();
  // A `seq` in the answer must name this batch as a whole JSON number: a
  // fraction, a negative number, a text or null confirms nothing, and the
  // answer is ignored like another batch's.
  if (const Json* s = membre(reponse, "seq")) {
    bool entier = s->is_number_unsigned() || (s->is_number_integer() && s->get<int64_t>() >= 0);
    if (!entier || s->get<uint64_t>() != seq) return false;
  }
  auto it = std::find_if(e.lots.begin(), e.lots.end(), [&](const Lot& l) { return l.seq == seq; });
  // A late or repeated answer finds its batch already gone and changes nothing.
  if (it == e.lots.end()) return false;
  if (e.lot_en_vol && e.lot_en_vol->seq == seq) e.lot_en_vol.reset();
  if (!ok) {
    // The refused batch stays in `lots` and is offered again, with the same number, after this
    // delay.
    e.prochain_lot = maintenant + LOT_REFUSE_MS;
    return false;
  }
  // Moved out before the erase, which destroys the element, since its items are still needed
  // below.
  Lot lot = std::move(*it);
  e.lots.erase(it);
  for (const auto& item : lot.items)
    if (auto cle = item_cle(item)) e.cles.erase(*cle);
  // From here `vus` takes over from the freed keys for messages. Chats and deletions have no such
  // memory and may be queued again.
  curseur_fusionner(e.curseur, lot.items);
  return true;
}

// --- Link ------------------------------------------------------------------------------------

namespace {

// With the `boite` lock held.
void boite_sauver(LienBureau& lien) {
  if (!lien.ecriture_permise()) return;
  lots_ecrire(lien.boite.lots, lien.boite.dossier);
  curseur_sync_ecrire(lien.boite.curseur, lien.boite.dossier);
}

// Where the newest contents of the two files of the batches stand, after
// waiting for them at most one turn's rest.
EtatJeton lot_depose(const std::filesystem::path& dossier) {
  // One deadline serves both files, so time spent on the first is no longer available for the
  // second.
  auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(TOUR_REPOS_MS);
  EtatJeton pire = EtatJeton::pose;
  for (auto nom : {FICHIER_LOTS, FICHIER_SYNC}) {
    EtatJeton etat = fichier_differe_attendre(fichier_differe_dernier(dossier / nom), fin);
    // A failure settles the answer at once; a save still under way is only noted, as the other
    // file may have failed.
    if (etat == EtatJeton::echoue) return etat;
    if (etat == EtatJeton::en_route) pire = etat;
  }
  return pire;
}

}  // namespace

void synchronisation_lancer(Application& app) {
  if (auto moteur = app.etat<MoteurWa>()) synchronisation_lancer(app, *moteur);
}

std::optional<Json> sync_consigne_donner(LienBureau& lien) {
  std::optional<int64_t> reprise;
  {
    // This lock is released before the instruction's is taken, so the two are never held together
    // here.
    std::lock_guard g(lien.boite_verrou);
    if (!lien.boite.active) return std::nullopt;
    reprise = reprise_calculer(lien.boite.curseur);
  }
  std::optional<int64_t> depuis;
  {
    std::lock_guard g(lien.consigne_verrou);
    if (!lien.consigne) return std::nullopt;
    depuis = consigne_depuis(*lien.consigne, !reprise, reprise.value_or(0));
  }
  // An instruction without a start time gives {"depuis": null}, which is distinct from returning
  // none when the sync is inactive or has no instruction.
  return Json{{"depuis", depuis ? Json(*depuis) : Json(nullptr)}};
}

void sync_items_recevoir(LienBureau& lien, std::string source, std::vector<Json> items) {
  std::vector<RecuSync> recus;
  std::optional<JetonEcriture> revele;
  {
    std::lock_guard g(lien.index.verrou);
    recus = recus_collecter(lien.index.entrees, items);
    // The ticket travels with the reports, so they wait until the index holding the raised levels
    // is on disk. Announced earlier, a level could be lost in a crash and reported twice.
    if (!recus.empty() && lien.ecriture_permise()) revele = index_ecrire(lien.index.entrees, *lien.dossier);
  }
  if (!recus.empty()) {
    std::vector<Sortie> rapports;
    for (const auto& r : recus)
      rapports.push_back(sortie::Ack{r.attempt_id, false,
                                     statut_passerelle(r.message_id, r.attempt_id, r.etat, std::nullopt,
                                                       std::nullopt)});
    sorties_ajouter(lien, std::move(rapports), std::move(revele));
  }
  // Placed after the reports on purpose: delivery levels are handled even when the mailbox sync is
  // inactive.
  if (items.empty()) return;
  uint64_t maintenant = lien.horloge->monotone_ms();
  // The index lock is already released. Holding it here would reverse the order used by
  // sync_lot_pas, `boite` then index, and the two could block each other.
  std::lock_guard g(lien.boite_verrou);
  items_mettre_en_attente(lien.boite, source, items, maintenant);
}

Resultat<bool> sync_lot_pas(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client) {
  bool en_cours = false;
  {
    std::lock_guard g(lien->registre_verrou);
    // While an order is being carried out, its message may arrive before its index entry;
    // lot_preparer then holds the message back for a short time.
    en_cours = std::any_of(lien->registre.begin(), lien->registre.end(),
                           [](const auto& paire) { return paire.second.etat == EtatOrdre::en_cours; });
  }
  std::optional<LotPrepare> prepare;
  {
    std::lock_guard g(lien->boite_verrou);
    // `boite` before the index.
    CmidChercher cmid = [&](const std::string& wa_id) { return index_cmid_chercher(lien->index, wa_id); };
    prepare = lot_preparer(lien->boite, lien->horloge->monotone_ms(), en_cours, cmid);
    // A batch taken again was handed over when it was made, so only a new one needs saving here.
    if (prepare && prepare->neuf) boite_sauver(*lien);
  }
  if (!prepare) return false;
  uint64_t seq = prepare->lot.seq;
  // A batch is on disk, with the cursor that numbers it, before the gateway
  // sees it, so a restart replays it. Not yet: it waits for a later step;
  // a save failed: both are saved again and the batch waits as after a
  // refusal.
  if (lien->dossier) {
    EtatJeton etat = lot_depose(*lien->dossier);
    if (etat != EtatJeton::pose) {
      std::lock_guard g(lien->boite_verrou);
      auto& e = lien->boite;
      // The lock was free during the wait, so the mark may have changed; it is removed only if it
      // is still this batch's.
      if (e.lot_en_vol && e.lot_en_vol->seq == seq) e.lot_en_vol.reset();
      // Drops the gap set by lot_preparer, so a batch whose save is merely under way can be tried
      // at the next step. It is still in `lots` and keeps its number.
      e.prochain_lot.reset();
      if (etat == EtatJeton::echoue) {
        e.prochain_lot = lien->horloge->monotone_ms() + LOT_REFUSE_MS;
        boite_sauver(*lien);
      }
      return false;
    }
  }
  // The callback holds its own reference to the link, which therefore stays alive until the answer
  // can be applied, and carries the number to match against it.
  auto r = client.emettre_avec_accuse("wa.lot", lot_payload(prepare->lot), LOT_DELAI_ACCUSE_MS,
                                      [lien, seq](const Charge& reponse) {
                                        lot_accuse_traiter(*lien, seq, accuse_valeur(reponse));
                                      });
  // The batch is left marked as in flight here, so without an answer it is prepared again only
  // after LOT_VOL_MS.
  if (!r) return erreur(r.erreur());
  return true;
}

void lot_accuse_traiter(LienBureau& lien, uint64_t seq, const Json& reponse) {
  // Held from the change to the handover of the save, so the batches and the cursor are saved as
  // one consistent state. A refusal changes only the timing and needs no save.
  std::lock_guard g(lien.boite_verrou);
  if (lot_accuse_appliquer(lien.boite, seq, reponse, lien.horloge->monotone_ms())) boite_sauver(lien);
}

}  // namespace kaldo

namespace kaldo {

void LienBureau::sync_recevoir(std::string source, std::vector<nlohmann::json> items) {
  sync_items_recevoir(*this, std::move(source), std::move(items));
}

std::optional<nlohmann::json> LienBureau::consigne_sync() { return sync_consigne_donner(*this); }

}  // namespace kaldo
