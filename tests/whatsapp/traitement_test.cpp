// Applying page events: state changes and the events they publish, in order,
// the send outcomes with their counters and timers, and the work done after
// the engine mutex is released.
#include <gtest/gtest.h>

#include <fstream>

#include "banc_moteur.h"
#include "coquille/simulee/simulee.h"
#include "whatsapp/commandes_wa.h"

namespace kaldo::essai {
namespace {

using V = std::vector<std::string>;

// Puts the engine in the state it has once a send was handed to the page. The same t, a unix time
// in seconds, goes into the history and into en_cours, so that a later failure can be tied to the
// one history entry this send added.
void remettre(BancMoteur& b, const std::string& id, int64_t t) {
  b.donnees([&](DonneesMoteur& d) {
    d.historique.push_back(t);
    d.en_cours = EnvoiEnCours{id, b.horloge->monotone_ms(), t};
    return 0;
  });
}

TEST(EvenementsPage, EtatPretPuisIdentiqueEtRaisonChangee) {
  BancMoteur b;
  // True reports the change to pret, which is what starts the catch-up in the last test. The same
  // state with the same reason then gives false and publishes nothing.
  EXPECT_TRUE(b.evenement(web::Etat{EtatWa::pret, std::nullopt}));
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"etat","etat":"pret","raison":null})"});
  EXPECT_FALSE(b.evenement(web::Etat{EtatWa::pret, std::nullopt}));
  EXPECT_TRUE(b.espion->prendre().empty());

  // Something must be queued before the state leaves pret: the move to connecte then fails it with
  // pas_pret, after the state event.
  ASSERT_TRUE(b.admettre("a").ok());
  EXPECT_FALSE(b.evenement(web::Etat{EtatWa::connecte, "y"}));
  EXPECT_EQ(textes(b.espion->prendre()),
            (V{R"({"type":"etat","etat":"connecte","raison":"y"})",
               R"({"type":"echec","id":"a","code":"pas_pret","detail":null})"}));
  // The state stays connecte and just the reason goes from y to x, which is enough for a new etat
  // event. No echec follows, because the queue was emptied by the previous event.
  EXPECT_FALSE(b.evenement(web::Etat{EtatWa::connecte, "x"}));
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"etat","etat":"connecte","raison":"x"})"});
}

TEST(EvenementsPage, RestreintAlerteEtEchecsDansLOrdreSansSecondeAlerte) {
  BancMoteur b;
  b.pret();
  ASSERT_TRUE(b.admettre("a").ok());
  ASSERT_TRUE(b.admettre("b").ok());
  b.evenement(web::Etat{EtatWa::restreint, "tos_block"});
  // The state comes first, then the alert, then one failure for each queued send in the order of
  // admission.
  EXPECT_EQ(textes(b.espion->prendre()),
            (V{R"({"type":"etat","etat":"restreint","raison":"tos_block"})",
               R"({"type":"alerte","code":"tos_block","detail":null})",
               R"({"type":"echec","id":"a","code":"restreint","detail":null})",
               R"({"type":"echec","id":"b","code":"restreint","detail":null})"}));
  // The restriction stays "tos_block": the reason shown does not change.
  b.evenement(web::Etat{EtatWa::restreint, "autre"});
  EXPECT_TRUE(b.espion->prendre().empty());
  // The two fields part here: detail follows the latest reason from the page, while restriction
  // keeps the first one, and the published reason comes from restriction. That is why the second
  // event was silent.
  b.donnees([](DonneesMoteur& d) {
    EXPECT_EQ(d.detail, "autre");
    EXPECT_EQ(d.restriction, "tos_block");
    return 0;
  });
  // Without a reason the restriction is named "restreint".
  BancMoteur c;
  c.evenement(web::Etat{EtatWa::restreint, std::nullopt});
  EXPECT_EQ(textes(c.espion->prendre()),
            (V{R"({"type":"etat","etat":"restreint","raison":"restreint"})",
               R"({"type":"alerte","code":"restreint","detail":null})"}));
}

