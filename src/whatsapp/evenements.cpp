/*
 * Writes engine events and journal entries as compact JSON. valeur builds the object of one event;
 * evenement_moteur_json writes it whole, while evenement_moteur_ligne shortens its texts first.
 * The journal functions wrap those event texts by plain concatenation.
 */
#include "whatsapp/evenements.h"

#include <type_traits>

#include "plateforme/diagnostic.h"
#include "whatsapp/json_sortie.h"

namespace kaldo {
namespace {

// The object keeps insertion order, so the order of the assignments is the order of the output. An
// absent optional is written as null, not left out: {"type":"etat","etat":"pret","raison":null}.
JsonOrdonne valeur(const EvenementMoteur& evenement) {
  JsonOrdonne o = JsonOrdonne::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, evt::Etat>) {
          o["type"] = "etat";
          o["etat"] = etat_wa_nom(e.etat);
          o["raison"] = json_optionnel(e.raison);
        } else if constexpr (std::is_same_v<T, evt::Accuse>) {
          o["type"] = "accuse";
          o["id"] = e.id;
          o["wa_id"] = e.wa_id;
          o["ack"] = e.ack;
        } else if constexpr (std::is_same_v<T, evt::Depart>) {
          o["type"] = "depart";
          o["id"] = e.id;
        } else if constexpr (std::is_same_v<T, evt::StatutMessage>) {
          o["type"] = "statut_message";
          o["wa_id"] = e.wa_id;
          o["statut"] = e.statut;
        } else if constexpr (std::is_same_v<T, evt::Echec>) {
          o["type"] = "echec";
          o["id"] = e.id;
          o["code"] = e.code;
          o["detail"] = json_optionnel(e.detail);
        } else if constexpr (std::is_same_v<T, evt::Entrant>) {
          o["type"] = "entrant";
          o["id"] = e.id;
          o["de"] = json_optionnel(e.de);
          o["nom"] = json_optionnel(e.nom);
          o["texte"] = e.texte;
          o["horodatage"] = e.horodatage;
          o["type_message"] = json_optionnel(e.type_message);
        } else {
          // A type added to the variant fails to compile here instead of being written as an
          // alert.
          static_assert(std::is_same_v<T, evt::Alerte>);
          o["type"] = "alerte";
          o["code"] = e.code;
          o["detail"] = json_optionnel(e.detail);
        }
      },
      evenement);
  return o;
}

}  // namespace

std::string evenement_moteur_json(const EvenementMoteur& evenement) {
  return json_compact(valeur(evenement));
}

std::string evenement_moteur_ligne(const EvenementMoteur& evenement) {
  JsonOrdonne o = valeur(evenement);
  // The objects are flat, so one pass over the top level reaches all their texts; numbers and
  // nulls stay as they are.
  for (auto& v : o)
    if (v.is_string()) v = citation_coupee(v.get_ref<const std::string&>());
  return json_compact(o);
}

// The event is already JSON text and is inserted unescaped:
// {"t":5,"evenement":{"type":"depart","id":"a"}}.
std::string entree_journal_json(const EntreeJournal& entree) {
  std::string s = "{\"t\":";
  s += std::to_string(entree.t);
  s += ",\"evenement\":";
  s += evenement_moteur_json(entree.evenement);
  s += '}';
  return s;
}

std::string journal_json(const std::vector<EntreeJournal>& journal) {
  std::string s = "[";
  for (size_t i = 0; i < journal.size(); ++i) {
    if (i) s += ',';
    s += entree_journal_json(journal[i]);
  }
  s += ']';
  return s;
}

}  // namespace kaldo
