// The shared-inbox synchronisation through a running desk link and the
// scripted test gateway: the request, the page's instruction, batches
// acknowledged, refused, unanswered and replayed, receipts, and a restart.
#include <gtest/gtest.h>

#include "bureau/chargement.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/appairage.h"
#include "lien/banc_lien.h"
#include "support/vue_whatsapp.h"

using namespace kaldo;
using namespace kaldo::essai;
using Json = nlohmann::json;

namespace {

Json message(const std::string& id, int64_t t, bool de_moi = false) {
  return {{"type", "message"}, {"id", id}, {"chatId", "33612345678@c.us"}, {"fromMe", de_moi}, {"t", t}};
}

// Connected, and the link has announced itself: the gateway asks for the
// synchronisation only then (a request is forgotten at every connection).
void connecte(PasserelleNode& p) {
  ASSERT_FALSE(p.attendre("CONNEXION ").empty());
  ASSERT_TRUE(p.recu_nomme("device.state").is_object());
}

// The scripts evaluated in the WhatsApp view once the posted work has run.
std::vector<std::string> scripts_synchro(BancLien& b) {
  b.coquille.executer_postes();
  std::vector<std::string> r;
  const std::vector<std::string> evalues = b.coquille.vue("whatsapp")->evalues;
  for (const auto& s : evalues)
    if (s.find("synchroniser(") != std::string::npos) r.push_back(s);
  return r;
}

// The gateway asks for the synchronisation, and the link took it.
void synchro_demandee(PasserelleNode& p, BancLien& b, LienBureau& lien) {
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", Json::object()}});
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard g(lien.boite_verrou);
    return lien.boite.active;
  }));
}

CurseurSync curseur_de(LienBureau& lien) {
  std::lock_guard g(lien.boite_verrou);
  return lien.boite.curseur;
}

