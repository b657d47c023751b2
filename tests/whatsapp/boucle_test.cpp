// The sender loop, one step at a time on the simulated shell with a fake
// clock: the silence and in-flight watchdogs, pacing, caps and the hand-over.
#include <gtest/gtest.h>

#include <future>

#include "banc_moteur.h"
#include "coquille/simulee/simulee.h"
#include "plateforme/fichiers.h"
#include "support/fsync_crochet.h"
#include "support/retenue.h"

namespace kaldo::essai {
namespace {

using V = std::vector<std::string>;

struct BancBoucle : BancMoteur {
  // `historique`: the history's file (none: not written).
  explicit BancBoucle(Reglages r = reglages_rapides(), bool avec_vue = true,
                      std::optional<std::filesystem::path> historique = std::nullopt)
      : BancMoteur(r, {}, std::move(historique)) {
    ConstructionApplication c;
    c.description.acces = [](const DemandeAcces&) { return true; };
    app = *sim.construire(std::move(c));
    EXPECT_EQ(sim.executer(app, nullptr), 0);
    auto fenetre = *app->fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
    if (avec_vue) {
      OptionsVue o;
      o.label = "whatsapp";
      o.adresse = AdresseVue::distante("https://web.whatsapp.com/");
      EXPECT_TRUE(fenetre->vue_ajouter(o).ok());
    }
    moteur->actif = true;
    moteur->crochets.onglets_publier = [this](Application&) { ++publications_onglets; };
    sim.journal_vider();
  }
  static Reglages reglages_rapides() {
    Reglages r;
    r.delai_min_s = 20;
    r.delai_max_s = 20;
    return r;
  }
  void pas() { moteur_pas(*app, *moteur); }
  // Ticks of 500 ms for `s` seconds.
  void pendant(double s) {
    for (int i = 0; i < static_cast<int>(s * 2); ++i) {
      horloge->avancer_ms(500);
      pas();
    }
  }
  V evalues() { return sim.vue("whatsapp") ? sim.vue("whatsapp")->evalues : V{}; }
  V rechargements() { return sim.lignes("vue_naviguer whatsapp"); }

  CoquilleSimulee sim;
  std::shared_ptr<Application> app;
  int publications_onglets = 0;
};

TEST(Boucle, SilenceDe60SPuisRechargementEspace) {
  BancBoucle b;
  b.pret();
  ASSERT_TRUE(b.admettre("a").ok());
  ASSERT_TRUE(b.admettre("b").ok());
  b.donnees([](DonneesMoteur& d) {
    d.prochain_envoi = UINT64_MAX;  // keep the sends queued
    return 0;
  });
  b.horloge->avancer_s(60);
  b.pas();
  EXPECT_TRUE(b.espion->prendre().empty());
  EXPECT_TRUE(b.rechargements().empty());

  b.horloge->avancer_s(0.5);
  b.pas();
  EXPECT_EQ(textes(b.espion->prendre()),
            (V{R"({"type":"echec","id":"a","code":"pas_pret","detail":null})",
               R"({"type":"echec","id":"b","code":"pas_pret","detail":null})",
               R"({"type":"etat","etat":"deconnecte","raison":"webview_muette"})"}));
  EXPECT_EQ(b.rechargements(), V{"vue_naviguer whatsapp https://web.whatsapp.com/"});

  b.pendant(30);  // still mute: no new state, no reload
  EXPECT_TRUE(b.espion->prendre().empty());
  EXPECT_EQ(b.rechargements().size(), 1u);

  b.horloge->avancer_s(150.5 - 30 + 30);  // 180.5 s after the first reload
  b.pas();
  EXPECT_EQ(b.rechargements().size(), 2u);
  EXPECT_TRUE(b.espion->prendre().empty());

  // A page event ends the silence; the next heartbeat brings the real state back.
  EXPECT_TRUE(b.evenement(web::Battement{EtatWa::pret}));
  b.pendant(59.5);
  EXPECT_EQ(b.rechargements().size(), 2u);
}

TEST(Boucle, EchecDuRechargementSignale) {
  BancBoucle b;
  b.sim.echouer("vue_naviguer", "navigation refusée");
  Diagnostics diag;
  b.horloge->avancer_s(61);
  b.pas();
  EXPECT_EQ(diag.hors_evenements(), V{"WhatsApp : rechargement impossible (navigation refusée)"});
}

TEST(Boucle, DeuxEnvoisLeSecondApresLaReponseEtLaPause) {
  BancBoucle b;
  b.pret();
  ASSERT_TRUE(b.admettre("a").ok());
  ASSERT_TRUE(b.admettre("b", "0612345678", "Deux").ok());
  b.pas();  // prochain_envoi is in the past: the first leaves at once
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"depart","id":"a"})"});
  ASSERT_EQ(b.evalues().size(), 1u);
  EXPECT_EQ(b.evalues()[0],
            "(function(){var c={\"fichier\":null,\"id\":\"a\",\"texte\":\"Bonjour\",\"to\":"
            "\"33612345678\"};if(window.__kaldoWa&&window.__kaldoWa.envoyer){window.__kaldoWa."
            "envoyer(c);}else if(window.__KALDO_INTERNE__&&window.__KALDO_INTERNE__.invoke){"
            "window.__KALDO_INTERNE__.invoke('wa_evenement',{payload:{type:'echec',id:c.id,code:"
            "'pas_amorce',detail:'amorçage absent'}});}})();");
  EXPECT_EQ(wa_instantane(*b.moteur).en_cours, "a");

