#include "bureau/json_bureau.h"

namespace kaldo::bureau_json {

Resultat<Json> analyser(std::string_view texte, const std::vector<std::string>* carte) {
  OptionsAnalyse options;
  options.profondeur_max = PROFONDEUR_MAX;
  if (carte)
    options.doublons_permis = [carte](const std::vector<std::string>& chemin) { return chemin == *carte; };
  return json_analyser(texte, options);
}

std::string numero_verifier(uint64_t numero, std::string_view chemin) {
  if (numero <= NUMERO_JSON_MAX) return {};
  return "nombre hors limites pour « " + std::string(chemin) + " »";
}

void texte_ajouter(std::string& sortie, std::string_view texte) {
  // Plain text needs no escaping: copy runs of it at once, and leave the
  // rest (escapes, non-ASCII checks) to the JSON writer.
  bool simple = true;
  for (unsigned char c : texte) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      simple = false;
      break;
    }
  }
  if (simple) {
    sortie += '"';
    sortie.append(texte);
    sortie += '"';
    return;
  }
  sortie += json_ecrire(Json(std::string(texte)));
}

}  // namespace kaldo::bureau_json
