/*
 * Turns one JSON object from the WhatsApp page into a typed EvenementWeb. evenement_web_lire looks
 * up the tag's position in TYPES_EVENEMENT_WEB, and lire_par_index maps that run-time position to
 * the lire_variante instantiation that fills the matching struct. A Champs object travels along
 * and remembers the first error; after it, the readers return filler values, so the outcome is
 * tested once, at the end. The tag table, the branches of lire_variante and the alternatives of
 * the variant must keep the same order.
 */
#include "whatsapp/evenement_web.h"

#include <string_view>

#include "whatsapp/json_lecture.h"

namespace kaldo {

// The position is the variant index: "accuse" is at 4, so lire_variante<4> reads it into
// web::Accuse. A new tag also needs a branch there, a larger array and a longer index sequence.
const char* const TYPES_EVENEMENT_WEB[14] = {
    "etat",           "deconnexion", "battement",   "info",         "accuse",
    "echec",          "entrant",     "statut_message", "sync",      "media_debut",
    "media_morceau",  "media_fin",   "media_echec", "fin_deconnexion"};

namespace {

// The fields of one variant, read from the object; the first error wins.
class Champs {
 public:
  explicit Champs(const nlohmann::json& objet) : o_(objet) {}

  const std::string& erreur_() const { return erreur_texte_; }
  // An empty text stands for success, so a recorded error must not be empty.
  bool ok() const { return erreur_texte_.empty(); }

  // Required field: a missing key, a null or another type records an error, and the empty text
  // returned is a filler.
  std::string texte(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return {};
    return retenir(lecture::texte(*v, cle), std::string());
  }
  // Optional field: a missing key or a null gives none without an error, but a value of the wrong
  // type is still refused.
  std::optional<std::string> texte_opt(const char* cle) {
    const auto* v = facultatif(cle);
    if (!v) return std::nullopt;
    return retenir(lecture::texte(*v, cle), std::string());
  }
  int64_t signe(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return 0;
    return retenir(lecture::signe(*v, cle), int64_t{0});
  }
  std::optional<int64_t> signe_opt(const char* cle) {
    const auto* v = facultatif(cle);
    if (!v) return std::nullopt;
    return retenir(lecture::signe(*v, cle), int64_t{0});
  }
  uint64_t non_signe(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return 0;
    return retenir(lecture::non_signe(*v, cle), uint64_t{0});
  }
  bool booleen(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return false;
    return retenir(lecture::booleen(*v, cle), false);
  }
  EtatWa etat(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return EtatWa::deconnecte;
    // The fallback state is not an answer: etat_de has recorded an error whenever it is used.
    return etat_de(*v, cle).value_or(EtatWa::deconnecte);
  }
  std::optional<EtatWa> etat_opt(const char* cle) {
    const auto* v = facultatif(cle);
    if (!v) return std::nullopt;
    return etat_de(*v, cle);
  }
  // Checks the list but not its elements, which are copied as they are; an empty list is accepted.
  std::vector<nlohmann::json> liste(const char* cle) {
    const auto* v = requis(cle);
    if (!v) return {};
    if (!v->is_array()) {
      echouer("« " + std::string(cle) + " » : une liste attendue");
      return {};
    }
    return std::vector<nlohmann::json>(v->begin(), v->end());
  }

