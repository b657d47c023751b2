// The link start from the desk files, the detach triggers of the engine start
// and of a saved shop, the detach thread, and a restart against the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "banc_lien.h"
#include "bureau/appairage.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/rapports.h"
#include "lib/maj_prete.h"
#include "plateforme/fichiers.h"
#include "socketio/pair_node.h"
#include "support/ecrivain_bloque.h"
#include "support/fsync_crochet.h"

namespace kaldo::essai {
namespace {

using ::testing::Contains;
using ::testing::Not;

void ecrire(const std::filesystem::path& p, const std::string& texte) { std::ofstream(p) << texte; }

// bureau.json as pairing writes it (the configured gateway's address), the
// link reaching the gateway at `base` instead.
void identite_poser(BancLien& b, const std::string& base, std::optional<std::string> magasin) {
  b.crochets->base_passerelle = base;
  ASSERT_TRUE(identite_ecrire(b.donnees, Identite{"https://" + hote_passerelle_configure(), "jeton-1", "poste-1",
                                                  "Caisse", std::nullopt, std::move(magasin)})
                  .ok());
}

bool journal_a_l_alerte(MoteurWa& moteur) {
  for (const auto& e : moteur.passerelle_lire()->journal_lire())
    if (e.evenement == EvenementMoteur(evt::Alerte{"appareil_detache", std::nullopt})) return true;
  return false;
}

const std::string ORDRES =
    R"({"D1":{"message_id":"M1","etat":"en_cours","wa_id":null,"erreur":null,"code_erreur":null,"ack_serveur":true,"t":10,"cmid":"c1"},)"
    R"("D2":{"message_id":"M2","etat":"en_file","wa_id":null,"erreur":null,"code_erreur":null,"ack_serveur":false,"t":11,"cmid":null}})";

TEST(LienDemarrer, SansIdentiteAucunLien) {
  BancLien b;
  bureau_demarrer(b.app(), b.moteur);
  EXPECT_EQ(b.lien(), nullptr);
  EXPECT_EQ(b.moteur->passerelle_lire()->nom_passerelle(), "locale");
  EXPECT_TRUE(b.fils_notes.empty());
  EXPECT_FALSE(std::filesystem::exists(b.donnees / "wa-entrants.json"));
}

TEST(LienDemarrer, LitLesFichiersRepareLesOrdresEtNeRelitRienEnSuite) {
  BancLien b;
  const std::string adresse = "https://127.0.0.1:" + std::to_string(port_ferme());
  identite_poser(b, adresse + "//", b.magasin);
  ecrire(b.donnees / "bureau-ordres.json", ORDRES);
  ecrire(b.donnees / "wa-sync.json", R"({"seq":3})");
  ecrire(b.donnees / "wa-sync-lots.json", R"([{"seq":9,"items":[{"id":"b"}]},{"seq":7,"items":[{"id":"a"}]}])");

  bureau_demarrer(b.app(), b.moteur);
  auto lien = b.lien();
  ASSERT_NE(lien, nullptr);
  EXPECT_EQ(b.moteur->passerelle_lire(), lien);
  EXPECT_EQ(b.fils_notes, (std::vector<std::string>{"wa-vartelo"}));
  {
    std::lock_guard v(lien->registre_verrou);
    ASSERT_EQ(lien->registre.size(), 1u);
    EXPECT_EQ(lien->registre["D1"], (Ordre{"M1", EtatOrdre::echoue, std::nullopt,
                                           "interrompu : l'application s'est arrêtée pendant l'envoi",
                                           "UNCERTAIN", false, 10, "c1"}));
  }
  {
    // The order that never left is handed back to the gateway.
    std::lock_guard v(lien->a_emettre_verrou);
    ASSERT_EQ(lien->a_emettre.size(), 1u);
    EXPECT_EQ(std::get<sortie::Refus>(std::get<Sortie>(lien->a_emettre.elements()[0].contenu)).payload,
              (nlohmann::json{{"attemptId", "D2"}, {"messageId", "M2"}, {"code", "pas_pret"},
                              {"detail", "interrompu : l'application s'est arrêtée avant l'envoi"}}));
  }
  {
    std::lock_guard v(lien->boite_verrou);
    EXPECT_EQ(lien->boite.curseur.seq, 9u);
    ASSERT_EQ(lien->boite.lots.size(), 2u);
    EXPECT_EQ(lien->boite.lots[0].seq, 7u);
  }
  {
    std::lock_guard v(lien->acces_verrou);
    ASSERT_TRUE(lien->acces);
    EXPECT_EQ(lien->acces->base, adresse);
    EXPECT_EQ(lien->acces->jeton, "jeton-1");
  }
  // Not written back at start; a fresh incoming cursor is.
  fichiers_bureau_attendre();
  EXPECT_EQ(lire_fichier(b.donnees / "bureau-ordres.json"), ORDRES);
  EXPECT_EQ(lire_fichier(b.donnees / "wa-entrants.json"), R"({"t":)" + std::to_string(b.unix()) + R"(,"vus":[]})");

  // A second engine start keeps the running link and reads nothing.
  std::filesystem::remove(b.donnees / "wa-entrants.json");
  bureau_demarrer(b.app(), b.moteur);
  EXPECT_EQ(b.lien(), lien);
  EXPECT_EQ(b.fils_notes.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(b.donnees / "wa-entrants.json"));
}

TEST(LienDemarrer, FilDeConnexionNonLance) {
  BancLien b;
  identite_poser(b, "https://127.0.0.1:1", b.magasin);
  b.fil_echoue = true;
  bureau_demarrer(b.app(), b.moteur);
  EXPECT_THAT(b.lignes_bureau(), Contains("Bureau : fil de connexion non lancé (plus de fils)"));
  EXPECT_EQ(b.lien(), nullptr);
  auto premier = b.moteur->passerelle_lire();
  EXPECT_EQ(premier->nom_passerelle(), "vartelo");

  b.fil_echoue = false;
  bureau_demarrer(b.app(), b.moteur);
  ASSERT_NE(b.lien(), nullptr);
  EXPECT_NE(b.lien(), premier);
}

TEST(LienDemarrer, UnDemarrageVenuPendantUnArretGardeSonLien) {
  // A start that comes in while a stop has released the slot but not yet put
  // the local Passerelle in place (a restart given up against a pairing or a
  // shop change): the newest link is the slot's and the engine's Passerelle,
  // whether the stop had a link to stop or not.
  for (bool lien_avant : {true, false}) {
    SCOPED_TRACE(lien_avant ? "un lien à arrêter" : "aucun lien");
    BancLien b;
    identite_poser(b, "https://127.0.0.1:1", b.magasin);
    std::shared_ptr<LienBureau> ancien;
    if (lien_avant) {
      bureau_demarrer(b.app(), b.moteur);
      ancien = b.lien();
      ASSERT_NE(ancien, nullptr);
    }
    bool demarre = false;
    b.crochets->arret_pause = [&] {
      if (!std::exchange(demarre, true)) bureau_demarrer(b.app(), b.moteur);
    };
    bureau_arreter(b.app());
    b.crochets->arret_pause = {};
    ASSERT_TRUE(demarre);
    auto neuf = b.lien();
    ASSERT_NE(neuf, nullptr);
    EXPECT_NE(neuf, ancien);
    EXPECT_FALSE(neuf->arret.load());
    EXPECT_EQ(b.moteur->passerelle_lire(), neuf);
    if (ancien) {
      EXPECT_TRUE(ancien->arret.load());
    }
    // A later stop stops it.
    bureau_arreter(b.app());
    EXPECT_EQ(b.lien(), nullptr);
    EXPECT_EQ(b.moteur->passerelle_lire()->nom_passerelle(), "locale");
  }
}

TEST(LienDemarrer, AutreMagasinDetacheSansConstruireDeLien) {
  for (bool fil_echoue : {false, true}) {
    BancLien b;
    identite_poser(b, "https://127.0.0.1:1", std::string("autre.kaldo.test"));
    ecrire(b.donnees / "bureau-ordres.json", ORDRES);
    b.fil_echoue = fil_echoue;
    bureau_demarrer(b.app(), b.moteur);
    EXPECT_EQ(b.lien(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau.json"));
    EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau-ordres.json"));
    auto lignes = b.lignes_bureau();
    EXPECT_THAT(lignes, Contains("Bureau : le magasin configuré n'est plus celui de l'appairage, poste détaché"));
    if (fil_echoue) {
      EXPECT_THAT(lignes, Contains("Bureau : fil de détachement non lancé (plus de fils)"));
      EXPECT_FALSE(journal_a_l_alerte(*b.moteur));
    } else {
      ASSERT_EQ(b.en_attente.size(), 1u);
      EXPECT_EQ(b.en_attente[0].nom, "wa-detachement");
    }
  }
}

TEST(LienDetachement, AttenteDeLaPageAvantLAlerteEtLaDeconnexion) {
  struct Cas {
    EtatWa etat;
    bool nouvelle_identite;
    uint64_t attente_ms;
    bool alerte;
  };
  const Cas cas[] = {
      {EtatWa::qr, false, 0, true},
      {EtatWa::deconnecte, false, 45'000, true},
      {EtatWa::deconnecte, true, 45'000, false},
  };
  for (const auto& c : cas) {
    BancLien b;
    wa_evenement_traiter(*b.moteur, web::Etat{c.etat, std::nullopt});
    if (c.nouvelle_identite) identite_poser(b, "https://127.0.0.1:1", b.magasin);
    uint64_t debut = b.horloge->monotone_ms();
    bureau_detachement_finir(b.app());
    uint64_t attente = b.horloge->monotone_ms() - debut;
    EXPECT_GE(attente, c.attente_ms);
    EXPECT_LT(attente, c.attente_ms + 500);
    EXPECT_EQ(journal_a_l_alerte(*b.moteur), c.alerte);
    EXPECT_EQ(b.moteur->deconnexion_en_cours.load(), c.alerte);
  }
}

TEST(LienDetachement, MagasinEnregistre) {
  BancLien b;
  identite_poser(b, "https://127.0.0.1:1", b.magasin);
  auto lien = b.lien_poser();
  // The same shop written otherwise: nothing.
  bureau_magasin_enregistre(b.app(), b.donnees, std::string(" Boutique.KALDO.test. "));
  EXPECT_TRUE(std::filesystem::exists(b.donnees / "bureau.json"));
  EXPECT_EQ(b.lien(), lien);

  bureau_magasin_enregistre(b.app(), b.donnees, std::string("autre.kaldo.test"));
  EXPECT_THAT(b.lignes_bureau(), Contains("Bureau : magasin changé, poste détaché"));
  EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau.json"));
  EXPECT_TRUE(lien->arret.load());
  EXPECT_EQ(b.lien(), nullptr);
  EXPECT_TRUE(journal_a_l_alerte(*b.moteur));
  EXPECT_TRUE(b.moteur->deconnexion_en_cours.load());
}

const std::string TOUJOURS_EN_ECRITURE =
    "Bureau : fichiers du bureau toujours en écriture après 10 s, la suite ne les attend plus";

size_t compter(const std::vector<std::string>& lignes, const std::string& ligne) {
  return static_cast<size_t>(std::count(lignes.begin(), lignes.end(), ligne));
}

TEST(LienDetachement, UnMagasinChangeNAttendQueLesFichiersDuBureau) {
  // The link stops first, then its files go: another file held in the
  // writer (a disk busy elsewhere, a file rewritten without end) delays
  // neither the stop nor the deletion, and the link's saves waiting behind
  // it are dropped, not awaited.
  BancLien b;
  identite_poser(b, "https://127.0.0.1:1", b.magasin);
  auto lien = b.lien_poser();
  lien->publier(evt::Alerte{"x", std::nullopt});
  fichiers_bureau_attendre();
  ASSERT_TRUE(std::filesystem::exists(b.donnees / "bureau-evenements.json"));

  EcrivainBloque bloque(b.racine);
  fichier_ecrire_differe(b.racine / "autre.json", "1", {});
  lien->publier(evt::Alerte{"y", std::nullopt});
  fichier_bureau_ecrire(b.donnees, FICHIER_ORDRES, ORDRES, "registre des ordres");
  auto fin = std::async(std::launch::async, [&] {
    bureau_magasin_enregistre(b.app(), b.donnees, std::string("autre.kaldo.test"));
  });
  // A bound for a hang only: the save returns while the writer is still held.
  const bool rendu = fin.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool autre_en_attente = !std::filesystem::exists(b.racine / "autre.json");
  const bool files_parties = !std::filesystem::exists(b.donnees / "bureau-evenements.json");
  bloque.liberer();
  fin.get();
  EXPECT_TRUE(rendu);
  EXPECT_TRUE(autre_en_attente);
  EXPECT_TRUE(files_parties);
  EXPECT_EQ(compter(b.lignes_bureau(), TOUJOURS_EN_ECRITURE), 0u);
  EXPECT_THAT(b.lignes_bureau(), Contains("Bureau : magasin changé, poste détaché"));
  EXPECT_TRUE(lien->arret.load());
  EXPECT_EQ(b.lien(), nullptr);
  // Nothing comes back once the writer is free.
  fichiers_bureau_attendre();
  EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau.json"));
  for (auto nom : FICHIERS_FILES_BUREAU) EXPECT_FALSE(std::filesystem::exists(b.donnees / nom)) << nom;

  // A desk file itself held in the writer: the wait gives up at its bound.
  EcrivainBloque encore(b.racine);
  fichier_bureau_ecrire(b.donnees, FICHIER_SORTIES, "[]", "file des événements");
  EXPECT_FALSE(fichiers_files_bureau_attendre(b.donnees, std::chrono::milliseconds(0)));
  EXPECT_THAT(b.lignes_bureau(),
              Contains("Bureau : fichiers du bureau toujours en écriture après 0 s, la suite ne les attend plus"));
  encore.liberer();
  fichiers_bureau_attendre();
}

TEST(LienDetachement, UneSauvegardeBloqueeSurLeDisqueNeRevientPasApresLeDetachement) {
  // A save of the registry stuck in its flush when the desk is detached, by
  // a saved shop or by an engine start with another shop: one bounded wait in
  // all, one line, and the file does not come back once the disk answers. The
  // new shop's link, started while the disk is still stuck, loads nothing of
  // the old shop and does not wait for that disk.
  const std::string autre = "autre.kaldo.test";
  for (bool par_le_demarrage : {false, true}) {
    SCOPED_TRACE(par_le_demarrage ? "démarrage du moteur" : "magasin enregistré");
    BancLien b;
    identite_poser(b, "https://127.0.0.1:1", b.magasin);
    auto ancien = b.lien_poser();
    ancien->publier(evt::Alerte{"ancienne", std::nullopt});
    fichiers_bureau_attendre();
    FsyncRetenu retenu((b.donnees / "bureau-ordres.").string());
    fichier_bureau_ecrire(b.donnees, FICHIER_ORDRES, ORDRES, "registre des ordres");
    retenu.attendre_tenu();
    // Saves of the old shop waiting behind the stuck one.
    ancien->publier(evt::Alerte{"ancienne 2", std::nullopt});
    fichier_bureau_ecrire(b.donnees, FICHIER_INDEX, "{}", LIBELLE_INDEX);

    b.magasin = autre;
    const auto debut = std::chrono::steady_clock::now();
    auto detachement = std::async(std::launch::async, [&] {
      if (par_le_demarrage) bureau_demarrer(b.app(), b.moteur);
      else bureau_magasin_enregistre(b.app(), b.donnees, autre);
    });
    // Bounds for a hang only.
    bool rendu = detachement.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    const auto duree = std::chrono::steady_clock::now() - debut;
    std::shared_ptr<LienBureau> neuf;
    if (rendu) {
      EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau.json"));
      EXPECT_TRUE(ancien->arret.load());
      identite_poser(b, "https://127.0.0.1:1", autre);
      auto demarrage = std::async(std::launch::async, [&] { bureau_demarrer(b.app(), b.moteur); });
      rendu = demarrage.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      neuf = b.lien();
    }
    retenu.liberer();
    detachement.get();
    ASSERT_TRUE(rendu);
    EXPECT_LT(duree, std::chrono::seconds(25));
    auto lignes = b.lignes_bureau();
    EXPECT_EQ(compter(lignes, TOUJOURS_EN_ECRITURE), 1u);
    EXPECT_EQ(compter(lignes, par_le_demarrage
                                  ? "Bureau : le magasin configuré n'est plus celui de l'appairage, poste détaché"
                                  : "Bureau : magasin changé, poste détaché"),
              1u);
    ASSERT_NE(neuf, nullptr);
    ASSERT_NE(neuf, ancien);
    {
      std::lock_guard v(neuf->registre_verrou);
      EXPECT_TRUE(neuf->registre.empty());
    }
    {
      std::lock_guard v(neuf->sorties_verrou);
      EXPECT_TRUE(neuf->sorties.empty());
    }
    fichiers_bureau_attendre();
    EXPECT_FALSE(std::filesystem::exists(b.donnees / FICHIER_ORDRES));
    EXPECT_FALSE(std::filesystem::exists(b.donnees / FICHIER_INDEX));
    EXPECT_THAT(lire_fichier(b.donnees / FICHIER_SORTIES), Not(::testing::HasSubstr("ancienne")));
  }
}

TEST(LienRedemarrage, RienNEstPerduNiEnvoyeDeuxFois) {
  PasserelleNode p(nlohmann::json{{"accuser", false}});
  BancLien b;
  identite_poser(b, p.adresse(), b.magasin);
  b.pret();
  bureau_demarrer(b.app(), b.moteur);
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  p.commander({{"emettre", "message.send"},
               {"donnee", {{"attemptId", "E1"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(b.moteur->donnees_verrou);
    return !b.moteur->donnees.file.empty();
  }));
  {
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.file.clear();
  }
  evenements_publier(*b.moteur, {evt::Depart{"E1"},
                                 evt::Alerte{"tos_block", std::nullopt},
                                 evt::Entrant{"w1", std::string("33600"), std::nullopt, "Salut", 1'700'000'000, std::nullopt}});
  EXPECT_FALSE(p.recu_nomme("message.received").is_null());

  // The program stops while the message is with the page; it starts again.
  b.arreter_tout();
  bureau_demarrer(b.app(), b.moteur);
  ASSERT_FALSE(p.attendre("CONNEXION 2").empty());
  std::vector<std::string> noms;
  for (int i = 0; i < 4; ++i) {
    auto r = p.recu();
    noms.push_back(r.nom);
    if (r.nom == "message.ack") {
      EXPECT_EQ(r.donnee["state"], "FAILED");
      EXPECT_EQ(r.donnee["errorCode"], "UNCERTAIN");
    }
  }
  EXPECT_EQ(noms, (std::vector<std::string>{"device.state", "message.ack", "device.alert", "message.received"}));

  // Acknowledged this time: a third start sends only the state.
  p.commander({{"accuser", true}});
  p.commander({{"deconnecter", true}});
  ASSERT_FALSE(p.attendre("CONNEXION 3").empty());
  auto lien = b.lien();
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(lien->sorties_verrou);
    return lien->sorties.empty();
  }));
  b.arreter_tout();
  bureau_demarrer(b.app(), b.moteur);
  ASSERT_FALSE(p.attendre("CONNEXION 4").empty());
  EXPECT_EQ(p.recu().nom, "device.state");
  EXPECT_EQ(p.recu(500).nom, "");
  EXPECT_THAT(lire_fichier(b.donnees / "wa-entrants.json"), ::testing::HasSubstr(R"("vus":["w1"])"));
}

// A paired desk connected to the test gateway, with the views "whatsapp"
// and "onglet1" (moved on to another page of the shop), and an update waiting
// for a restart whose service has the application's hooks.
struct BancRelance {
  PasserelleNode p;
  BancLien b;
  std::shared_ptr<LienBureau> ancien;
  std::shared_ptr<ServiceMaj> service;
  BancRelance() {
    EXPECT_TRUE(vue_whatsapp_poser(b.coquille, b.app()));
    OptionsVue o;
    o.label = "onglet1";
    o.adresse = AdresseVue::distante("https://boutique.kaldo.test/");
    EXPECT_TRUE(b.app().fenetre("principale")->vue_ajouter(o).ok());
    b.coquille.charger("onglet1", "https://boutique.kaldo.test/commandes");
    identite_poser(b, p.adresse(), b.magasin);
    b.pret();
    bureau_demarrer(b.app(), b.moteur);
    EXPECT_FALSE(p.recu_nomme("device.state").is_null());
    ancien = b.lien();
  }
  // `relancer` stands for the start of the new program.
  void maj_preparer(std::function<ResultatDemarrage()> relancer) {
    service = std::make_shared<ServiceMaj>();
    service->essayer = [](const MajTelechargee&, std::chrono::milliseconds) { return Resultat<void>(); };
    service->installer = [](const MajTelechargee&, bool) { return Resultat<void>(); };
    service->nouveau_retirer = [] {};
    service->dossier_donnees = [this](Application&) { return std::optional(b.donnees); };
    service->relancer = [relancer](const std::vector<std::string>&, std::chrono::milliseconds, const FinAttente&,
                                   const std::function<void()>&) {
      return relancer();
    };
    relance_crochets_poser(*service);
    b.app().gerer(service);
    auto attente = std::make_shared<MajEnAttente>();
    attente->contenu = MajTelechargee{MiseAJour{}, "paquet"};
    b.app().gerer(attente);
  }
  // On a thread of its own, as the install thread runs it: never the main
  // thread, whose loop the shell needs meanwhile.
  void sur_un_fil(std::function<void()> f) { std::thread(std::move(f)).join(); }
  void relancer() { sur_un_fil([this] { maj_installer_relancer(b.app()); }); }
  void prochain_envoi(uint64_t instant) {
    std::lock_guard v(b.moteur->donnees_verrou);
    b.moteur->donnees.prochain_envoi = instant;
  }
  // A gateway order, waited for in the engine's queue.
  bool ordre(const std::string& id) {
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", id}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
    return b.attendre_que([&] { return wa_instantane(*b.moteur).en_file == 1; });
  }
  std::vector<std::string> scripts() { return b.coquille.vue("whatsapp")->evalues; }
  bool maj_en_attente() {
    auto attente = b.app().etat<MajEnAttente>();
    std::lock_guard l(attente->verrou);
    return attente->contenu.has_value();
  }
};

// A restart for an update: the new program starts only once the old one
// hands nothing more to the page, its link thread has ended (its connection
// closed), its webviews are closed and its web engine has ended (bounded),
// its files are on disk and its writes are suspended.
TEST(LienRedemarrage, LeNouveauProgrammeDemarreApresLaFinDuLienDuMoteurWebEtDesEcritures) {
  BancRelance r;
  ASSERT_TRUE(r.ancien);
  // An order admitted just before: queued in the engine, saved by the link.
  r.prochain_envoi(UINT64_MAX);
  ASSERT_TRUE(r.ordre("R1"));

  struct Vu {
    bool fil_termine = false, registre_pose = false, ecritures_suspendues = false;
    std::vector<std::string> vues, fermetures;
  };
  std::vector<Vu> relances;
  r.maj_preparer([&]() -> ResultatDemarrage {
    Vu vu;
    {
      std::lock_guard l(r.ancien->fil_verrou);
      vu.fil_termine = r.ancien->fil_termine;
    }
    vu.registre_pose = lire_fichier(r.b.donnees / "bureau-ordres.json").find("\"R1\"") != std::string::npos;
    vu.ecritures_suspendues = fichiers_ecritures_suspendues();
    vu.vues = r.b.app().vues_labels();
    vu.fermetures = r.b.coquille.lignes("vues_fermer");
    relances.push_back(vu);
    return {};
  });

  r.relancer();
  ASSERT_EQ(relances.size(), 1u);
  EXPECT_TRUE(relances[0].fil_termine);
  EXPECT_TRUE(relances[0].registre_pose);
  EXPECT_TRUE(relances[0].ecritures_suspendues);
  EXPECT_TRUE(relances[0].vues.empty());
  EXPECT_EQ(relances[0].fermetures, (std::vector<std::string>{"vues_fermer 5000 whatsapp,onglet1"}));
  EXPECT_EQ(r.b.coquille.code_sortie(), 0);
  EXPECT_FALSE(r.p.attendre("FIN 1").empty());
  EXPECT_EQ(r.b.lien(), nullptr);
  EXPECT_TRUE(r.b.coquille.lignes("vues_rouvrir").empty());
}

// A restart given up once the link stopped and the webviews closed, because
// the new program did not start or because the old web engine did not end in
// time (then the new program is never started beside it): the webviews come
// back as they were, the WhatsApp page as a new one, which the engine does
// not take for ready until it says so; the link starts again from its files
// and the sends go on. The update waits for the next try: nothing of it ran.
TEST(LienRedemarrage, UneRelanceAbandonneeRendLesVuesEtRepartAvecUnLienNeuf) {
  struct Cas {
    const char* nom;
    std::optional<std::string> moteur_reste;  // what vues_fermer tells, when it does not end
    std::string erreur;
  };
  const std::string reseau = "moteur web toujours actif : processus réseau WebKitNetworkPr (42)";
  for (const Cas& c : {Cas{"nouveau programme non lancé", std::nullopt, "nouveau programme non lancé (Exec format error)"},
                       Cas{"moteur web toujours actif", reseau, reseau}}) {
    SCOPED_TRACE(c.nom);
    BancRelance r;
    if (c.moteur_reste) r.b.coquille.echouer("vues_fermer", *c.moteur_reste);
    int demarrages = 0;
    r.maj_preparer([&] {
      ++demarrages;
      return ResultatDemarrage(
          echec_demarrage(EchecDemarrage::Cause::non_lance, "nouveau programme non lancé (Exec format error)"));
    });

    r.relancer();
    EXPECT_EQ(demarrages, c.moteur_reste ? 0 : 1);
    EXPECT_THAT(r.b.lignes(), Contains("Mise à jour : installation impossible (" + c.erreur + ")"));
    EXPECT_FALSE(r.b.coquille.code_sortie());
    EXPECT_FALSE(fichiers_ecritures_suspendues());
    EXPECT_TRUE(r.maj_en_attente());

    // The webviews back, in their order, at their last addresses; the
    // WhatsApp page is a new document.
    EXPECT_EQ(r.b.coquille.lignes("vues_rouvrir"), (std::vector<std::string>{"vues_rouvrir 10000 whatsapp,onglet1"}));
    EXPECT_LT(r.b.coquille.position("vues_fermer"), r.b.coquille.position("vues_rouvrir"));
    EXPECT_EQ(r.b.app().vues_labels(), (std::vector<std::string>{"whatsapp", "onglet1"}));
    ASSERT_TRUE(r.b.coquille.vue("onglet1"));
    EXPECT_EQ(r.b.coquille.vue("onglet1")->adresse, "https://boutique.kaldo.test/commandes");
    ASSERT_TRUE(r.b.coquille.vue("whatsapp"));
    EXPECT_EQ(r.b.coquille.vue("whatsapp")->adresse, "https://web.whatsapp.com/");
    EXPECT_TRUE(r.scripts().empty());
    auto avant = wa_instantane(*r.b.moteur);
    EXPECT_EQ(avant.etat, EtatWa::deconnecte);
    EXPECT_EQ(avant.raison, "demarrage");
    EXPECT_EQ(avant.dernier_evenement_s, std::nullopt);

    ASSERT_FALSE(r.p.attendre("CONNEXION 2").empty());
    auto neuf = r.b.lien();
    ASSERT_TRUE(neuf);
    EXPECT_NE(neuf, r.ancien);
    EXPECT_EQ(r.b.moteur->passerelle_lire(), neuf);
    // The new page says it is ready: the new link's orders reach it.
    r.b.pret();
    ASSERT_FALSE(r.p.recu_nomme("device.state").is_null());
    ASSERT_TRUE(r.ordre("T1"));
    moteur_pas(r.b.app(), *r.b.moteur);
    r.b.coquille.executer_postes();
    ASSERT_EQ(r.scripts().size(), 1u);
    EXPECT_EQ(id_du_script_envoi(r.scripts()[0]), "T1");
  }
}

// Given up before the webviews were closed (a step before them ran out of
// time): nothing comes back, the WhatsApp page stays as it was and the
// engine keeps its ready state, which that page would not tell again.
TEST(LienRedemarrage, AbandonneeAvantLaFermetureDesVuesNeToucheNiAuxVuesNiALEtat) {
  BancRelance r;
  r.maj_preparer([] { return ResultatDemarrage(); });
  r.sur_un_fil([&] { r.service->relance_abandonnee(r.b.app()); });
  EXPECT_TRUE(r.b.coquille.lignes("vues_rouvrir").empty());
  EXPECT_EQ(r.b.app().vues_labels(), (std::vector<std::string>{"whatsapp", "onglet1"}));
  EXPECT_EQ(wa_instantane(*r.b.moteur).etat, EtatWa::pret);
}

}  // namespace
}  // namespace kaldo::essai
