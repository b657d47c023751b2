#pragma once
// What a command body is given and what it answers, shared by every area
// that owns command bodies (the program's commands, the WhatsApp engine, the
// desk) and by the dispatch that calls them.
//
// A body returns the value the page's promise resolves with, or the error it
// is rejected with:
//
//   Reponse commande_x(Application& app) {
//     return enregistrement_vers_json(etat);   // a record: keys in declared order
//     return JsonOrdonne{{"type", "etat"}, {"etat", "pret"}};  // keys as written
//     return Json(true);                       // any other value
//     return erreur("texte");                  // rejected with a JSON string
//     return Erreur{JsonOrdonne{...}};         // rejected with an object
//   }
//
// The answer is carried to the page as an insertion-ordered value, so a
// record reaches the page in the order its fields are declared. A `Json`
// value converts to it (its keys then stay in byte order, as the dynamic
// values of the program are). A record already written as text is given
// back with `reponse_texte`, which keeps its order.
#include <string>
#include <string_view>
#include <utility>

#include "coquille/coquille.h"
#include "plateforme/enregistrement.h"
#include "plateforme/resultat.h"

namespace kaldo {

class Reponse : public Resultat<JsonOrdonne, JsonOrdonne> {
 public:
  using Base = Resultat<JsonOrdonne, JsonOrdonne>;
  Reponse(JsonOrdonne valeur) : Base(std::move(valeur)) {}
  Reponse(const Json& valeur) : Base(JsonOrdonne(valeur)) {}
  template <class F>
  Reponse(Erreur<F> e) : Base(Erreur<JsonOrdonne>{JsonOrdonne(std::move(e.valeur))}) {}
};

// An answer made of JSON text the program wrote itself (an engine record):
// read back with its keys in their order. Text that does not parse is a
// broken invariant of the writer and ends the process.
JsonOrdonne reponse_texte(std::string_view json);

// The webview that made the call.
struct Appelant {
  std::string vue;               // its label
  std::string fenetre;           // its window's label
  std::string adresse_document;  // the address of the calling document
};

inline Appelant appelant_de(const Invocation& appel) {
  return Appelant{appel.vue(), appel.fenetre(), appel.adresse_document()};
}

}  // namespace kaldo