  b.pendant(40);  // no answer yet: nothing else leaves
  EXPECT_EQ(b.evalues().size(), 1u);
  b.evenement(web::Accuse{"a", "wa-a", 2});
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"accuse","id":"a","wa_id":"wa-a","ack":2})"});
  b.pendant(19.5);  // the drawn pause is exactly 20 s
  EXPECT_EQ(b.evalues().size(), 1u);
  b.pendant(0.5);
  ASSERT_EQ(b.evalues().size(), 2u);
  EXPECT_NE(b.evalues()[1].find("\"id\":\"b\""), std::string::npos);
  EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"depart","id":"b"})"});
  EXPECT_EQ(wa_instantane(*b.moteur).envois_heure, 2u);
  EXPECT_FALSE(b.espion->verrou_tenu_vu());
}

TEST(Boucle, PauseTireeDansLesBornes) {
  Reglages r;
  r.delai_min_s = 5;
  r.delai_max_s = 9;
  std::set<uint64_t> vues;
  for (uint64_t graine = 0; graine < 200; ++graine) {
    BancMoteur b(r, {}, std::nullopt, graine);
    const uint64_t t = b.horloge->monotone_ms();
    b.donnees([&](DonneesMoteur& d) {
      rythme_tirer(*b.moteur, d, t);
      vues.insert((d.prochain_envoi - t) / 1000);
      EXPECT_EQ((d.prochain_envoi - t) % 1000, 0u);
      return 0;
    });
  }
  EXPECT_EQ(vues, (std::set<uint64_t>{5, 6, 7, 8, 9}));
  // Below the minimum (impossible after the start-up clamps): the minimum.
  r.delai_max_s = 2;
  BancMoteur b(r);
  const uint64_t t = b.horloge->monotone_ms();
  EXPECT_EQ(b.donnees([&](DonneesMoteur& d) {
    rythme_tirer(*b.moteur, d, t);
    return d.prochain_envoi - t;
  }), 5'000u);
}

TEST(Boucle, SansReponseApres150SEtTroisFoisDeSuite) {
  BancBoucle b;
  b.pret();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(b.admettre(id).ok());
    b.donnees([&](DonneesMoteur& d) {
      d.prochain_envoi = 0;
      return 0;
    });
    b.pas();
    EXPECT_EQ(textes(b.espion->prendre()), V{R"({"type":"depart","id":")" + id + R"("})"});
    if (i == 2) {
      ASSERT_TRUE(b.admettre("attente").ok());
    }
    for (int k = 0; k < 5; ++k) {  // 150 s of a page alive but silent on the send
      b.horloge->avancer_s(30);
      b.evenement(web::Battement{std::nullopt});
      b.pas();
    }
    EXPECT_TRUE(b.espion->prendre().empty());
    b.horloge->avancer_s(0.5);
    b.pas();
    V attendu{R"({"type":"echec","id":")" + id + R"(","code":"incertain","detail":"aucune réponse de la page"})"};
    if (i == 2) {
      attendu.push_back(R"({"type":"alerte","code":"erreurs_repetees","detail":null})");
      attendu.push_back(R"({"type":"echec","id":"attente","code":"restreint","detail":null})");
      attendu.push_back(R"({"type":"etat","etat":"restreint","raison":"erreurs_repetees"})");
    }
    EXPECT_EQ(textes(b.espion->prendre()), attendu);
    // A pause was drawn from the time-out.
    EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.prochain_envoi; }),
              b.horloge->monotone_ms() + 20'000);
  }
  // The late answer of the first send changes no counter.
  b.evenement(web::Accuse{"s0", "w", 1});
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.echecs_consecutifs; }), 3u);
}

