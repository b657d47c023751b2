// The link's start and stop, and the detach.
#include "bureau/lien.h"

#include <algorithm>

#include "bureau/boucle.h"
#include "bureau/chargement.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/rapports.h"
#include "plateforme/diagnostic.h"
#include "plateforme/dossiers.h"
#include "plateforme/fichiers.h"
#include "whatsapp/deconnexion.h"
#include "whatsapp/moteur.h"
#include "whatsapp/vue.h"

namespace kaldo {

namespace {

inline constexpr uint64_t ATTENTE_DETACHEMENT_MS = 45'000;
inline constexpr std::chrono::milliseconds SONDAGE_DETACHEMENT{500};

// Every collection's lock once, after `arret` was raised: what a writer that
// saw the link running hands over is handed over by the time this returns,
// and nothing is handed over afterwards.
void ecritures_arreter(LienBureau& lien) {
  { std::lock_guard v(lien.registre_verrou); }
  { std::lock_guard v(lien.index.verrou); }
  { std::lock_guard v(lien.a_emettre_verrou); }
  { std::lock_guard v(lien.sorties_verrou); }
  { std::lock_guard v(lien.entrants_verrou); }
  { std::lock_guard v(lien.boite_verrou); }
}

void passerelle_locale_installer(Application& app) {
  if (auto moteur = app.etat<MoteurWa>())
    moteur->passerelle_remplacer(std::make_shared<PasserelleLocale>(moteur->horloge));
}

void alerte_detache(Application& app) {
  if (auto moteur = app.etat<MoteurWa>())
    evenement_moteur_publier(*moteur, evt::Alerte{"appareil_detache", std::nullopt});
}

std::optional<std::filesystem::path> dossier_de(Application& app) {
  auto c = crochets_bureau(app);
  if (c->dossier_donnees) return c->dossier_donnees(app);
  auto d = dossier_donnees_localiser(app.description().identifiant);
  if (!d.ok() || !dossier_creer(*d).ok()) return std::nullopt;
  return *d;
}

// The stop without waiting for the link's files: the slot emptied, the
// link's `arret` raised, the engine given a fresh PasserelleLocale, then
// nothing more handed over by the link. The stopped link, if any.
std::shared_ptr<LienBureau> lien_arreter(Application& app) {
  auto courant = app.etat<BureauCourant>();
  if (!courant) return nullptr;
  auto moteur = app.etat<MoteurWa>();
  std::shared_ptr<LienBureau> ancien;
  std::shared_ptr<Passerelle> remplacee;
  {
    std::lock_guard slot(courant->lien_verrou);
    ancien = std::move(courant->lien);
    courant->lien.reset();
    if (ancien) ancien->arret = true;
    // What the engine holds once the slot is empty: only that is replaced.
    if (moteur) remplacee = moteur->passerelle_lire();
  }
  if (auto pause = crochets_bureau(app)->arret_pause) pause();
  // The engine's sends that the link admitted fail as never sent, before the
  // page has them. A start that came in since the slot was released has
  // installed its own link (and failed them already): that link stays.
  if (moteur) moteur->passerelle_remplacer_si(remplacee, std::make_shared<PasserelleLocale>(moteur->horloge));
  if (ancien) ecritures_arreter(*ancien);
  return ancien;
}

// The link stopped, then the identity and the six files of `dossier` deleted
// for good, with one bounded wait in all: the link's saves still waiting are
// dropped with its files, not awaited.
void arreter_effacer(Application& app, const std::optional<std::filesystem::path>& dossier) {
  lien_arreter(app);
  if (dossier) bureau_fichiers_effacer(*dossier);
}

// What follows a detach's deletion.
void detachement_annoncer(Application& app) {
  alerte_detache(app);
  wa_deconnecter(app);
}

std::shared_ptr<LienBureau> lien_construire(const std::filesystem::path& dossier,
                                            std::shared_ptr<MoteurWa> moteur,
                                            std::vector<Sortie>& rapports) {
  auto lien = std::make_shared<LienBureau>(dossier, moteur, moteur->horloge);
  // a. The registry.
  lien->registre = ordres_charger(dossier, rapports);
  int64_t maintenant = static_cast<int64_t>(moteur->horloge->secondes_unix());
  // b to f.
  lien->sorties = sorties_charger(dossier, maintenant);
  lien->entrants = curseur_charger(dossier, maintenant);
  lien->index.entrees = index_charger(dossier, maintenant);
  auto& b = lien->boite;
  b.curseur = curseur_sync_charger(dossier);
  b.lots = lots_charger(dossier);
  for (const auto& lot : b.lots) {
    b.curseur.seq = std::max(b.curseur.seq, lot.seq);
    for (const auto& item : lot.items) item_cle_noter(b, item);
  }
  return lien;
}

}  // namespace

std::shared_ptr<const CrochetsBureau> crochets_bureau(const Application& app) {
  if (auto c = app.etat<CrochetsBureau>()) return c;
  static const auto defaut = std::make_shared<const CrochetsBureau>();
  return defaut;
}

std::vector<Sortie> ordres_reparer(Registre& registre) {
  std::vector<Sortie> refus;
  for (auto i = registre.begin(); i != registre.end();) {
    Ordre& o = i->second;
    if (o.etat == EtatOrdre::en_file) {
      refus.push_back(refus_construire(i->first, o.message_id, "pas_pret",
                                       "interrompu : l'application s'est arrêtée avant l'envoi"));
      i = registre.erase(i);
      continue;
    }
    if (o.etat == EtatOrdre::en_cours) {
      o.etat = EtatOrdre::echoue;
      o.code_erreur = "UNCERTAIN";
      o.erreur = std::string(ERREUR_INTERROMPU);
      o.ack_serveur = false;
    }
    ++i;
  }
  return refus;
}

void bureau_demarrer(Application& app, std::shared_ptr<MoteurWa> moteur) {
  // 1, 2.
  auto courant = app.etat<BureauCourant>();
  if (!courant || !moteur) return;
  auto dossier = dossier_de(app);
  if (!dossier) return;
  // 3.
  auto c = crochets_bureau(app);
  auto magasin = c->magasin_configure ? c->magasin_configure(app) : std::nullopt;
  if (bureau_concilier(*dossier, magasin, [&] { arreter_effacer(app, dossier); }) == Conciliation::change) {
    diagnostic("Bureau : le magasin configuré n'est plus celui de l'appairage, poste détaché");
    auto appli = app.shared_from_this();
    auto r = crochets_vue_wa(app)->fil_lancer("wa-detachement", [appli] { bureau_detachement_finir(*appli); });
    if (!r.ok()) {
      diagnostic("Bureau : fil de détachement non lancé (" + r.erreur() + ")");
      wa_deconnecter(app);
    }
    return;
  }
  // 4.
  auto identite = identite_lire(*dossier);
  if (!identite) return;
  if (c->base_passerelle) identite->u = *c->base_passerelle;
  // 5, 6.
  std::lock_guard slot(courant->lien_verrou);
  if (courant->lien) return;
  // 7, 8.
  std::vector<Sortie> interrompus;
  auto lien = lien_construire(*dossier, moteur, interrompus);
  // The orders that never left get their refusal, so the gateway may send
  // them again.
  sorties_ajouter(*lien, std::move(interrompus));
  // 9.
  {
    std::lock_guard a(lien->acces_verrou);
    std::string base = identite->u;
    while (!base.empty() && base.back() == '/') base.pop_back();
    lien->acces = AccesPasserelle{std::move(base), identite->token};
  }
  // 10, 11.
  moteur->passerelle_remplacer(lien);
  courant->lien = lien;
  // 12, 13.
  std::string version = app.description().version;
  auto appli = app.shared_from_this();
  auto r = crochets_vue_wa(app)->fil_lancer(
      "wa-vartelo", [lien, id = *identite, version, appli]() mutable {
        bureau_boucler(std::move(lien), std::move(id), std::move(version), std::move(appli));
      });
  if (!r.ok()) {
    diagnostic("Bureau : fil de connexion non lancé (" + r.erreur() + ")");
    courant->lien.reset();
  }
  // 14.
}

void bureau_arreter(Application& app) {
  // Then what the link handed over lands.
  auto ancien = lien_arreter(app);
  if (ancien && ancien->dossier) fichiers_files_bureau_attendre(*ancien->dossier);
}

bool bureau_arreter_attendre(Application& app, std::chrono::milliseconds limite) {
  std::shared_ptr<LienBureau> lien;
  if (auto courant = app.etat<BureauCourant>()) {
    std::lock_guard slot(courant->lien_verrou);
    lien = courant->lien;
  }
  bureau_arreter(app);
  if (!lien) return true;
  std::unique_lock l(lien->fil_verrou);
  return lien->fil_fin.wait_for(l, limite, [&] { return lien->fil_termine; });
}

void bureau_arreter_effacer(Application& app) { arreter_effacer(app, dossier_de(app)); }

void bureau_detacher(Application& app) {
  bureau_arreter_effacer(app);
  detachement_annoncer(app);
}

Resultat<void> bureau_identite_remplacer(Application& app, const std::filesystem::path& dossier,
                                         const Identite& identite) {
  lien_arreter(app);
  if (auto ecrit = identite_ecrire(dossier, identite); !ecrit) return ecrit;
  bureau_files_effacer(dossier);
  return {};
}

bool bureau_detacher_si_courant(Application& app, const std::shared_ptr<LienBureau>& lien) {
  auto courant = app.etat<BureauCourant>();
  if (!courant) return false;
  {
    // The slot stays held while the files go, so that a pairing, which stops
    // the link before it writes its identity, writes after the deletion.
    std::lock_guard slot(courant->lien_verrou);
    if (!lien || courant->lien != lien || lien->arret.load()) return false;
    courant->lien.reset();
    lien->arret = true;
    passerelle_locale_installer(app);
    ecritures_arreter(*lien);
    if (auto dossier = dossier_de(app)) bureau_fichiers_effacer(*dossier);
  }
  detachement_annoncer(app);
  return true;
}

void bureau_detachement_finir(Application& app) {
  auto moteur = app.etat<MoteurWa>();
  if (!moteur) return;
  auto c = crochets_vue_wa(app);
  uint64_t limite = moteur->horloge->monotone_ms() + ATTENTE_DETACHEMENT_MS;
  for (;;) {
    if (etat_moteur_lire(*moteur).first != EtatWa::deconnecte) break;
    if (moteur->horloge->monotone_ms() >= limite) break;
    c->dormir(SONDAGE_DETACHEMENT);
  }
  auto dossier = dossier_de(app);
  if (dossier && identite_lire(*dossier)) return;
  alerte_detache(app);
  wa_deconnecter(app);
}

void bureau_magasin_enregistre(Application& app, const std::filesystem::path& donnees,
                               const std::optional<std::string>& magasin) {
  // The link stops before the files go, in one step with their deletion: a
  // link still running would write them again.
  if (bureau_concilier(donnees, magasin, [&] { arreter_effacer(app, donnees); }) != Conciliation::change) return;
  diagnostic("Bureau : magasin changé, poste détaché");
  detachement_annoncer(app);
}

}  // namespace kaldo
