/*
 * Turns the queue of pending reports into a JSON array and back, and picks the reports still worth
 * sending after a restart. Writing and reading share the DescriptionJson field lists below, so
 * both use the same keys, and the "type" word stored beside the fields tells the reader which
 * variant to build. The filter works on a queue that is already decoded and looks only at the age
 * of each report.
 */
#include "bureau/sorties.h"

#include <charconv>
#include <limits>

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

// These keys are the saved format: "final_" keeps its underscore in the file, and renaming a key
// would make an outbox saved earlier unreadable.
template <>
struct DescriptionJson<sortie::Ack> {
  static auto champs() {
    return std::tuple{champ("attempt_id", &sortie::Ack::attempt_id), champ("final_", &sortie::Ack::final_),
                      champ("payload", &sortie::Ack::payload)};
  }
};
template <>
struct DescriptionJson<sortie::Refus> {
  static auto champs() { return std::tuple{champ("payload", &sortie::Refus::payload)}; }
};
template <>
struct DescriptionJson<sortie::Etat> {
  static auto champs() { return std::tuple{champ("payload", &sortie::Etat::payload)}; }
};
template <>
struct DescriptionJson<sortie::Alerte> {
  static auto champs() {
    return std::tuple{champ("cle", &sortie::Alerte::cle), champ("payload", &sortie::Alerte::payload)};
  }
};
template <>
struct DescriptionJson<sortie::Recu> {
  static auto champs() {
    return std::tuple{champ("id", &sortie::Recu::id), champ("payload", &sortie::Recu::payload)};
  }
};

namespace {

// Indexed by the variant's position in Sortie, so the order must follow the variant's, and each
// word must match the one element_lire compares.
constexpr std::string_view mots_type[] = {"ack", "refus", "etat", "alerte", "recu"};

JsonOrdonne sortie_json(const Sortie& s) {
  JsonOrdonne o = JsonOrdonne::object();
  o["type"] = std::string(mots_type[s.index()]);
  std::visit(
      [&](const auto& variante) {
        // The fields join "type" in the same object rather than a nested one, so a variant field
        // named "type" would overwrite the word.
        JsonOrdonne champs = enregistrement_vers_json(variante);
        for (auto& [cle, valeur] : champs.items()) o[cle] = std::move(valeur);
      },
      s);
  return o;
}

template <class V>
Resultat<Sortie> variante_lire(const Json& v, const std::string& chemin) {
  V lu{};
  auto e = CodecJson<V>::lire(v, lu, chemin);
  // The codec reports success as an empty message, so any text here is the failure to pass on.
  if (!e.empty()) return erreur(std::move(e));
  return Sortie(std::move(lu));
}

Resultat<Sortie> element_lire(const Json& v, size_t rang) {
  // The path names the faulty element in the errors: with `rang` 2, a missing word is reported for
  // "[2].type".
  const std::string chemin = "[" + std::to_string(rang) + "]";
  if (!v.is_object()) return erreur(detail_json::erreur_type(chemin, "un objet", v));
  auto type = v.find("type");
  if (type == v.end()) return erreur("clé « " + chemin + ".type » manquante");
  if (!type->is_string()) return erreur(detail_json::erreur_type(chemin + ".type", "un texte", *type));
  const auto& mot = type->get_ref<const std::string&>();
  if (mot == "ack") return variante_lire<sortie::Ack>(v, chemin);
  if (mot == "refus") return variante_lire<sortie::Refus>(v, chemin);
  if (mot == "etat") return variante_lire<sortie::Etat>(v, chemin);
  if (mot == "alerte") return variante_lire<sortie::Alerte>(v, chemin);
  if (mot == "recu") return variante_lire<sortie::Recu>(v, chemin);
  return erreur("type inconnu pour « " + chemin + ".type » : " + mot);
}

// A signed 64-bit decimal: an optional sign, then one or more digits, nothing else.
std::optional<int64_t> entier_lire(std::string_view t) {
  // std::from_chars takes a minus but no plus, so the plus is removed by hand; "+5" gives 5, and
  // "+-5" must be refused here or it would pass as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  int64_t n = 0;
  auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // An overflow sets `ec`, while trailing characters leave `fin` short of the end: "12a" stops at
  // the "a" and gives none.
  if (ec != std::errc() || fin != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

// Doubt keeps the report: without an integer timestamp that fits 64 signed bits, its age is
// unknown and it stays.
bool recu_garde(const sortie::Recu& r, int64_t maintenant) {
  if (!r.payload.is_object()) return true;
  auto ts = r.payload.find("timestamp");
  if (ts == r.payload.end()) return true;
  int64_t ms;
  if (ts->is_number_unsigned()) {
    if (ts->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;
    ms = static_cast<int64_t>(ts->get<uint64_t>());
  } else if (ts->is_number_integer()) {
    ms = ts->get<int64_t>();
  } else {
    return true;
  }
  // With `maintenant` 1000000 the limit is 827200: a timestamp of 827200999 ms becomes 827200 and
  // goes, 827201000 ms becomes 827201 and stays.
  return ms / 1000 > maintenant - DUREE_RECU_S;
}

// Here doubt drops the report, the reverse of recu_garde. A key without a colon is read whole as
// the second. An alert of second 1000000 is kept at 1021599 and dropped at 1021600.
bool alerte_garde(const sortie::Alerte& a, int64_t maintenant) {
  std::string_view cle = a.cle;
  auto p = cle.rfind(':');
  auto seconde = entier_lire(p == std::string_view::npos ? cle : cle.substr(p + 1));
  return seconde && *seconde > maintenant - DUREE_ALERTE_S;
}

}  // namespace

std::string sortie_serialiser(const Sortie& sortie) { return json_ecrire(sortie_json(sortie)); }

std::string sorties_serialiser(const FileSorties& sorties) {
  std::string s = "[";
  for (size_t i = 0; i < sorties.size(); ++i) {
    if (i) s += ',';
    s += sortie_serialiser(sorties[i]);
  }
  s += ']';
  return s;
}

Resultat<FileSorties> sorties_lire(std::string_view texte) {
  return bureau_json::tableau_lire<Sortie>(texte, element_lire);
}

FileSorties sorties_filtrer(const FileSorties& sorties, int64_t maintenant) {
  FileSorties gardees;
  for (const auto& s : sorties) {
    // Acks, refusals and states match neither test below and so are left out.
    bool garder = false;
    if (auto* r = std::get_if<sortie::Recu>(&s)) garder = recu_garde(*r, maintenant);
    if (auto* a = std::get_if<sortie::Alerte>(&s)) garder = alerte_garde(*a, maintenant);
    if (garder) gardees.push_back(s);
  }
  return gardees;
}

JetonEcriture sorties_ecrire(const std::optional<std::filesystem::path>& dossier, const FileSorties& sorties) {
  if (!dossier) return {};
  return fichier_bureau_deposer(*dossier / FICHIER_SORTIES, sorties_serialiser(sorties),
                                std::string(LIGNE_SORTIES_NON_SAUVEES));
}

}  // namespace kaldo