// Each scenario gets a new engine and gives the number of alerts expected. Two time rules are
// tested: how long after leaving service a disconnection still alerts, and how far apart two
// alerts must be.
TEST(EvenementsPage, AlerteDeDeconnexionSeulementEnServiceEtEspacee) {
  struct Cas {
    const char* nom;
    std::function<void(BancMoteur&)> scenario;
    size_t alertes;
  };
  // Goes through pret first, so the engine has been in service, then leaves it and lets s seconds
  // pass. The count of seconds starts at the change to deconnecte.
  auto hors_service_depuis = [](BancMoteur& b, double s) {
    b.pret();
    b.evenement(web::Etat{EtatWa::deconnecte, "hors_ligne"});
    b.horloge->avancer_s(s);
  };
  // The limit after leaving service is 120 s and is exclusive: 119.9 s still alerts, 120 s does
  // not.
  const std::vector<Cas> cas = {
      {"en service", [](BancMoteur& b) {
         b.pret();
         b.evenement(web::Deconnexion{"logout"});
       }, 1},
      {"60 s apres la sortie de service", [&](BancMoteur& b) {
         hors_service_depuis(b, 60);
         b.evenement(web::Deconnexion{"logout"});
       }, 1},
      {"119,9 s apres", [&](BancMoteur& b) {
         hors_service_depuis(b, 119.9);
         b.evenement(web::Deconnexion{"logout"});
       }, 1},
      {"120 s apres", [&](BancMoteur& b) {
         hors_service_depuis(b, 120);
         b.evenement(web::Deconnexion{"logout"});
       }, 0},
      {"seconde deconnexion 10 s plus tard", [&](BancMoteur& b) {
         // The second disconnection comes 70 s after leaving service, still under the 120 s limit,
         // so the missing alert is due to the 10 s gap alone. Its code differs from the first,
         // which shows that the spacing applies across codes.
         hors_service_depuis(b, 60);
         b.evenement(web::Deconnexion{"logout"});
         b.horloge->avancer_s(10);
         b.evenement(web::Deconnexion{"autre"});
       }, 1},
      {"seconde deconnexion 30 s plus tard", [](BancMoteur& b) {
         b.pret();
         b.evenement(web::Deconnexion{"logout"});
         // A gap of 30 s is enough for a second alert, even with the same code, so two are
         // counted.
         b.horloge->avancer_s(30);
         b.evenement(web::Deconnexion{"logout"});
       }, 2},
      {"jamais en service", [](BancMoteur& b) { b.evenement(web::Deconnexion{"logout"}); }, 0},
      {"deconnexion demandee par l'hote", [](BancMoteur& b) {
         b.pret();
         // With a logout running, the page's disconnection is the expected result and must not
         // alert, although the engine is in service.
         b.moteur->deconnexion_en_cours = true;
         b.evenement(web::Deconnexion{"logout"});
       }, 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancMoteur b;
    c.scenario(b);
    size_t alertes = 0;
    for (const auto& e : b.espion->prendre())
      if (auto a = std::get_if<evt::Alerte>(&e)) {
        // This also proves which alert was kept in the 10 s case: had the second one passed, its
        // code would be "autre".
        EXPECT_EQ(a->code, "logout");
        ++alertes;
      }
    EXPECT_EQ(alertes, c.alertes);
    // The state is the page's business.
    EXPECT_NE(b.donnees([](DonneesMoteur& d) { return d.etat; }), EtatWa::restreint);
  }
}

TEST(EvenementsPage, BattementRameneLEtatSansToucherLaFile) {
  BancMoteur b;
  b.pret();
  ASSERT_TRUE(b.admettre("a").ok());
  // A heartbeat without a state, or with the state already known, changes nothing and publishes
  // nothing.
  EXPECT_FALSE(b.evenement(web::Battement{std::nullopt}));
  EXPECT_FALSE(b.evenement(web::Battement{EtatWa::pret}));
  EXPECT_FALSE(b.evenement(web::Battement{EtatWa::restreint}));  // never from a heartbeat
  EXPECT_TRUE(b.espion->prendre().empty());
  EXPECT_FALSE(b.evenement(web::Battement{EtatWa::qr}));
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"etat","etat":"qr","raison":null})"});
  // An Etat event that leaves pret fails the queue, but a heartbeat moving pret to qr keeps "a"
  // waiting, with no echec published.
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.file.size(); }), 1u);
  // Back to pret after the silence watchdog: reported as just ready.
  EXPECT_TRUE(b.evenement(web::Battement{EtatWa::pret}));
}