TEST(Boucle, UnPlafondRetientLaTeteDeFileJusquAUneHeure) {
  Reglages r = BancBoucle::reglages_rapides();
  r.plafond_heure = 2;
  BancBoucle b(r);
  b.pret();
  const int64_t t0 = b.unix();
  b.donnees([&](DonneesMoteur& d) {
    d.historique = {t0 - 1000, t0 - 10};
    d.file.push_back(Envoi{"tete", "33612345678", "x", std::nullopt});
    return 0;
  });
  b.pas();
  EXPECT_TRUE(b.evalues().empty());
  b.horloge->avancer_s(2599);  // the older entry is 3,599 s old
  b.evenement(web::Battement{std::nullopt});
  b.pas();
  EXPECT_TRUE(b.evalues().empty());
  b.horloge->avancer_s(1);  // 3,600 s: out of the window
  b.pas();
  ASSERT_EQ(b.evalues().size(), 1u);
  // The hand-over dropped nothing younger than a day and added its own second.
  b.donnees([&](DonneesMoteur& d) {
    EXPECT_EQ(std::vector<int64_t>(d.historique.begin(), d.historique.end()),
              (std::vector<int64_t>{t0 - 1000, t0 - 10, t0 + 2600}));
    return 0;
  });
}

TEST(Boucle, LaRemiseEcarteLHistoriqueDePlusDUnJour) {
  BancBoucle b;
  b.pret();
  const int64_t t = b.unix();
  b.donnees([&](DonneesMoteur& d) {
    d.historique = {t - 86400, t - 86399};
    return 0;
  });
  ASSERT_TRUE(b.admettre("a").ok());
  b.pas();
  b.donnees([&](DonneesMoteur& d) {
    EXPECT_EQ(std::vector<int64_t>(d.historique.begin(), d.historique.end()),
              (std::vector<int64_t>{t - 86399, t}));
    return 0;
  });
}

TEST(Boucle, VueAbsenteOuEvaluationImpossible) {
  for (bool avec_vue : {false, true}) {
    SCOPED_TRACE(avec_vue);
    BancBoucle b(BancBoucle::reglages_rapides(), avec_vue);
    if (avec_vue) b.sim.echouer("vue_evaluer", "contexte détruit");
    b.pret();
    ASSERT_TRUE(b.admettre("a").ok());
    ASSERT_TRUE(b.admettre("b").ok());
    b.pas();
    const std::string detail = avec_vue ? "contexte détruit" : "webview absente";
    EXPECT_EQ(textes(b.espion->prendre()),
              (V{R"({"type":"depart","id":"a"})",
                 R"({"type":"echec","id":"a","code":"webview_absente","detail":")" + detail + "\"}"}));
    // Not sent: the entry is gone, no pause, the next one leaves at the next tick.
    EXPECT_EQ(wa_instantane(*b.moteur).envois_heure, 0u);
    b.horloge->avancer_ms(500);
    b.pas();
    EXPECT_EQ(textes(b.espion->prendre()).front(), R"({"type":"depart","id":"b"})");
  }
}

