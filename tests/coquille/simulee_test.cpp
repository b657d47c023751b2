// What the simulated shell promises the tests of other areas: changes made
// off the main thread wait for the main loop, closing the last window ends
// the loop, and failures can be injected per operation and label.
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "coquille/simulee/simulee.h"

namespace kaldo {
namespace {

std::shared_ptr<Application> lancee(CoquilleSimulee& sim, RappelExecution rappel = nullptr) {
  ConstructionApplication c;
  c.description.acces = [](const DemandeAcces&) { return true; };
  auto app = sim.construire(std::move(c));
  EXPECT_TRUE(app.ok());
  EXPECT_EQ(sim.executer(*app, std::move(rappel)), 0);
  return *app;
}

TEST(CoquilleSimulee, ChangementsHorsDuFilPrincipalAttendentLaBoucle) {
  CoquilleSimulee sim;
  auto app = lancee(sim);
  auto f = *app->fenetre_creer({"principale", "KALDO", {800, 600}, std::nullopt, true});
  OptionsVue o;
  o.label = "onglet1";
  o.adresse = AdresseVue::distante("https://a.kaldo.test/");
  auto v = *f->vue_ajouter(o);
  std::thread([&] {
    EXPECT_TRUE(v->cacher().ok());
    EXPECT_TRUE(v->naviguer("https://b.kaldo.test/").ok());
    EXPECT_TRUE(f->titre_regler("Autre").ok());
    EXPECT_FALSE(app->sur_fil_principal());
    // Queries answer at once, with the state before the posted changes.
    EXPECT_EQ(*v->adresse(), "https://a.kaldo.test/");
  }).join();
  EXPECT_TRUE(sim.vue("onglet1")->visible);
  EXPECT_EQ(sim.executer_postes(), 3u);
  EXPECT_FALSE(sim.vue("onglet1")->visible);
  EXPECT_EQ(sim.vue("onglet1")->adresse, "https://b.kaldo.test/");
  auto j = sim.journal();
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(j[j.size() - 3], "vue_cacher onglet1");
  EXPECT_EQ(j[j.size() - 2], "vue_naviguer onglet1 https://b.kaldo.test/");
  EXPECT_EQ(j[j.size() - 1], "fenetre_titre principale \"Autre\"");
}

TEST(CoquilleSimulee, FermetureEmpecheeOuDerniereFenetreFermee) {
  std::vector<EvenementExecution::Genre> evenements;
  CoquilleSimulee sim;
  auto app = lancee(sim, [&](Application&, EvenementExecution& e) { evenements.push_back(e.genre); });
  auto f = *app->fenetre_creer({"principale", "KALDO", {800, 600}, std::nullopt, true});
  bool empecher = true;
  ASSERT_TRUE(f->sur_evenement([&](Application&, EvenementFenetre& e) {
    if (e.genre == EvenementFenetre::Genre::FermetureDemandee) e.empecher = empecher;
  }).ok());
  EXPECT_TRUE(sim.demander_fermeture("principale"));
  EXPECT_TRUE(sim.boucle_en_marche());

  empecher = false;
  ASSERT_TRUE(f->fermer().ok());  // a request, delivered by the main loop
  EXPECT_TRUE(f->existe());
  sim.executer_postes();
  EXPECT_FALSE(f->existe());
  EXPECT_FALSE(sim.boucle_en_marche());
  EXPECT_EQ(sim.code_sortie(), 0);
  EXPECT_EQ(evenements, (std::vector<EvenementExecution::Genre>{EvenementExecution::Genre::Pret,
                                                                EvenementExecution::Genre::SortieDemandee,
                                                                EvenementExecution::Genre::Sortie}));
  EXPECT_FALSE(app->quitter(0).ok());
  EXPECT_FALSE(f->montrer().ok());
}

TEST(CoquilleSimulee, FenetreDeRetourAEcranSignaleeUneFois) {
  CoquilleSimulee sim;
  auto app = lancee(sim);
  auto f = *app->fenetre_creer({"principale", "KALDO", {800, 600}, std::nullopt, true});
  int retours = 0;
  ASSERT_TRUE(f->sur_evenement([&](Application&, EvenementFenetre& e) {
    retours += e.genre == EvenementFenetre::Genre::Montree;
  }).ok());
  auto retours_apres = [&] {
    sim.executer_postes();
    return std::exchange(retours, 0);
  };
  // Already on screen: showing, restoring or focusing it is no return.
  EXPECT_TRUE(f->montrer().ok() && f->restaurer().ok() && f->focaliser().ok());
  EXPECT_EQ(retours_apres(), 0);

  // Minimized, then restored by the program: the event follows the change.
  EXPECT_TRUE(f->minimiser().ok());
  EXPECT_TRUE(sim.fenetre("principale")->minimisee);
  EXPECT_TRUE(f->restaurer().ok());
  EXPECT_EQ(retours, 0) << "delivered later, as the real shell does";
  EXPECT_EQ(retours_apres(), 1);

  // Hidden, then shown; hidden and minimized, then only restored (still
  // hidden), then shown: one return each time it gets back on screen.
  EXPECT_TRUE(f->cacher().ok() && f->montrer().ok());
  EXPECT_EQ(retours_apres(), 1);
  EXPECT_TRUE(f->cacher().ok() && f->minimiser().ok() && f->restaurer().ok());
  EXPECT_EQ(retours_apres(), 0);
  EXPECT_TRUE(f->montrer().ok());
  EXPECT_EQ(retours_apres(), 1);

  // Brought back by the desktop (task bar, window manager): at once.
  EXPECT_TRUE(f->minimiser().ok());
  sim.ramener("principale");
  EXPECT_EQ(retours, 1);
  EXPECT_FALSE(sim.fenetre("principale")->minimisee);
  sim.ramener("principale");  // on screen already
  EXPECT_EQ(retours_apres(), 1);
}

TEST(CoquilleSimulee, EchecsInjectesEtDialogue) {
  CoquilleSimulee sim;
  auto app = lancee(sim);
  sim.echouer("vue_ajouter:barre", "plus de mémoire");
  auto f = *app->fenetre_creer({"principale", "KALDO", {800, 600}, std::nullopt, true});
  OptionsVue barre;
  barre.label = "barre";
  auto r = f->vue_ajouter(barre);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "plus de mémoire");
  OptionsVue autre;
  autre.label = "onglet1";
  EXPECT_TRUE(f->vue_ajouter(autre).ok());
  EXPECT_EQ(sim.position("echec vue_ajouter barre: plus de mémoire"), 1);

  // The dialog refuses the main thread (it would block the loop).
  EXPECT_FALSE(app->dialogue_avertissement("T", "X", "Oui", "Non", "principale").ok());
  sim.dialogue_reponses({true});
  std::vector<bool> reponses;
  std::thread([&] {
    reponses.push_back(*app->dialogue_avertissement("Quitter KALDO", "?", "Quitter", "Annuler", "principale"));
    reponses.push_back(*app->dialogue_avertissement("Quitter KALDO", "?", "Quitter", "Annuler", "absente"));
  }).join();
  EXPECT_EQ(reponses, (std::vector<bool>{true, false}));
  EXPECT_EQ(sim.lignes("dialogue").back(),
            "dialogue \"Quitter KALDO\" \"?\" \"Quitter\" \"Annuler\" parent=aucun -> non");
}

}  // namespace
}  // namespace kaldo