TEST(EvenementsPage, AccuseEtEchecDuSendEnVol) {
  Reglages r;
  // Equal bounds leave the random draw one possible value, so the next send time can be checked
  // exactly: t0 + 20 s.
  r.delai_min_s = 20;
  r.delai_max_s = 20;
  // Declared before the engine so that the folder outlives it, since the engine writes its history
  // file there.
  DossierTemporaire dossier;
  BancMoteur b(r, {}, dossier.chemin / "whatsapp-envois.json");
  b.pret();
  const uint64_t t0 = b.horloge->monotone_ms();

  // accuse without ack: level 1, counters reset, pause drawn.
  remettre(b, "a", b.unix());
  // Two failures are set by hand so that the return to 0 can be seen; one more would have stopped
  // the sends.
  b.donnees([](DonneesMoteur& d) {
    d.echecs_consecutifs = 2;
    return 0;
  });
  b.evenement(web::Accuse{"a", "wa1", std::nullopt});
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"accuse","id":"a","wa_id":"wa1","ack":1})"});
  b.donnees([&](DonneesMoteur& d) {
    EXPECT_FALSE(d.en_cours);
    EXPECT_EQ(d.echecs_consecutifs, 0u);
    // The clock has not moved since t0, so the pause of 20 s counts from the acknowledgement.
    EXPECT_EQ(d.prochain_envoi, t0 + 20'000);
    return 0;
  });

  // pas_whatsapp: the history loses the send's entry and the file follows; no pause.
  b.horloge->avancer_s(30);
  // After the 30 s step the history holds t - 30 from send "a" and t from send "b". The two
  // differ, so the checks below can tell which entry was removed.
  const int64_t t = b.unix();
  remettre(b, "b", t);
  b.donnees([](DonneesMoteur& d) {
    d.echecs_consecutifs = 2;
    return 0;
  });
  // Kept from before the failure to show that pas_whatsapp leaves the next send time as the
  // acknowledgement set it.
  const uint64_t prochain = b.donnees([](DonneesMoteur& d) { return d.prochain_envoi; });
  b.evenement(web::Echec{"b", "pas_whatsapp", std::nullopt});
  b.donnees([&](DonneesMoteur& d) {
    EXPECT_EQ(std::vector<int64_t>(d.historique.begin(), d.historique.end()),
              std::vector<int64_t>{t - 30});
    EXPECT_EQ(d.prochain_envoi, prochain);
    EXPECT_EQ(d.echecs_consecutifs, 0u);
    return 0;
  });
  // Read straight after the event with no other call, so applying the event must itself have
  // rewritten the file. With t = 1000 it would hold [970].
  std::ifstream f(dossier.chemin / "whatsapp-envois.json");
  std::string contenu((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(contenu, "[" + std::to_string(t - 30) + "]");

  // A late answer for a send that is no longer in flight changes nothing but is published.
  b.espion->prendre();
  // The id matches no send in flight, so the failure count stays at 0 even though erreur_wa
  // normally adds to it.
  b.evenement(web::Echec{"vieux", "erreur_wa", "x"});
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"echec","id":"vieux","code":"erreur_wa","detail":"x"})"});
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.echecs_consecutifs; }), 0u);
}