TEST(Boucle, UnEnvoiNeVaALaPageQueSousLaPasserelleQuiLAAdmis) {
  // The Passerelle that admitted "a" is replaced before the step, or while
  // the step waits for the departure to be recorded: "a" never reaches the
  // page, fails as never sent where the new Passerelle hears it, and leaves
  // no history entry. A local send queued beside it is not bound to either.
  const std::string echec =
      R"({"type":"echec","id":"a","code":"pas_pret","detail":"passerelle remplacée avant l'envoi"})";
  for (bool pendant_l_attente : {false, true}) {
    SCOPED_TRACE(pendant_l_attente ? "pendant l'attente du départ" : "avant le pas");
    BancBoucle b;
    b.pret();
    ASSERT_TRUE(envoi_admettre(*b.moteur, Envoi{"a", "33612345678", "x", {}}, b.espion.get()).ok());
    ASSERT_TRUE(b.admettre("local").ok());
    auto suivante = std::make_shared<PasserelleEspion>();
    if (pendant_l_attente) {
      b.espion->depart = [&](const std::string&) {
        b.moteur->passerelle_remplacer(suivante);
        return true;
      };
    } else {
      b.moteur->passerelle_remplacer(suivante);
      EXPECT_EQ(wa_instantane(*b.moteur).en_file, 1u);
    }
    b.pas();
    b.horloge->avancer_ms(500);
    b.pas();
    ASSERT_EQ(b.evalues().size(), 1u);
    EXPECT_NE(b.evalues()[0].find("\"id\":\"local\""), std::string::npos);
    EXPECT_EQ(textes(b.espion->prendre()), pendant_l_attente ? V{R"({"type":"depart","id":"a"})"} : V{});
    EXPECT_EQ(textes(suivante->prendre()), (V{echec, R"({"type":"depart","id":"local"})"}));
    auto s = wa_instantane(*b.moteur);
    EXPECT_EQ(s.en_cours, "local");
    EXPECT_EQ(s.envois_heure, 1u);
    // The replaced Passerelle admits nothing more.
    EXPECT_EQ(envoi_admettre(*b.moteur, Envoi{"b", "33612345678", "x", {}}, b.espion.get()).erreur(),
              (RefusEnvoi{"pas_pret", "passerelle remplacée avant l'envoi", std::nullopt}));
  }
}

