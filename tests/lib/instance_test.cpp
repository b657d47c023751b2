// The running program's side of a later start, and what a start does with
// the answer it gets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/instance.h"
#include "contexte/constantes.h"
#include "lib/lancement.h"
#include "plateforme/dossiers.h"
#include "support/utilisateur_temporaire.h"

using namespace kaldo;

namespace {

TEST(InstanceDemarrage, CeQueFaitUnDemarrageSelonLaReponse) {
  struct Cas {
    DemandeInstance demande;
    ReponseInstance reponse;
    bool finir;
    int code;
    const char* ligne;  // a part of it
  } cas[] = {
      {DemandeInstance::montrer, ReponseInstance::faite, true, 0, "sa fenêtre est montrée"},
      {DemandeInstance::cacher, ReponseInstance::faite, true, 0, "en arrière-plan"},
      // Hung, or someone else's: no second station all the same.
      {DemandeInstance::montrer, ReponseInstance::muette, true, 1, "sans réponse"},
      {DemandeInstance::cacher, ReponseInstance::etrangere, true, 1, "autre utilisateur"},
      // Ending, or between two holders: tried again.
      {DemandeInstance::montrer, ReponseInstance::en_fin, false, 0, ""},
      {DemandeInstance::montrer, ReponseInstance::absente, false, 0, ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<int>(c.reponse));
    const auto s = demarrage_suite(c.demande, c.reponse);
    EXPECT_EQ(s.finir, c.finir);
    if (!c.finir) continue;
    EXPECT_EQ(s.code, c.code);
    EXPECT_NE(s.ligne.find(c.ligne), std::string::npos) << s.ligne;
    EXPECT_TRUE(s.ligne.starts_with("KALDO : ")) << s.ligne;
  }
}

// A start beside a running program of the same profile: it ends with code
// 0 once the running one has done its request; told that it is ending, it
// waits for its end and then starts, holding the place.
TEST(InstanceDemarrage, UnDemarrageRendLaMainOuAttendLaFinDuProgrammeEnCours) {
  UtilisateurTemporaire utilisateur("instance-occuper");
  const auto lieu = instance_lieu(*dossier_configuration_localiser(identifiant_application),
                                  *dossier_donnees_localiser(identifiant_application));
  struct Cas {
    const char* nom;
    std::vector<std::string> arguments;
    bool en_fin;
    DemandeInstance attendue;
    std::optional<int> code;  // none: this start goes on
  } cas[] = {
      {"montrée", {}, false, DemandeInstance::montrer, 0},
      {"avec l'ordinateur", {"--au-demarrage"}, false, DemandeInstance::cacher, 0},
      {"en train de finir", {}, true, DemandeInstance::montrer, std::nullopt},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    auto prise = Instance::prendre(lieu);
    ASSERT_TRUE(prise.ok() && *prise);
    std::unique_ptr<Instance> enCours = std::move(*prise);
    std::mutex m;
    std::condition_variable change;
    std::optional<DemandeInstance> recue;
    enCours->traiter([&](DemandeInstance d, RepondreInstance repondre) {
      repondre(!c.en_fin);
      std::lock_guard l(m);
      recue = d;
      change.notify_all();
    });
    auto suite = std::async(std::launch::async, [&] { return instance_occuper(c.arguments, nullptr); });
    {
      std::unique_lock l(m);
      ASSERT_TRUE(change.wait_for(l, std::chrono::seconds(30), [&] { return recue.has_value(); }));
      EXPECT_EQ(*recue, c.attendue);
    }
    // Its end, once it has said it is ending.
    enCours.reset();
    EXPECT_EQ(suite.get(), c.code);
    EXPECT_EQ(instance_processus() != nullptr, !c.code) << "place tenue par ce démarrage";
    // It holds the place when it goes on.
    auto apres = Instance::prendre(lieu);
    ASSERT_TRUE(apres.ok());
    EXPECT_EQ(*apres == nullptr, !c.code);
    instance_processus_regler(nullptr);
  }
}

// Started hidden (with the computer), the program gets a later start's
// request on the thread "instance": its main loop shows the window as the
// tray's "Ouvrir KALDO" does, or shows nothing, and only then is it
// answered; once an exit has begun it answers that it is ending.
TEST(InstanceDemarrage, LaDemandeSeFaitSurLaBoucleAvantSaReponse) {
  UtilisateurTemporaire utilisateur("instance");
  struct Cas {
    const char* nom;
    DemandeInstance demande;
    bool sortie;
    bool montree;
    bool faite;
  } cas[] = {
      {"montrer", DemandeInstance::montrer, false, true, true},
      {"cacher", DemandeInstance::cacher, false, false, true},
      {"montrer pendant la sortie", DemandeInstance::montrer, true, false, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    CoquilleSimulee s({"--au-demarrage"});
    ASSERT_EQ(lancer_sur(s), 0);
    auto app = s.application();
    if (c.sortie) (void)app->quitter(0);
    s.executer_postes();
    s.journal_vider();
    std::optional<bool> reponse;
    std::thread([&] {
      instance_demande_traiter(*app, c.demande, [&](bool faite) { reponse = faite; });
    }).join();
    if (!c.sortie) {
      EXPECT_FALSE(reponse) << "répondu avant que la boucle ne l'ait fait";
    }
    s.executer_postes();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(*reponse, c.faite);
    const bool montree = s.position("fenetre_montrer principale") >= 0;
    EXPECT_EQ(montree, c.montree) << ::testing::PrintToString(s.journal());
    if (c.montree) {
      EXPECT_LT(s.position("fenetre_restaurer principale"), s.position("fenetre_montrer principale"));
      EXPECT_LT(s.position("fenetre_montrer principale"), s.position("fenetre_focaliser principale"));
    }
  }
}

}  // namespace