TEST(EvenementsPage, TroisEchecsDeSuiteArretentLesEnvois) {
  BancMoteur b;
  b.pret();
  // Round 0 fails with erreur_wa and round 1 with incertain. Both codes count, so the total is 2
  // and the next failure is the third.
  for (int i = 0; i < 2; ++i) {
    remettre(b, "e" + std::to_string(i), b.unix());
    b.evenement(web::Echec{"e" + std::to_string(i), i ? "incertain" : "erreur_wa", std::nullopt});
  }
  b.espion->prendre();
  // Queued after the first two failures, so that the stop has something to fail.
  ASSERT_TRUE(b.admettre("q1").ok());
  ASSERT_TRUE(b.admettre("q2").ok());
  remettre(b, "e2", b.unix());
  EXPECT_FALSE(b.evenement(web::Echec{"e2", "erreur_wa", "boom"}));
  // The order differs from a restriction sent by the page: the failed send comes first, then the
  // alert and the queue, and the etat event comes last.
  EXPECT_EQ(textes(b.espion->prendre()),
            (V{R"({"type":"echec","id":"e2","code":"erreur_wa","detail":"boom"})",
               R"({"type":"alerte","code":"erreurs_repetees","detail":null})",
               R"({"type":"echec","id":"q1","code":"restreint","detail":null})",
               R"({"type":"echec","id":"q2","code":"restreint","detail":null})",
               R"({"type":"etat","etat":"restreint","raison":"erreurs_repetees"})"}));
  EXPECT_FALSE(wa_resume(*b.moteur).pret);

  // wa_reprendre: one etat with the detail, the count back to 0; a second does nothing.
  wa_reprendre(*b.moteur);
  // No page event came in between, yet the state is pret again: the stop hid the page's state
  // without replacing it.
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"etat","etat":"pret","raison":null})"});
  wa_reprendre(*b.moteur);
  EXPECT_TRUE(b.espion->prendre().empty());
  EXPECT_TRUE(wa_resume(*b.moteur).pret);
}

TEST(EvenementsPage, EntrantStatutInfoSyncMediaEtFinDeDeconnexion) {
  BancMoteur b;
  // Made before the events, as it collects the diagnostic lines they write; the list is compared
  // at the end.
  Diagnostics diag;
  std::string long_texte;
  // Each é takes two bytes in UTF-8, so the text has 5000 characters and 10000 bytes. The cut is
  // made at 4096 characters, which leaves 8192 bytes; a limit counted in bytes would give half of
  // that.
  for (int i = 0; i < 5000; ++i) long_texte += "é";
  b.evenement(web::Entrant{"k", "+33612345678", std::nullopt, long_texte, 17, "chat"});
  auto e = b.espion->prendre();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::get<evt::Entrant>(e[0]).texte.size(), 4096u * 2);

  // "played" is dropped without an event, so the list below holds just the "read" status.
  b.evenement(web::StatutMessage{"w", "played"});
  b.evenement(web::StatutMessage{"w", "read"});
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"statut_message","wa_id":"w","statut":"read"})"});

  b.evenement(web::Info{"4.6.0", std::nullopt, "UA"});
  auto s = wa_instantane(*b.moteur);
  ASSERT_TRUE(s.info);
  // The JSON object sorts its keys, so the order here is not that of the fields. A missing version
  // is kept as null.
  EXPECT_EQ(s.info->dump(), R"({"ua":"UA","wajs":"4.6.0","waweb":null})");

  b.evenement(web::Sync{std::nullopt, {nlohmann::json{{"type", "statut"}}}});
  ASSERT_EQ(b.espion->lots.size(), 1u);
  // A batch that carries no request id is handed over under the name "direct".
  EXPECT_EQ(b.espion->lots[0].first, "direct");

  // Both failures reach the Passerelle, but the list at the end has a line for r1 alone. Its
  // missing code is written as "?", while r2 with trop_gros leaves no line.
  b.evenement(web::MediaEchec{"r1", std::nullopt, "occupe"});
  b.evenement(web::MediaEchec{"r2", "trop_gros", std::nullopt});
  ASSERT_EQ(b.espion->medias.size(), 2u);
  EXPECT_EQ(std::get<media::Echec>(b.espion->medias[0]).request_id, "r1");

  b.evenement(web::FinDeconnexion{true, std::nullopt});  // no logout running: ignored
  EXPECT_FALSE(b.donnees([](DonneesMoteur& d) { return d.fin_deconnexion; }));
  b.moteur->deconnexion_en_cours = true;
  // A refusal is recorded as false and also written to the diagnostic. The QR code that follows
  // overrides it with true.
  b.evenement(web::FinDeconnexion{false, "logout_refuse"});
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.fin_deconnexion; }), false);
  b.evenement(web::Etat{EtatWa::qr, std::nullopt});  // the QR code shows: logout done
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.fin_deconnexion; }), true);

  EXPECT_EQ(diag.hors_evenements(),
            (V{"WhatsApp : média r1 en échec (?) : occupe",
               "WhatsApp : déconnexion de la session en échec (logout_refuse)"}));
  // Nothing was handed to the Passerelle with the engine mutex held.
  EXPECT_FALSE(b.espion->verrou_tenu_vu());
}