TEST(Boucle, UnEnvoiRenduCommeNonEnvoyeSeRedemandeEtPartUneFois) {
  // However a send comes back as certainly not sent, the same id asked again
  // is admitted and handed to the page once. A send at the page, answered,
  // or given up as uncertain may have left: the same id stays a duplicate.
  using Etape = std::function<void(BancBoucle&)>;
  auto garder_en_file = [](BancBoucle& b) {
    b.donnees([](DonneesMoteur& d) { return d.prochain_envoi = UINT64_MAX; });
  };
  auto remettre = [](BancBoucle& b) { b.pas(); };
  auto page = [](EvenementWeb e) { return [e](BancBoucle& b) { b.evenement(e); }; };
  auto ensemble = [](std::vector<Etape> etapes) {
    return [etapes](BancBoucle& b) {
      for (const auto& e : etapes) e(b);
    };
  };
  const EvenementWeb pret = web::Etat{EtatWa::pret, std::nullopt};
  struct Cas {
    const char* nom;
    Etape rendre;  // from "a" admitted, the engine ready
    Etape revenir;  // the engine ready again
    std::optional<std::string> code;  // the echec that gave it back; none: still a duplicate
  };
  const std::vector<Cas> cas = {
      {"changement d'état", ensemble({garder_en_file, page(web::Etat{EtatWa::connecte, "synchronisation"})}),
       page(pret), "pas_pret"},
      {"page muette", ensemble({garder_en_file, [](BancBoucle& b) { b.horloge->avancer_s(60.5), b.pas(); }}),
       page(pret), "pas_pret"},
      {"restriction de la page", ensemble({garder_en_file, page(web::Etat{EtatWa::restreint, "tos_block"})}),
       [&](BancBoucle& b) { wa_reprendre(*b.moteur), b.evenement(pret); }, "restreint"},
      {"amorçage absent", ensemble({remettre, page(web::Echec{"a", "pas_amorce", "amorçage absent"})}), {},
       "pas_amorce"},
      {"pas de WhatsApp", ensemble({remettre, page(web::Echec{"a", "pas_whatsapp", std::nullopt})}), {},
       "pas_whatsapp"},
      {"évaluation impossible",
       ensemble({[](BancBoucle& b) { b.sim.echouer("vue_evaluer", "contexte détruit"); }, remettre}),
       [](BancBoucle& b) { b.sim.reussir("vue_evaluer"); }, "webview_absente"},
      {"départ non enregistré",
       ensemble({[](BancBoucle& b) { b.espion->depart = [](const std::string&) { return false; }; }, remettre}),
       [](BancBoucle& b) { b.espion->depart = nullptr; }, "non_enregistre"},
      {"passerelle remplacée",
       ensemble({garder_en_file, [](BancBoucle& b) { b.moteur->passerelle_remplacer(b.espion); }}), {},
       "pas_pret"},
      {"en file", garder_en_file, {}, std::nullopt},
      {"à la page", remettre, {}, std::nullopt},
      {"accusé", ensemble({remettre, page(web::Accuse{"a", "wa-a", 1})}), {}, std::nullopt},
      {"erreur de WhatsApp", ensemble({remettre, page(web::Echec{"a", "erreur_wa", "x"})}), {}, std::nullopt},
      {"sans réponse", ensemble({remettre,
                                 [](BancBoucle& b) {
                                   // The page lives on (heartbeats), only the answer never comes.
                                   for (int i = 0; i < 301; ++i) {
                                     if (i % 20 == 0) b.evenement(web::Battement{EtatWa::pret});
                                     b.horloge->avancer_ms(500);
                                     b.pas();
                                   }
                                 }}),
       {}, std::nullopt},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancBoucle b;
    b.pret();
    ASSERT_TRUE(envoi_admettre(*b.moteur, Envoi{"a", "33612345678", "Bonjour", {}}, b.espion.get()).ok());
    c.rendre(b);
    std::vector<std::string> codes;
    for (const auto& e : b.espion->prendre())
      if (auto x = std::get_if<evt::Echec>(&e); x && x->id == "a") codes.push_back(x->code);
    if (c.revenir) c.revenir(b);
    b.espion->prendre();
    const size_t scripts_avant = b.evalues().size();
    auto repete = envoi_admettre(*b.moteur, Envoi{"a", "33612345678", "Bonjour", {}}, b.espion.get());
    if (!c.code) {
      ASSERT_FALSE(repete.ok());
      EXPECT_EQ(repete.erreur().code, "doublon");
      continue;
    }
    EXPECT_EQ(codes, std::vector<std::string>{*c.code});
    ASSERT_TRUE(repete.ok()) << repete.erreur().code;
    b.donnees([](DonneesMoteur& d) { return d.prochain_envoi = 0; });
    // One hand-over, answered; nothing more of it afterwards.
    b.pas();
    b.evenement(web::Accuse{"a", "wa-a", 1});
    b.pendant(30);
    size_t scripts_a = 0;
    for (size_t i = scripts_avant; i < b.evalues().size(); ++i)
      scripts_a += b.evalues()[i].find("\"id\":\"a\"") != std::string::npos;
    EXPECT_EQ(scripts_a, 1u);
    EXPECT_EQ(textes(b.espion->prendre()).front(), R"({"type":"depart","id":"a"})");
    // The send that never left counts for nothing: one entry for the caps.
    EXPECT_EQ(wa_instantane(*b.moteur).envois_heure, 1u);
    // Sent: its id is a duplicate again.
    EXPECT_EQ(envoi_admettre(*b.moteur, Envoi{"a", "33612345678", "Bonjour", {}}, b.espion.get()).erreur().code,
              "doublon");
  }
}