 private:
  const nlohmann::json* requis(const char* cle) {
    // After a first error nothing more is looked up, so the message kept is about the first bad
    // field in reading order.
    if (!ok()) return nullptr;
    auto it = o_.find(cle);
    if (it == o_.end()) {
      echouer("clé « " + std::string(cle) + " » manquante");
      return nullptr;
    }
    if (it->is_null()) {
      echouer("« " + std::string(cle) + " » : valeur requise, null reçu");
      return nullptr;
    }
    // Points into the object behind `o_`; nothing is copied until a typed reader converts it.
    return &*it;
  }
  const nlohmann::json* facultatif(const char* cle) {
    if (!ok()) return nullptr;
    auto it = o_.find(cle);
    if (it == o_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::optional<EtatWa> etat_de(const nlohmann::json& v, const char* cle) {
    std::optional<EtatWa> e;
    // A value that isn't a string and an unknown name end in the same error.
    if (v.is_string()) e = etat_wa_lire(v.get_ref<const std::string&>());
    if (!e)
      echouer("« " + std::string(cle) +
              " » : un des états \"deconnecte\", \"qr\", \"connecte\", \"pret\", \"restreint\" "
              "attendu");
    return e;
  }
  template <class T>
  T retenir(Resultat<T> r, T defaut) {
    // Takes the value out of the result, or records its error and hands back the filler.
    if (r.ok()) return std::move(*r);
    echouer(r.erreur());
    return defaut;
  }
  void echouer(std::string texte) {
    if (ok()) erreur_texte_ = std::move(texte);
  }

  // A reference, so the JSON object must outlive this reader; evenement_web_lire keeps both within
  // one call.
  const nlohmann::json& o_;
  std::string erreur_texte_;
};

template <size_t I>
EvenementWeb lire_variante(Champs& c) {
  if constexpr (I == 0) {
    web::Etat e;
    e.etat = c.etat("etat");
    e.raison = c.texte_opt("raison");
    return e;
  } else if constexpr (I == 1) {
    return web::Deconnexion{c.texte_opt("raison")};
  } else if constexpr (I == 2) {
    return web::Battement{c.etat_opt("etat")};
  } else if constexpr (I == 3) {
    web::Info e;
    e.wajs = c.texte_opt("wajs");
    e.waweb = c.texte_opt("waweb");
    e.ua = c.texte_opt("ua");
    return e;
  } else if constexpr (I == 4) {
    web::Accuse e;
    // Fields are read one statement at a time, which fixes the error reported: without "id" and
    // "wa_id", the message names "id".
    e.id = c.texte("id");
    e.wa_id = c.texte("wa_id");
    e.ack = c.signe_opt("ack");
    return e;
  } else if constexpr (I == 5) {
    web::Echec e;
    e.id = c.texte("id");
    e.code = c.texte("code");
    e.detail = c.texte_opt("detail");
    return e;
  } else if constexpr (I == 6) {
    web::Entrant e;
    e.id = c.texte("id");
    e.de = c.texte_opt("de");
    e.nom = c.texte_opt("nom");
    e.texte = c.texte("texte");
    e.horodatage = c.signe("horodatage");
    e.type_message = c.texte_opt("type_message");
    return e;
  } else if constexpr (I == 7) {
    web::StatutMessage e;
    e.wa_id = c.texte("wa_id");
    e.statut = c.texte("statut");
    return e;
  } else if constexpr (I == 8) {
    web::Sync e;
    e.source = c.texte_opt("source");
    e.items = c.liste("items");
    return e;
  } else if constexpr (I == 9) {
    web::MediaDebut e;
    e.request_id = c.texte("request_id");
    e.mime = c.texte_opt("mime");
    e.nom = c.texte_opt("nom");
    e.taille = c.non_signe("taille");
    return e;
  } else if constexpr (I == 10) {
    web::MediaMorceau e;
    e.request_id = c.texte("request_id");
    e.index = c.non_signe("index");
    e.base64 = c.texte("base64");
    return e;
  } else if constexpr (I == 11) {
    return web::MediaFin{c.texte("request_id")};
  } else if constexpr (I == 12) {
    web::MediaEchec e;
    e.request_id = c.texte("request_id");
    e.erreur = c.texte_opt("erreur");
    e.detail = c.texte_opt("detail");
    return e;
  } else {
    // Refuses to compile if the index sequence grows without a new branch above.
    static_assert(I == 13);
    web::FinDeconnexion e;
    e.ok = c.booleen("ok");
    e.detail = c.texte_opt("detail");
    return e;
  }
}

template <size_t... I>
EvenementWeb lire_par_index(size_t index, Champs& c, std::index_sequence<I...>) {
  // Starts as a default web::Etat. The fold tries each index in turn and stops at the match, so
  // `index` must be below 14 for the event to be read at all.
  EvenementWeb sortie;
  ((index == I ? (sortie = lire_variante<I>(c), true) : false) || ...);
  return sortie;
}

}  // namespace

Resultat<EvenementWeb> evenement_web_lire(const nlohmann::json& valeur) {
  if (!valeur.is_object()) return erreur("un objet attendu");
  auto type = valeur.find("type");
  if (type == valeur.end()) return erreur("clé « type » manquante");
  if (!type->is_string()) return erreur("« type » : un texte attendu");
  const auto& tag = type->get_ref<const std::string&>();
  // One past the last position means "not found": 14 here.
  size_t index = std::size(TYPES_EVENEMENT_WEB);
  for (size_t i = 0; i < std::size(TYPES_EVENEMENT_WEB); ++i)
    if (tag == TYPES_EVENEMENT_WEB[i]) index = i;
  if (index == std::size(TYPES_EVENEMENT_WEB)) {
    std::string liste;
    for (const char* t : TYPES_EVENEMENT_WEB) liste += (liste.empty() ? "" : ", ") + std::string(t);
    // The error lists the accepted tags, so the diagnostic line is enough to spot a mismatch with
    // the page script.
    return erreur("type « " + tag + " » inconnu (attendus : " + liste + ")");
  }
  Champs champs(valeur);
  auto evenement = lire_par_index(index, champs, std::make_index_sequence<14>{});
  // Must be tested before the event is returned, as a failed read leaves filler values in it.
  if (!champs.ok()) return erreur(champs.erreur_());
  return evenement;
}

}  // namespace kaldo
