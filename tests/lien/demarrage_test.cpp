// The link start from the desk files, the detach triggers of the engine start
// and of a saved shop, the detach thread, and a restart against the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "banc_lien.h"
#include "bureau/appairage.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "bureau/rapports.h"
#include "socketio/pair_node.h"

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
  auto lien = std::make_shared<LienBureau>(b.donnees, b.moteur, b.horloge);
  {
    auto c = b.courant();
    std::lock_guard g(c->lien_verrou);
    c->lien = lien;
  }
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

}  // namespace
}  // namespace kaldo::essai
