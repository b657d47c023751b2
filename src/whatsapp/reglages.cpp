/*
 * Turns the text of the settings file into a Reglages and back. At start the text is parsed, then
 * clamped, then the override is applied. A rewrite skips the clamps, so out-of-range numbers a
 * user typed stay in the file and are corrected in memory at the next start.
 */
#include "whatsapp/reglages.h"

#include <algorithm>
#include <cstring>

#include "plateforme/diagnostic.h"
#include "plateforme/fichiers.h"

namespace kaldo {

Resultat<Reglages> reglages_lire(std::string_view texte) {
  return enregistrement_lire<Reglages>(texte);
}

Reglages reglages_brider(Reglages r) {
  // Each minimum is settled before the maximum that depends on it: delays 2 and 3 become 5 and 5,
  // and caps of 200 an hour and 150 a day become 200 and 200. In the other order a maximum could
  // end up below its minimum.
  r.delai_min_s = std::max<uint64_t>(r.delai_min_s, 5);
  r.delai_max_s = std::max(r.delai_max_s, r.delai_min_s);
  r.plafond_heure = std::max<uint32_t>(r.plafond_heure, 1);
  r.plafond_jour = std::max(r.plafond_jour, r.plafond_heure);
  r.sync_discussions = std::clamp<uint32_t>(r.sync_discussions, 1, 200);
  r.sync_messages = std::clamp<uint32_t>(r.sync_messages, 1, 100);
  r.sync_jours = std::clamp<uint32_t>(r.sync_jours, 1, 365);
  return r;
}

std::string reglages_texte(const Reglages& r) { return enregistrement_ecrire(r, Format::Indente); }

std::string reglages_json(const Reglages& r) { return enregistrement_ecrire(r, Format::Compact); }

bool whatsapp_force(const char* v) { return v != nullptr && std::strcmp(v, "1") == 0; }

Reglages reglages_charger(const std::optional<std::filesystem::path>& dossier,
                          const char* valeur_kaldo_whatsapp) {
  Reglages r;
  if (dossier) {
    auto chemin = *dossier / FICHIER_REGLAGES;
    if (auto texte = fichier_lire(chemin); texte.ok()) {
      auto lu = reglages_lire(*texte);
      if (lu.ok())
        r = reglages_brider(*lu);
      else
        diagnostic("WhatsApp : " + chemin.string() + " illisible (" + citation(lu.erreur()) +
                   "), réglages par défaut");
    }
  }
  // The override can only switch on: any value but "1" leaves `actif` as the file or the defaults
  // set it.
  if (whatsapp_force(valeur_kaldo_whatsapp)) r.actif = true;
  return r;
}

Resultat<void> reglages_ecrire(const std::optional<std::filesystem::path>& dossier, bool actif) {
  if (!dossier) return erreur("dossier de configuration introuvable");
  auto chemin = *dossier / FICHIER_REGLAGES;
  Reglages r;
  if (auto texte = fichier_lire(chemin); texte.ok())
    if (auto lu = reglages_lire(*texte); lu.ok()) r = *lu;
  r.actif = actif;
  // Replaced whole: a crash while writing must not leave a torn file that
  // would read back as the defaults (WhatsApp off, caps reset).
  return fichier_ecrire_atomique(chemin, reglages_texte(r));
}

}  // namespace kaldo