TEST(LienSync, DemandeConsigneLotsAccusesEtCurseur) {
  PasserelleNode p;
  BancLien b;
  vue_whatsapp_creer(b.coquille);
  auto lien = b.lien_lancer(b.identite(p));
  connecte(p);
  b.pret();

  // Items before the request are ignored.
  lien->sync_recevoir("initial", {message("avant", 10)});
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", Json::object()}});
  ASSERT_TRUE(b.attendre_que([&] { return !scripts_synchro(b).empty(); }));
  EXPECT_EQ(scripts_synchro(b).front(),
            "(function(){if(window.__kaldoWa&&window.__kaldoWa.synchroniser){window.__kaldoWa.synchroniser("
            "{\"depuis\":null,\"discussions\":50,\"messages\":30,\"jours\":30,\"max\":2000});}})();");

  std::vector<Json> items;
  for (int i = 0; i < 150; ++i) items.push_back(message("m" + std::to_string(i), 1'700'000'000 + i));
  lien->sync_recevoir("initial", items);
  auto l1 = p.recu_nomme("wa.lot");
  ASSERT_TRUE(l1.is_object()) << l1;
  EXPECT_EQ(l1["seq"], 1);
  ASSERT_EQ(l1["items"].size(), 100u);
  EXPECT_EQ(l1["items"][0]["id"], "m0");
  EXPECT_EQ(l1["items"][0]["typeContenu"], "inconnu");
  auto l2 = p.recu_nomme("wa.lot");
  EXPECT_EQ(l2["seq"], 2);
  EXPECT_EQ(l2["items"].size(), 50u);
  ASSERT_TRUE(b.attendre_que([&] { return curseur_de(*lien).vus.size() == 150; }));
  auto c = curseur_de(*lien);
  EXPECT_EQ(c.chats.at("33612345678@c.us"), 1'700'000'149);
  EXPECT_EQ(c.seq, 2u);
  // Saved: the cursor as merged, no batch pending.
  ASSERT_TRUE(b.attendre_que([&] { return curseur_sync_charger(b.donnees).vus.size() == 150; }));
  EXPECT_TRUE(lots_charger(b.donnees).empty());

  // A later start resumes 300 s before the newest acknowledged chat; none
  // while a logout runs.
  b.moteur->deconnexion_en_cours = true;
  synchronisation_lancer(b.app(), *b.moteur);
  EXPECT_EQ(scripts_synchro(b).size(), 1u);
  b.moteur->deconnexion_en_cours = false;
  synchronisation_lancer(b.app(), *b.moteur);
  ASSERT_EQ(scripts_synchro(b).size(), 2u);
  EXPECT_NE(scripts_synchro(b).back().find("{\"depuis\":1699999849,"), std::string::npos) << scripts_synchro(b).back();
}

TEST(LienSync, LotSansReponseRefuseEtRejoueApresRedemarrage) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  connecte(p);
  synchro_demandee(p, b, *lien);
  p.commander({{"accuser", false}});
  lien->sync_recevoir("initial", {message("a", 100), message("b", 200)});

  // Unanswered: the same batch 20 s after its emission, same number. (The
  // instants are read when the test sees the events, a little late: bounds
  // are kept loose by one second.)
  auto premier = p.recu_nomme("wa.lot");
  ASSERT_TRUE(premier.is_object());
  EXPECT_EQ(premier["seq"], 1);
  uint64_t t1 = b.horloge->monotone_ms();
  auto second = p.recu_nomme("wa.lot", 20'000);
  uint64_t t2 = b.horloge->monotone_ms();
  EXPECT_EQ(second, premier);
  EXPECT_GE(t2 - t1, 19'000u);
  EXPECT_EQ(lots_charger(b.donnees).size(), 1u);

  // Refused: again after 10 s.
  p.commander({{"reponse", {{"wa.lot", {{"ok", false}}}}}});
  auto troisieme = p.recu_nomme("wa.lot", 25'000);
  uint64_t t3 = b.horloge->monotone_ms();
  auto quatrieme = p.recu_nomme("wa.lot", 20'000);
  uint64_t t4 = b.horloge->monotone_ms();
  EXPECT_EQ(troisieme, premier);
  EXPECT_EQ(quatrieme, premier);
  EXPECT_GE(t4 - t3, 9'000u);
  EXPECT_LT(t4 - t3, 19'000u);

  // A restart from the files: nothing leaves until the gateway asks, then the batch.
  b.arreter_tout();
  p.commander({{"reponse", {{"wa.lot", {{"ok", true}, {"seq", 1}}}}}});
  Identite relue = b.identite(p);
  b.crochets->base_passerelle = relue.u;
  relue.u = "https://" + hote_passerelle_configure();
  ASSERT_TRUE(identite_ecrire(b.donnees, relue).ok());
  bureau_demarrer(b.app(), b.moteur);
  auto relance = b.lien();
  ASSERT_NE(relance, nullptr);
  ASSERT_NE(relance, lien);
  connecte(p);
  EXPECT_TRUE(p.recu_nomme("wa.lot", 1'000).is_null());
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", Json::object()}});
  EXPECT_EQ(p.recu_nomme("wa.lot"), premier);
  ASSERT_TRUE(b.attendre_que([&] { return curseur_sync_charger(b.donnees).vus.size() == 2; }));
  EXPECT_TRUE(lots_charger(b.donnees).empty());
  EXPECT_EQ(curseur_de(*relance).seq, 1u);
}

TEST(LienSync, UnLotQuiNAPasPuEtreEcritNePartQuApresUneSauvegardeReussie) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  connecte(p);
  synchro_demandee(p, b, *lien);
  // The batches' file cannot be written (its name is taken by a folder).
  const auto lots = b.donnees / "wa-sync-lots.json";
  std::filesystem::create_directories(lots / "x");
  lien->sync_recevoir("initial", {message("a", 100)});
  // Saved again after 10 s, in vain: the batch has not left, and the
  // failure was told once.
  const std::string echec = "Bureau : lots de la boîte partagée non sauvegardé (Is a directory)";
  ASSERT_TRUE(b.ligne_attendre(echec));
  const uint64_t premier = fichier_differe_dernier(lots).numero;
  ASSERT_TRUE(b.attendre_que([&] {
    const auto dernier = fichier_differe_dernier(lots);
    return dernier.numero > premier && fichier_differe_etat(dernier) == EtatJeton::echoue;
  }));
  EXPECT_TRUE(p.recu_nomme("wa.lot", 300).is_null());
  EXPECT_EQ(b.instants(echec).size(), 1u);
  std::filesystem::remove_all(lots);
  auto lot = p.recu_nomme("wa.lot");
  ASSERT_TRUE(lot.is_object());
  EXPECT_EQ(lot["seq"], 1);
  EXPECT_EQ(lot["items"][0]["id"], "a");
}

TEST(LienSync, RecusDesItemsEnAccusesDOrdre) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  connecte(p);
  {
    std::lock_guard g(lien->index.verrou);
    lien->index.entrees["wa-1"] = EntreeIndex{"A1", "M1", "C1", 10, 1};
  }
  // Not active: receipts still go.
  lien->sync_recevoir("direct", {Json{{"type", "statut"}, {"id", "wa-1"}, {"ack", 3}}});
  auto ack = p.recu_nomme("message.ack");
  EXPECT_EQ(ack["state"], "READ");
  EXPECT_EQ(ack["attemptId"], "A1");
  EXPECT_EQ(ack["messageId"], "M1");
  ASSERT_TRUE(b.attendre_que([&] {
    auto t = fichier_bureau_lire(b.donnees, FICHIER_INDEX);
    return t && t->find("\"ack\":3") != std::string::npos;
  }));
  // Lower or equal levels later: nothing more.
  lien->sync_recevoir("direct", {Json{{"type", "statut"}, {"id", "wa-1"}, {"ack", 2}},
                                 Json{{"type", "message"}, {"id", "wa-1"}, {"fromMe", true}, {"ack", 3},
                                      {"chatId", "33612345678@c.us"}, {"t", 5}}});
  EXPECT_TRUE(p.recu_nomme("message.ack", 1'000).is_null());
}

}  // namespace