TEST(EvenementsPage, CommandeLitAppliqueEtLanceLeRattrapageQuandPret) {
  CoquilleSimulee sim;
  ConstructionApplication c;
  // Grants each access request, so that the simulated application does not block the view or the
  // script.
  c.description.acces = [](const DemandeAcces&) { return true; };
  auto app = *sim.construire(std::move(c));
  ASSERT_EQ(sim.executer(app, nullptr), 0);
  auto fenetre = *app->fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
  OptionsVue o;
  o.label = "whatsapp";
  o.adresse = AdresseVue::distante("https://web.whatsapp.com/");
  // The catch-up script is evaluated in the view labelled "whatsapp", so that view has to exist
  // before the first event.
  ASSERT_TRUE(fenetre->vue_ajouter(o).ok());

  BancMoteur b;
  // This object is what the gateway asks to catch up from; it must appear unchanged as the
  // argument of the script.
  b.espion->consigne = nlohmann::json{{"depuis", 5}};
  int synchros = 0;
  b.moteur->crochets.synchronisation_lancer = [&](Application&) { ++synchros; };
  Diagnostics diag;

  EXPECT_EQ(wa_evenement_traiter(*app, *b.moteur, nlohmann::json{{"type", "statut"}}).erreur(),
            "événement invalide");
  // The invalid event leaves one line. A match of rfind at position 0 is a prefix test, which
  // leaves the detail in the brackets free.
  ASSERT_EQ(diag.lignes().size(), 1u);
  EXPECT_EQ(diag.lignes()[0].rfind("WhatsApp : événement de la page ignoré (", 0), 0u);

  ASSERT_TRUE(wa_evenement_traiter(*app, *b.moteur, nlohmann::json{{"type", "etat"}, {"etat", "pret"}}).ok());
  EXPECT_EQ(sim.vue("whatsapp")->evalues,
            V{"(function(){if(window.__kaldoWa&&window.__kaldoWa.rattraper){window.__kaldoWa."
              "rattraper({\"depuis\":5});}})();"});
  EXPECT_EQ(synchros, 1);
  // Already ready: nothing more.
  ASSERT_TRUE(wa_evenement_traiter(*app, *b.moteur, nlohmann::json{{"type", "etat"}, {"etat", "pret"}}).ok());
  EXPECT_EQ(synchros, 1);
  // During a logout no catch-up, but the synchronisation is still asked (it checks itself).
  b.moteur->deconnexion_en_cours = true;
  // Leaving pret makes the next etat event a new change to pret; otherwise it would be ignored
  // like the repeated one above.
  b.evenement(web::Etat{EtatWa::qr, std::nullopt});
  ASSERT_TRUE(wa_evenement_traiter(*app, *b.moteur, nlohmann::json{{"type", "etat"}, {"etat", "pret"}}).ok());
  EXPECT_EQ(sim.vue("whatsapp")->evalues.size(), 1u);
  EXPECT_EQ(synchros, 2);
  EXPECT_FALSE(b.espion->verrou_tenu_vu());
}

}  // namespace
}  // namespace kaldo::essai
