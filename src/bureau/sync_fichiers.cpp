// The two shared-inbox files, written whole and compact after every change of
// the cursor or of the pending batches.
#include <string>

#include "bureau/sync.h"
#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

void fichier_sync_ecrire(const std::filesystem::path& dossier, const char* nom, const std::string& texte,
                         const char* libelle) {
  if (auto r = fichier_ecrire_atomique(dossier / nom, texte); !r)
    diagnostic(std::string("Bureau : ") + libelle + " non sauvegardé (" + r.erreur() + ")");
}

}  // namespace

std::string curseur_sync_texte(const CurseurSync& curseur) {
  JsonOrdonne o = JsonOrdonne::object();
  o["seq"] = curseur.seq;
  o["chats"] = JsonOrdonne::object();
  for (const auto& [chat, t] : curseur.chats) o["chats"][chat] = t;
  o["vus"] = JsonOrdonne::array();
  for (const auto& id : curseur.vus) o["vus"].push_back(id);
  return json_ecrire(o);
}

std::string lots_texte(const std::deque<Lot>& lots) {
  JsonOrdonne a = JsonOrdonne::array();
  for (const auto& lot : lots) a.push_back(lot_payload(lot));
  return json_ecrire(a);
}

void boite_sauver(const EtatSync& etat) {
  if (!etat.dossier) return;
  fichier_sync_ecrire(*etat.dossier, "wa-sync-lots.json", lots_texte(etat.lots), "lots de la boîte partagée");
  fichier_sync_ecrire(*etat.dossier, "wa-sync.json", curseur_sync_texte(etat.curseur),
                      "curseur de la boîte partagée");
}

}  // namespace kaldo