// The history's file, written, on a disk whose room the test sets.
struct BancHistorique {
  BancHistorique() : b(BancBoucle::reglages_rapides(), true, dossier.chemin / "whatsapp-envois.json") {
    ok = b.moteur->historique_ecrire(b.donnees([](DonneesMoteur& d) { return historique_copier(d); }));
  }
  // The loop's ticks for `secondes`, the page alive meanwhile.
  void vivre(int secondes) {
    for (int i = 0; i < secondes * 2; ++i) {
      if (i % 20 == 0) b.evenement(web::Battement{EtatWa::pret});
      b.horloge->avancer_ms(500);
      b.pas();
    }
  }
  // The sends' departures and failures told since the last call.
  V envois_dits() {
    V r;
    for (auto& t : textes(b.espion->prendre()))
      if (t.find(R"("type":"depart")") != std::string::npos || t.find(R"("type":"echec")") != std::string::npos)
        r.push_back(t);
    return r;
  }
  DossierTemporaire dossier;
  const std::filesystem::path fichier = dossier.chemin / "whatsapp-envois.json";
  BancBoucle b;
  bool ok = false;
};

const RefusEnvoi REFUS_HISTORIQUE{"pas_pret", "historique d'envois non enregistrable (No space left on device)",
                                  std::nullopt};
const std::string HISTORIQUE_NON_SAUVE = "WhatsApp : historique d'envois non sauvegardé (No space left on device)";
const std::string HISTORIQUE_REPRIS = "WhatsApp : historique d'envois de nouveau sauvegardé";
const std::string NON_REMIS = "WhatsApp : envoi non remis à la page, son départ n'a pas pu être enregistré";

TEST(Boucle, UnHistoriqueQuiNePeutGrandirFermeLAdmissionSansRienRendre) {
  // The history's folder has room for the history as it is, not for one
  // send more. The admission finds it out before the first send is taken:
  // that send is refused with the disk's cause, with one line for the
  // history, and for a minute every send after it, nothing taken to be
  // given back, nothing more said, though the history as it is still saves.
  // Once the folder has room the loop finds it by itself within ten seconds
  // (one line), and a send is admitted and leaves once.
  BancHistorique h;
  ASSERT_TRUE(h.ok);
  auto& b = h.b;
  DisqueBorne disque(h.dossier.chemin.string() + "/", std::filesystem::file_size(h.fichier));
  Diagnostics diag;
  b.pret();
  EXPECT_EQ(b.admettre("a").erreur(), REFUS_HISTORIQUE);
  h.vivre(60);
  EXPECT_EQ(b.admettre("b").erreur(), REFUS_HISTORIQUE);
  b.pas();
  EXPECT_TRUE(b.evalues().empty());
  EXPECT_EQ(h.envois_dits(), V{});
  EXPECT_EQ(diag.hors_evenements(), V{HISTORIQUE_NON_SAUVE});
  EXPECT_EQ(fichier_lire(h.fichier).valeur(), "[]");

  disque.place_poser(1 << 20);
  h.vivre(10);
  EXPECT_EQ(diag.hors_evenements(), (V{HISTORIQUE_NON_SAUVE, HISTORIQUE_REPRIS}));
  ASSERT_TRUE(b.admettre("c").ok());
  b.pas();
  ASSERT_EQ(b.evalues().size(), 1u);
  EXPECT_NE(b.evalues()[0].find("\"id\":\"c\""), std::string::npos);
  EXPECT_EQ(h.envois_dits(), V{R"({"type":"depart","id":"c"})"});
  EXPECT_EQ(fichier_lire(h.fichier).valeur(), "[" + std::to_string(b.unix()) + "]");
  EXPECT_EQ(diag.hors_evenements(), (V{HISTORIQUE_NON_SAUVE, HISTORIQUE_REPRIS}));
}

