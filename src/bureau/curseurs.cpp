/*
 * Turns the two cursors into JSON text and back, and hands that text over to be written in the
 * desk folder. Reading goes through one template, which parses the text and then fills the record
 * from the field table of its type. Writing builds the text by hand without those tables, so a key
 * has to be changed in both places. Cutting the id lists is left to the callers: neither the
 * readers nor the writers bound them.
 */
#include "bureau/curseurs.h"

#include "bureau/fichiers_bureau.h"
#include "bureau/json_bureau.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

// Only `t` is required: if its name here differed from the one curseur_serialiser writes, a saved
// cursor would no longer parse, and the link start would replace it with a new one.
template <>
struct DescriptionJson<Curseur> {
  static auto champs() {
    return std::tuple{champ("t", &Curseur::t), champ("vus", &Curseur::vus, Presence::Facultatif)};
  }
};

template <>
struct DescriptionJson<CurseurSync> {
  static auto champs() {
    return std::tuple{champ("seq", &CurseurSync::seq, Presence::Facultatif),
                      champ("chats", &CurseurSync::chats, Presence::Facultatif),
                      champ("vus", &CurseurSync::vus, Presence::Facultatif)};
  }
};

namespace {

void vus_ajouter(std::string& s, const std::deque<std::string>& vus) {
  s += '[';
  bool premier = true;
  for (const auto& id : vus) {
    if (!premier) s += ',';
    premier = false;
    bureau_json::texte_ajouter(s, id);
  }
  s += ']';
}

template <class T>
Resultat<T> lire(std::string_view texte, const std::vector<std::string>* carte = nullptr) {
  auto valeur = bureau_json::analyser(texte, carte);
  if (!valeur) return erreur(valeur.erreur());
  return enregistrement_depuis_json<T>(*valeur);
}

}  // namespace

// With 503 ids and a `max` of 500, the three at the front go; a shorter list is left alone.
void vus_couper(std::deque<std::string>& vus, size_t max) {
  while (vus.size() > max) vus.pop_front();
}

std::string curseur_serialiser(const Curseur& curseur) {
  std::string s = "{\"t\":" + std::to_string(curseur.t) + ",\"vus\":";
  vus_ajouter(s, curseur.vus);
  s += '}';
  return s;
}

Resultat<Curseur> curseur_lire(std::string_view texte) { return lire<Curseur>(texte); }

void curseur_ecrire(const Curseur& curseur, const std::filesystem::path& dossier) {
  fichier_bureau_deposer(dossier / FICHIER_ENTRANTS, curseur_serialiser(curseur),
                         std::string(LIGNE_ENTRANTS_NON_SAUVE));
}

std::string curseur_sync_serialiser(const CurseurSync& curseur) {
  std::string s = "{\"seq\":" + std::to_string(curseur.seq) + ",\"chats\":{";
  bool premier = true;
  for (const auto& [chat, t] : curseur.chats) {
    if (!premier) s += ',';
    premier = false;
    bureau_json::texte_ajouter(s, chat);
    s += ':';
    s += std::to_string(t);
  }
  s += "},\"vus\":";
  vus_ajouter(s, curseur.vus);
  s += '}';
  return s;
}

Resultat<CurseurSync> curseur_sync_lire(std::string_view texte) {
  static const std::vector<std::string> chats = {"chats"};
  auto lu = lire<CurseurSync>(texte, &chats);
  // The number is checked only once the record has been read, so a parse error comes back
  // unchanged; an absent `seq` is checked as 0.
  if (lu)
    if (auto e = bureau_json::numero_verifier(lu->seq, "seq"); !e.empty()) return erreur(std::move(e));
  return lu;
}

void curseur_sync_ecrire(const CurseurSync& curseur, const std::optional<std::filesystem::path>& dossier) {
  if (!dossier) return;
  fichier_bureau_deposer_libelle(*dossier / FICHIER_SYNC, curseur_sync_serialiser(curseur), LIBELLE_SYNC);
}

}  // namespace kaldo
