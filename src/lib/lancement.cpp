// Start-up (`lancer_sur`) and the setup hook (`preparer`).
#include "lib/lancement.h"

#include <cmath>
#include <cstdio>

#include "contexte/contexte.h"
#include "lib/commandes.h"
#include "lib/disposition.h"
#include "lib/elements_menu.h"
#include "lib/instance.h"
#include "lib/menus.h"
#include "lib/maj_prete.h"
#include "plateforme/diagnostic.h"
#include "plateforme/mise_a_jour.h"
#include "whatsapp/moteur.h"

namespace kaldo {

namespace {

// What the shell takes from the application context. The context stays alive
// as long as the functions that read it.
DescriptionApplication description_de(std::shared_ptr<const ContexteApplication> contexte) {
  DescriptionApplication d;
  d.nom = contexte->configuration.nom_produit;
  d.version = contexte->configuration.version;
  d.identifiant = contexte->configuration.identifiant;
  d.page_locale = [contexte](std::string_view chemin) -> std::optional<PageLocale> {
    auto page = contexte->pages.servir(chemin);
    if (!page) return std::nullopt;
    // Every path is answered with one of the four HTML pages.
    return PageLocale{std::move(*page), "text/html; charset=utf-8"};
  };
  d.acces = [contexte](const DemandeAcces& a) {
    return contexte->acces.table.autorise(a.commande, a.vue, a.fenetre, a.adresse_document);
  };
  for (auto s : contexte->scripts_globaux) d.scripts_globaux.push_back(s);
  if (contexte->icone_fenetre) {
    const Icone& i = *contexte->icone_fenetre;
    d.icone = Image{static_cast<uint32_t>(i.largeur), static_cast<uint32_t>(i.hauteur),
                    std::string_view(reinterpret_cast<const char*>(i.rgba.data()), i.rgba.size())};
  }
  return d;
}

// Step 15: the tray icon and its menu; any failure leaves the program without
// a tray icon.
Resultat<void> tray_construire(Application& app, ElementsMenu& elements) {
  auto ouvrir = app.element_creer(DescriptionElement::normal("tray_ouvrir", "Ouvrir KALDO"));
  if (!ouvrir.ok()) return erreur(ouvrir.erreur());
  auto etat = app.element_creer(
      DescriptionElement::normal("tray_etat_whatsapp", texte_etat_whatsapp(wa_resume_app(app)), false));
  if (!etat.ok()) return erreur(etat.erreur());
  auto demarrage = case_demarrage_creer(app, preferences_lire(app));
  if (!demarrage.ok()) return erreur(demarrage.erreur());
  auto aide = app.element_creer(
      DescriptionElement::normal("aide_demarrage", "Démarrage automatique de l'ordinateur…"));
  if (!aide.ok()) return erreur(aide.erreur());
  auto quitter = app.element_creer(DescriptionElement::normal("quitter", "Quitter KALDO"));
  if (!quitter.ok()) return erreur(quitter.erreur());
  std::shared_ptr<ElementMenu> separateurs[3];
  for (auto& s : separateurs) {
    auto r = app.element_creer(DescriptionElement::separateur());
    if (!r.ok()) return erreur(r.erreur());
    s = *r;
  }
  auto m = app.menu_creer(
      {*ouvrir, separateurs[0], *etat, separateurs[1], *demarrage, *aide, separateurs[2], *quitter});
  if (!m.ok()) return erreur(m.erreur());
  OptionsTray options;
  options.id = "kaldo";
  options.infobulle = "KALDO";
  options.menu = *m;
  options.image = app.description().icone;
  auto icone = app.tray_creer(std::move(options));
  if (!icone.ok()) return erreur(icone.erreur());
  {
    std::lock_guard<std::mutex> g(elements.etat_whatsapp_tray.verrou);
    elements.etat_whatsapp_tray.element = *etat;
  }
  {
    std::lock_guard<std::mutex> g(elements.demarrage_tray.verrou);
    elements.demarrage_tray.element = *demarrage;
  }
  {
    std::lock_guard<std::mutex> g(elements.icone.verrou);
    elements.icone.icone = *icone;
  }
  return {};
}

}  // namespace

bool demarrage_cache(const std::vector<std::string>& arguments) {
  for (auto& a : arguments) {
    if (a == ARGUMENT_AU_DEMARRAGE) return true;
  }
  return false;
}

std::string texte_etat_whatsapp(const ResumeWa& resume) {
  if (!resume.actif) return "WhatsApp : inactif";
  return resume.pret ? "WhatsApp : prêt" : "WhatsApp : pas prêt";
}

int lancer_sur(Coquille& coquille) {
  // 1. The context, built on its own thread (ends the process on failure).
  std::shared_ptr<const ContexteApplication> contexte = contexte_preparer();

  // 2-5. The application, its shared states and handlers. The dialog is an
  // operation of the shell itself; the start-with-the-computer and update
  // services are the areas of those features.
  ConstructionApplication construction;
  construction.description = description_de(contexte);
  service_maj_enregistrer(construction, *contexte);
  etats_onglets_enregistrer(construction);
  etats_maj_enregistrer(construction);
  construction.commandes = traiter_commande;
  construction.preparation = preparer;

  // 6. Build.
  auto app = coquille.construire(std::move(construction));
  if (!app.ok()) {
    diagnostic("Erreur lors du lancement de l'application KALDO Desktop : " + app.erreur());
    return 1;
  }

  // 7. Run.
  return coquille.executer(*app, sur_evenement_execution);
}

Resultat<void> preparer(Application& app) {
  // 1.
  auto elements = std::make_shared<ElementsMenu>();
  app.gerer(elements);
  // Every tab-bar snapshot also refreshes the tray.
  app.gerer(std::make_shared<CrochetsBarre>(CrochetsBarre{tray_rafraichir}));

  // 2.
  bool visible = !demarrage_cache(app.arguments());

  // 3.
  OptionsFenetre options;
  options.label = FENETRE_PRINCIPALE;
  options.titre = "KALDO";
  options.taille = {1280, 800};
  options.taille_min = TailleLogique{800, 600};
  options.visible = visible;
  auto fenetre = app.fenetre_creer(std::move(options));
  if (!fenetre.ok()) return erreur("fenêtre principale non créée (" + fenetre.erreur() + ")");
  Fenetre& principale = **fenetre;

  // 4.
  double echelle = 1.0;
  if (auto e = principale.facteur_echelle(); e.ok() && std::isfinite(*e) && *e > 0) echelle = *e;

  // 5.
  auto taille = principale.taille_interieure();
  if (!taille.ok()) return erreur("taille de la fenêtre principale illisible (" + taille.erreur() + ")");

  // 6.
  OptionsVue barre;
  barre.label = VUE_BARRE;
  barre.adresse = AdresseVue::page("onglets.html");
  barre.rendu_logiciel = true;  // a flat strip: no compositing context needed
  barre.position = {0, 0};
  barre.taille = {taille->largeur / echelle, 40};
  auto vue_barre = principale.vue_ajouter(std::move(barre));
  if (!vue_barre.ok()) return erreur("barre d'onglets non créée (" + vue_barre.erreur() + ")");

  // 7.
  onglet_creer(app, AdresseVue::page("index.html"), false);

  // 8-11.
  whatsapp_preparer(app);
  // The engine's ready indicator and view changes refresh the tab bar.
  if (auto moteur = app.etat<MoteurWa>()) {
    moteur->crochets.onglets_publier = onglets_publier;
    moteur->crochets.synchronisation_lancer = [](Application& a) {
      if (auto m = a.etat<MoteurWa>()) synchronisation_lancer(a, *m);
    };
  }
  bureau_courant_enregistrer(app);

  // 12.
  bool whatsapp_demarre = false;
  if (wa_actif(app)) {
    if (auto moteur = app.etat<MoteurWa>()) whatsapp_demarre = wa_demarrer(app, principale, *moteur);
    if (whatsapp_demarre) vues_disposer(app);
  }

  // 13. What the restarts of earlier runs left first.
  maj_demarrage(app);
  auto fil = maj_fil_lancer(app);
  if (!fil.ok()) diagnostic("Mise à jour : fil de contrôle non lancé (" + fil.erreur() + ")");

  // 14.
  demarrage_auto_appliquer(app);

  // 15.
  if (auto r = tray_construire(app, *elements); !r.ok()) {
    diagnostic("Icône de la barre des menus non créée (" + r.erreur() + ")");
  }

  // 16.
  (void)principale.sur_evenement(sur_evenement_fenetre);

  // 17, 18.
  auto menu = menu_construire(app, whatsapp_demarre);
  if (!menu.ok()) return erreur("menu de l'application non construit (" + menu.erreur() + ")");
  if (auto r = app.menu_application_regler(*menu); !r.ok()) {
    return erreur("menu de l'application non installé (" + r.erreur() + ")");
  }

  // 19.
  app.sur_evenement_menu(sur_evenement_menu);

  // 20. Later starts hand over to this program from now on. Started by a
  // restart: this program takes the old one's place, and the old one may end
  // now.
  instance_brancher(app);
  app.poster([appli = app.shared_from_this()] { maj_relance_signaler(*appli); });
  return {};
}

int programme_verifier() {
  auto contexte = contexte_preparer();
  const std::string ligne = contexte->configuration.version + "\n";
  const bool ecrite = std::fwrite(ligne.data(), 1, ligne.size(), stdout) == ligne.size();
  return ecrite && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kaldo