TEST(Boucle, LesEnvoisEnFileQuandLHistoriqueNePeutPlusGrandirRepartentAvecUneLigne) {
  // Two sends taken while the history's folder has room; it fills before
  // they leave. Both go back (their departure cannot be recorded), with one
  // line for the history and one for the departures, not one per send, and
  // the admission refuses the next one.
  BancHistorique h;
  ASSERT_TRUE(h.ok);
  auto& b = h.b;
  DisqueBorne disque(h.dossier.chemin.string() + "/", 1 << 20);
  Diagnostics diag;
  b.pret();
  ASSERT_TRUE(b.admettre("a").ok());
  ASSERT_TRUE(b.admettre("b").ok());
  disque.place_poser(std::filesystem::file_size(h.fichier));
  b.pas();
  b.pas();
  EXPECT_TRUE(b.evalues().empty());
  const std::string non_enregistre = R"(","code":"non_enregistre","detail":"départ non enregistré"})";
  EXPECT_EQ(h.envois_dits(), (V{R"({"type":"depart","id":"a"})", R"({"type":"echec","id":"a)" + non_enregistre,
                                R"({"type":"depart","id":"b"})", R"({"type":"echec","id":"b)" + non_enregistre}));
  EXPECT_EQ(b.admettre("c").erreur(), REFUS_HISTORIQUE);
  EXPECT_EQ(diag.hors_evenements(), (V{HISTORIQUE_NON_SAUVE, NON_REMIS}));
  EXPECT_EQ(fichier_lire(h.fichier).valeur(), "[]");
}

TEST(Boucle, RemisesArreteesPourUnRedemarrage) {
  BancBoucle b;
  b.pret();
  // The record of a departure waits until released: the step that hands
  // the send over is held there. (Gateway orders: a local send never asks
  // for its departure's record.)
  Retenue retenue;
  b.espion->depart = [&](const std::string&) {
    retenue.tenir();
    return true;
  };
  for (const char* id : {"a", "b"})
    ASSERT_TRUE(envoi_admettre(*b.moteur, Envoi{id, "33612345678", "x", {}}, b.espion.get()).ok());

  // The step handing "a" over waits for its record on disk: the stop waits
  // for it, and that send does reach the page.
  std::thread pas([&] { b.pas(); });
  retenue.attendre_tenue();
  EXPECT_FALSE(moteur_remises_arreter(*b.moteur, std::chrono::milliseconds(0)));
  auto arret = std::async(std::launch::async, [&] { return moteur_remises_arreter(*b.moteur, std::chrono::seconds(10)); });
  EXPECT_EQ(arret.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  retenue.liberer();
  pas.join();
  EXPECT_TRUE(arret.get());
  b.sim.executer_postes();
  ASSERT_EQ(b.evalues().size(), 1u);
  EXPECT_NE(b.evalues()[0].find("\"id\":\"a\""), std::string::npos);

  // Stopped: the next send stays queued however long the loop runs.
  b.evenement(web::Accuse{"a", "wa-a", 2});
  b.pendant(30);  // the pause drawn after "a" is 20 s
  b.sim.executer_postes();
  EXPECT_EQ(b.evalues().size(), 1u);
  EXPECT_EQ(wa_instantane(*b.moteur).en_file, 1u);
  EXPECT_FALSE(wa_instantane(*b.moteur).en_cours);

  // The restart given up: the loop hands sends over again.
  moteur_remises_reprendre(*b.moteur);
  b.pas();
  ASSERT_EQ(b.evalues().size(), 2u);
  EXPECT_NE(b.evalues()[1].find("\"id\":\"b\""), std::string::npos);
}

TEST(Boucle, IndicateurPretPublieAuChangementMemeInactif) {
  BancBoucle b;
  b.pas();
  EXPECT_EQ(b.publications_onglets, 0);
  b.pret();
  b.pas();
  b.pas();
  EXPECT_EQ(b.publications_onglets, 1);
  b.moteur->actif = false;  // logout: only the indicator is kept in step
  b.evenement(web::Etat{EtatWa::qr, std::nullopt});
  b.horloge->avancer_s(100);
  b.pas();
  EXPECT_EQ(b.publications_onglets, 2);
  EXPECT_TRUE(b.rechargements().empty());  // no watchdog while off
}

}  // namespace
}  // namespace kaldo::essai
