/*
 * Turns what the user typed into a shop host, checks that its site answers and keeps it in
 * config.json. A save runs in a fixed order (normalise, probe, write, then the desk's hook) and
 * stops at the first error, so a host that fails the probe leaves the stored one as it was. The
 * commands at the end wrap this for the page: JSON on success, the French text on failure.
 */
#include "lib/magasin.h"

#include "contexte/constantes.h"
#include "lib/commandes.h"
#include "lib/configuration.h"
#include "lib/onglets.h"
#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

// A fixed ASCII set, whatever the locale: a no-break space in UTF-8 is not blank here, stays in
// the text and is refused by the character check.
bool blanc(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string rogner(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && blanc(s[a])) ++a;
  while (b > a && blanc(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Tested byte by byte, so an accented letter in UTF-8 fails, and so does the ':' of a port.
bool caractere_hote(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

Resultat<std::string> magasin_normaliser(const std::string& saisie) {
  const std::string vide = "Le sous-domaine ne peut pas être vide.";
  std::string t = rogner(saisie);
  if (t.empty()) return erreur(vide);
  while (t.starts_with("https://")) t.erase(0, 8);
  while (t.starts_with("http://")) t.erase(0, 7);
  if (auto p = t.find('/'); p != std::string::npos) t.resize(p);
  while (!t.empty() && t.back() == '.') t.pop_back();
  if (t.empty()) return erreur(vide);
  // One dot is enough to make it a full host: "boutique.fr/admin" gives "boutique.fr", while
  // "boutique" gets the product's web domain added.
  std::string hote = t.find('.') != std::string::npos ? t : t + "." + std::string(domaine_web);
  bool ok = hote.front() != '-' && hote.front() != '.';
  for (char c : hote) ok = ok && caractere_hote(c);
  if (!ok) return erreur("« " + saisie + " » n'est pas un sous-domaine valide.");
  return hote;
}

Resultat<void> magasin_sonder(const std::string& adresse, const OptionsHttp& options) {
  auto client = ClientHttp::creer(options);
  if (!client.ok()) return erreur("Erreur réseau interne: " + client.erreur());
  // The status decides: the page itself is never downloaded, so a large or
  // slowly streamed home page does not count against the time limit.
  auto requete = RequeteHttp::get(adresse);
  requete.entetes_seulement = true;
  auto r = client->executer(requete);
  if (!r.ok()) return erreur("Impossible de joindre " + adresse + " : " + r.erreur());
  // A 403 or 404 still proves that a server answers, so it passes; a 503 is refused.
  if (r->statut >= 500) {
    std::string statut = std::to_string(r->statut);
    auto raison = raison_http(r->statut);
    if (!raison.empty()) statut += " " + std::string(raison);
    return erreur(adresse + " a répondu avec une erreur serveur (" + statut + ").");
  }
  return {};
}

Resultat<void> shop_config_ecrire(Application& app, const std::string& hote) {
  auto chemin = config_chemin(app);
  if (!chemin.ok()) return erreur(chemin.erreur());
  // Through the atomic writer: a crash while saving never leaves an empty or
  // half-written config.json (the stored shop would be lost).
  auto ecrit = fichier_ecrire_atomique(*chemin, shop_config_serialiser(hote));
  if (!ecrit.ok()) return erreur("Impossible d'écrire la configuration: " + ecrit.erreur());
  return {};
}

Resultat<std::string> magasin_enregistrer(Application& app, const std::string& saisie,
                                          const OptionsHttp& options) {
  auto hote = magasin_normaliser(saisie);
  if (!hote.ok()) return erreur(hote.erreur());
  std::string adresse = "https://" + *hote;
  auto sonde = magasin_sonder(adresse, options);
  if (!sonde.ok()) return erreur(sonde.erreur());
  if (auto ecrit = shop_config_ecrire(app, *hote); !ecrit.ok()) return erreur(ecrit.erreur());
  // The shop is already saved at this point: without a data folder or a hook the desk is not told,
  // and the save still succeeds.
  if (auto donnees = dossier_donnees_locales(app)) {
    auto crochets = app.etat<CrochetsMagasin>();
    if (crochets && crochets->bureau_concilier) crochets->bureau_concilier(app, *donnees, shop_config_lire(app));
  }
  return adresse;
}

void ecran_configuration_ouvrir(Application& app) {
  // With no active tab nothing happens, and the window title stays as it is too.
  auto label = onglet_actif_lire(app);
  if (!label) return;
  if (auto v = app.vue(*label)) (void)v->naviguer(adresse_locale(page_choix_boutique));
  if (auto p = app.fenetre(FENETRE_ONGLETS)) (void)p->titre_regler("KALDO - Changer de magasin");
}

Reponse commande_save_shop_config(Application& app, const std::string& subdomain) {
  OptionsHttp o;
  o.delai_total_ms = DELAI_SONDE_MS;
  o.suivre_redirections = true;
  auto r = magasin_enregistrer(app, subdomain, o);
  if (!r.ok()) return erreur(Json(r.erreur()));
  return Json(*r);
}

Reponse commande_get_shop_config(Application& app) {
  auto m = shop_config_lire(app);
  // Null rather than an error when there is no shop to give.
  if (!m) return Json(nullptr);
  return Json(*m);
}

Reponse commande_open_config_screen(Application& app) {
  ecran_configuration_ouvrir(app);
  return Json(nullptr);
}

}  // namespace kaldo
