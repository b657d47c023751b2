// The WhatsApp logout: the request, the wait for the page, the wipe of the
// view's profile and the reset of the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "banc.h"
#include "plateforme/fichiers.h"
#include "whatsapp/deconnexion.h"
#include "whatsapp/moteur.h"

namespace kaldo::essai {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The page's answer, as the bridge hands it to the engine.
void page_repond(MoteurWa& moteur, const nlohmann::json& payload) {
  // The payload passes through the same reader as a real page event, so a malformed answer in a
  // test shows up here. A failed ASSERT leaves this helper alone, and the calling test goes on.
  auto e = evenement_web_lire(payload);
  ASSERT_TRUE(e.ok()) << e.erreur();
  wa_evenement_traiter(moteur, std::move(*e));
}

// WhatsApp on, the view loaded and shown, the settings file on.
struct BancConnecte : Banc {
  // Starts with the engine on, because the logout needs a view to empty and a setting to turn off.
  // The journal is cleared after the start, but the calls noted by the bench are not.
  BancConnecte() : Banc(true) {
    EXPECT_TRUE(wa_demarrer(app(), principale(), *moteur));
    EXPECT_TRUE(reglages_ecrire(reglages().parent_path(), true).ok());
    vue_wa_montrer(app());
    coquille.journal_vider();
    // The web engine finishes a clear at the next poll, and the logout must
    // not call the view emptied before that.
    a_chaque_sommeil = [this] {
      // A clear stays pending until the next sleep, which ends it with resultat_effacement.
      // vue_videe is read just before that, and any early true is kept for the test to check.
      if (!coquille.lignes("vue_effacer_donnees").empty() && !effacement_fini) {
        vue_videe_pendant_effacement |= moteur->vue_videe.load();
        coquille.effacements_terminer(resultat_effacement);
        effacement_fini = true;
      }
      // The answer is given once, at the first sleep where the total slept reaches
      // reponse_apres_ms. With 0 that is the first poll.
      if (reponse && dormi_ms >= reponse_apres_ms && !repondu) {
        repondu = true;
        page_repond(*moteur, *reponse);
      }
    };
  }
  std::optional<nlohmann::json> reponse;
  uint64_t reponse_apres_ms = 0;
  bool repondu = false;
  bool effacement_fini = false;
  bool vue_videe_pendant_effacement = false;
  // Success unless a test sets an error before the logout runs.
  Resultat<void> resultat_effacement;
};

const nlohmann::json FIN_OK = {{"type", "fin_deconnexion"}, {"ok", true}, {"detail", "ok"}};

TEST(WaDeconnecter, DemandeLaPageUneSeuleFoisEtLanceUnSeulFil) {
  BancConnecte b;
  wa_deconnecter(b.app());
  wa_deconnecter(b.app());
  // The body of wa-deconnexion is not run here, so the logout is still in progress when the second
  // call comes and is ignored. wa-moteur comes from the start of the engine.
  EXPECT_THAT(b.noms_fils(), ElementsAre("wa-moteur", "wa-deconnexion"));
  // The script has its own fallback: when the page lacks the logout function, it reports a
  // fin_deconnexion with ok false and amorcage_absent. That is the answer used by the first case
  // of the table below.
  EXPECT_THAT(b.coquille.vue("whatsapp")->evalues,
              ElementsAre("(function(){if(window.__kaldoWa&&window.__kaldoWa.deconnecter){window."
                          "__kaldoWa.deconnecter();}else if(window.__KALDO_INTERNE__&&window.__"
                          "KALDO_INTERNE__.invoke){window.__KALDO_INTERNE__.invoke('wa_evenement',{"
                          "payload:{type:'fin_deconnexion',ok:false,detail:'amorcage_absent'}});}})();"));
  EXPECT_THAT(b.lignes(), ElementsAre("WhatsApp : déconnexion de la session demandée"));
  EXPECT_TRUE(b.moteur->deconnexion_en_cours);
}

TEST(WaDeconnecter, PageQuiConfirmeApresUneSeconde) {
  BancConnecte b;
  {
    // Fills the fields that the logout must reset, so the empty snapshot at the end proves
    // something. Writing the state directly publishes no event, which leaves a single one in the
    // gateway.
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.info = nlohmann::json{{"wajs", "4.6.0"}};
    b.moteur->donnees.dernier_evenement = b.horloge->monotone_ms();
    b.moteur->donnees.etat = EtatWa::pret;
  }
  b.reponse = FIN_OK;
  b.reponse_apres_ms = 1'000;
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");

  // The answer is seen at the next 200 ms poll, then the clear is awaited.
  EXPECT_GE(b.dormi_ms, 1'000u);
  // Five polls of 200 ms reach the answer at 1000 ms, and the clear needs at least one more. The
  // upper bound leaves room for two.
  EXPECT_LE(b.dormi_ms, 1'400u);
  EXPECT_FALSE(b.vue_videe_pendant_effacement);
  EXPECT_TRUE(b.moteur->vue_videe);
  // The view goes to about:blank before its data is cleared, so WhatsApp Web is no longer loaded
  // when its profile is wiped.
  EXPECT_THAT(b.coquille.journal(),
              ElementsAre(HasSubstr("vue_evaluer whatsapp"), "vue_cacher whatsapp",
                          "vue_cacher whatsapp", "vue_naviguer whatsapp about:blank",
                          "vue_effacer_donnees whatsapp"));
  // The list opens with calls made while the bench started and showed the view. The logout then
  // gives the window back to onglet2, the tab the hook names as active, and undoes the sleep lock
  // and the menu entry.
  EXPECT_THAT(b.appels(), ElementsAre("veille oui", "onglets_publier", "onglets_publier",
                                      "onglet_activer onglet2", "veille non", "demarrage_auto",
                                      "menu sans", "vues_disposer", "onglets_publier"));
  EXPECT_EQ(b.lignes().back(), "WhatsApp : désactivé (session fermée)");
  EXPECT_THAT(*fichier_lire(b.reglages()), HasSubstr("\"actif\": false"));
  EXPECT_THAT(b.passerelle->lire(),
              ElementsAre("{\"type\":\"etat\",\"etat\":\"deconnecte\",\"raison\":\"desactive\"}"));
  EXPECT_FALSE(b.moteur->deconnexion_en_cours);
  EXPECT_FALSE(b.moteur->actif);

  // The snapshot must look like an engine that was never started: no info, no last event and a
  // view that is not visible.
  auto i = wa_instantane(*b.moteur);
  EXPECT_FALSE(i.actif);
  EXPECT_EQ(i.etat, EtatWa::deconnecte);
  EXPECT_EQ(i.raison, "desactive");
  EXPECT_FALSE(i.visible);
  EXPECT_FALSE(i.info);
  EXPECT_FALSE(i.dernier_evenement_s);

  // The next start reloads WhatsApp Web in the emptied view.
  b.coquille.journal_vider();
  ASSERT_TRUE(wa_demarrer(b.app(), b.principale(), *b.moteur));
  // The view survived the logout, so the start is a single navigation and no new view is created.
  EXPECT_THAT(b.coquille.journal(), ElementsAre(HasSubstr("vue_naviguer whatsapp https://")));
}

TEST(WaDeconnecter, ReponsesDeLaPageEtLigneFinale) {
  struct Cas {
    const char* nom;
    std::optional<nlohmann::json> reponse;
    bool evaluation_echoue;
    std::vector<std::string> lignes;  // after the request line
    uint64_t attendu_ms;
  };
  // An answer ready at 0 ms is seen after one poll, hence 200. Without an answer the wait runs to
  // its limit of 10 s, even when the script could not be passed to the view. Only a confirmation
  // or the QR code lets the last line say that the session is closed.
  const Cas cas[] = {
      {"page sans amorçage",
       nlohmann::json{{"type", "fin_deconnexion"}, {"ok", false}, {"detail", "amorcage_absent"}},
       false,
       {"WhatsApp : déconnexion de la session en échec (amorcage_absent)",
        "WhatsApp : désactivé (session non confirmée)"},
       200},
      {"aucune réponse",
       std::nullopt,
       false,
       {"WhatsApp : la page n'a pas confirmé la déconnexion, profil effacé quand même",
        "WhatsApp : désactivé (session non confirmée)"},
       10'000},
      {"script non transmis",
       std::nullopt,
       true,
       {"WhatsApp : demande de déconnexion non transmise (vue occupée)",
        "WhatsApp : la page n'a pas confirmé la déconnexion, profil effacé quand même",
        "WhatsApp : désactivé (session non confirmée)"},
       10'000},
      {"code qr pendant la déconnexion",
       nlohmann::json{{"type", "etat"}, {"etat", "qr"}},
       false,
       {"WhatsApp : désactivé (session fermée)"},
       200},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancConnecte b;
    b.reponse = c.reponse;
    b.reponse_apres_ms = 0;
    if (c.evaluation_echoue) b.coquille.echouer("vue_evaluer", "vue occupée");
    wa_deconnecter(b.app());
    b.fils_executer("wa-deconnexion");
    std::vector<std::string> lignes;
    // Leaves out the request line and the lines whose text starts with a JSON brace, so the table
    // lists just the messages about the outcome.
    for (auto& l : b.lignes())
      if (l != "WhatsApp : déconnexion de la session demandée" && !l.starts_with("WhatsApp : {"))
        lignes.push_back(l);
    EXPECT_EQ(lignes, c.lignes);
    // The wait (then the clear, one more poll).
    EXPECT_GE(b.dormi_ms, c.attendu_ms);
    // The extra 400 ms cover the poll in which the clear ends.
    EXPECT_LE(b.dormi_ms, c.attendu_ms + 400);
    // Whatever the page said, the profile is wiped.
    EXPECT_THAT(b.coquille.journal(), Contains("vue_effacer_donnees whatsapp"));
    EXPECT_TRUE(b.moteur->vue_videe);
    EXPECT_FALSE(b.moteur->deconnexion_en_cours);
  }
}

TEST(WaDeconnecter, VueDejaVideeNiScriptNiAttenteNiOperation) {
  BancConnecte b;
  // Stands for a view emptied by an earlier logout. There is no session left to close, so even the
  // request line is absent, but the engine is still turned off and its state published.
  b.moteur->vue_videe = true;
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");
  EXPECT_THAT(b.coquille.journal(), IsEmpty());
  EXPECT_EQ(b.dormi_ms, 0u);
  EXPECT_THAT(b.lignes(), ElementsAre("WhatsApp : désactivé (session fermée)"));
  EXPECT_THAT(b.passerelle->lire(),
              ElementsAre("{\"type\":\"etat\",\"etat\":\"deconnecte\",\"raison\":\"desactive\"}"));
  EXPECT_FALSE(b.moteur->actif);
}

TEST(WaDeconnecter, EnvoiEnCoursPuisFileEchouentDansLOrdre) {
  BancConnecte b;
  {
    // The guard must end with this block: the logout body runs on this same thread and works on
    // the same data.
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.en_cours = EnvoiEnCours{"e1", b.horloge->monotone_ms(), 1'700'000'000};
    b.moteur->donnees.historique = {1'700'000'000};
    b.moteur->donnees.file.push_back(Envoi{"e2", "33600000000", "a", std::nullopt});
    b.moteur->donnees.file.push_back(Envoi{"e3", "33600000001", "b", std::nullopt});
    // Set so that the test can see the logout lift a restriction and bring the failure count back
    // to 0.
    b.moteur->donnees.restriction = "tos_block";
    b.moteur->donnees.echecs_consecutifs = 2;
    b.moteur->donnees.ids_recents = {"e1", "e2", "e3"};
  }
  b.reponse = FIN_OK;
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");
  // The state event comes first. The send in flight then fails as incertain, since it may have
  // reached WhatsApp, and the queued ones fail as pas_pret in their order.
  EXPECT_THAT(b.passerelle->lire(),
              ElementsAre("{\"type\":\"etat\",\"etat\":\"deconnecte\",\"raison\":\"desactive\"}",
                          "{\"type\":\"echec\",\"id\":\"e1\",\"code\":\"incertain\",\"detail\":"
                          "\"WhatsApp déconnecté pendant l'envoi\"}",
                          HasSubstr("\"id\":\"e2\",\"code\":\"pas_pret\""),
                          HasSubstr("\"id\":\"e3\",\"code\":\"pas_pret\"")));
  std::lock_guard v(b.moteur->donnees_verrou);
  EXPECT_FALSE(b.moteur->donnees.en_cours);
  EXPECT_TRUE(b.moteur->donnees.file.empty());
  EXPECT_FALSE(b.moteur->donnees.restriction);
  EXPECT_EQ(b.moteur->donnees.echecs_consecutifs, 0u);
  // The message may have left: its history entry stays, and so does its id
  // among the duplicates; the queued ones never left and may come again.
  EXPECT_EQ(b.moteur->donnees.historique.size(), 1u);
  EXPECT_EQ(b.moteur->donnees.ids_recents, std::deque<std::string>{"e1"});
}

TEST(WaDeconnecter, EffacementRateEstDitEtLaVueResteVidee) {
  BancConnecte b;
  b.reponse = FIN_OK;
  // Handed to the engine when the pending clear ends, in place of the default success.
  b.resultat_effacement = erreur("disque plein");
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");
  EXPECT_THAT(b.lignes(), Contains("WhatsApp : profil de la vue non effacé (disque plein)"));
  // vue_videe is set even though the wipe failed, so it must not be read as proof that the profile
  // is gone.
  EXPECT_TRUE(b.moteur->vue_videe);
}

TEST(WaDeconnecter, FilNonLanceRemetLeDrapeauEtLaisseWhatsAppAllume) {
  BancConnecte b;
  // Set after the bench is built, because the start of the engine needs its own thread. The failed
  // logout must clear its flag, or a later request would be ignored as a repeat.
  b.fil_echoue = true;
  wa_deconnecter(b.app());
  EXPECT_EQ(b.lignes().back(), "WhatsApp : fil de déconnexion non lancé (plus de fils)");
  EXPECT_FALSE(b.moteur->deconnexion_en_cours);
  EXPECT_TRUE(b.moteur->actif);
  EXPECT_THAT(*fichier_lire(b.reglages()), HasSubstr("\"actif\": true"));
}

// Without a view in this process (WhatsApp off at start, then a detach), the
// session an earlier run left in the profile folder is wiped on disk, and the
// session is called closed only when that worked.
TEST(WaDeconnecter, LaFinCreeLeDossierDeConfigurationQuandIlManque) {
  BancConnecte b;
  const auto config = b.reglages().parent_path();
  // Removes the config folder as well as the application's folder in it, so saving the setting has
  // to create two levels.
  std::filesystem::remove_all(config.parent_path());
  b.reponse = FIN_OK;
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");
  EXPECT_EQ(b.lignes().back(), "WhatsApp : désactivé (session fermée)");
  EXPECT_THAT(b.lignes(), Not(Contains(HasSubstr("réglages non écrits"))));
  // The new folder must be open to its owner alone, mode 0700. A default creation under a common
  // umask of 022 would give 0755 and fail here.
  EXPECT_EQ(std::filesystem::status(config).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_THAT(*fichier_lire(b.reglages()), HasSubstr("\"actif\": false"));
}

TEST(WaDeconnecter, SansVueLeProfilEstEffaceSurLeDisque) {
  Banc b;
  // A nested folder is included, so deleting just the files at the top level would not pass.
  std::filesystem::create_directories(b.profil() / "storage" / "indexeddb");
  ASSERT_TRUE(fichier_ecrire_atomique(b.profil() / "cookies.sqlite", "session").ok());
  ASSERT_TRUE(fichier_ecrire_atomique(b.profil() / "storage" / "indexeddb" / "wa.db", "cles").ok());
  wa_deconnecter(b.app());
  b.fils_executer("wa-deconnexion");
  // The contents go but the folder itself stays. vue_videe remains false, as there was no view to
  // empty, and the shell receives no operation.
  EXPECT_TRUE(std::filesystem::is_directory(b.profil()));
  EXPECT_TRUE(std::filesystem::is_empty(b.profil()));
  EXPECT_EQ(b.lignes().back(), "WhatsApp : désactivé (session fermée)");
  EXPECT_FALSE(b.moteur->vue_videe);
  EXPECT_THAT(b.coquille.journal(), IsEmpty());

  // No profile folder at all: nothing to wipe, nothing left.
  Banc c;
  wa_deconnecter(c.app());
  c.fils_executer("wa-deconnexion");
  EXPECT_EQ(c.lignes().back(), "WhatsApp : désactivé (session fermée)");

  // A profile that cannot be wiped is not called closed.
  Banc d;
  std::filesystem::create_directories(d.profil().parent_path());
  // A plain file stands where the profile folder should be, so wiping it as a folder fails with an
  // error.
  ASSERT_TRUE(fichier_ecrire_atomique(d.profil(), "pas un dossier").ok());
  wa_deconnecter(d.app());
  d.fils_executer("wa-deconnexion");
  // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
  // value.
  ASSERT_GE(d.lignes().size(), 2u);
  EXPECT_THAT(d.lignes()[d.lignes().size() - 2], HasSubstr("WhatsApp : profil de la vue non effacé ("));
  EXPECT_EQ(d.lignes().back(), "WhatsApp : désactivé (session non confirmée)");
  EXPECT_THAT(d.lignes(), Not(Contains("WhatsApp : désactivé (session fermée)")));
}

}  // namespace
}  // namespace kaldo::essai
