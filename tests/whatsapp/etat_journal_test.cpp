// The engine snapshot of wa_etat, the local journal and the Passerelle swap.
#include <gtest/gtest.h>

#include <thread>

#include "banc_moteur.h"
#include "whatsapp/commandes_wa.h"

namespace kaldo::essai {
namespace {

// A gateway whose answers to the two questions asked under the engine mutex
// come while another thread waits for that mutex, as the desk link's would.
class PasserelleLente final : public Passerelle {
 public:
  explicit PasserelleLente(MoteurWa& m) : m_(m) {}
  void publier(const EvenementMoteur&) override {}
  std::vector<EntreeJournal> journal_lire() override { return {}; }
  std::string nom_passerelle() override {
    // Someone is queued on the engine mutex meanwhile; answering must not
    // need it.
    attente = std::thread([this] { std::lock_guard<std::mutex> g(m_.donnees_verrou); });
    return "vartelo";
  }
  bool est_connectee() override { return true; }
  std::optional<nlohmann::json> consigne_rattrapage() override { return std::nullopt; }
  void sync_recevoir(std::string, std::vector<nlohmann::json>) override {}
  std::optional<nlohmann::json> consigne_sync() override { return std::nullopt; }
  void media_recevoir(EvenementMedia) override {}

  std::thread attente;

 private:
  MoteurWa& m_;
};

TEST(Instantane, JusteApresLeDemarrageWhatsAppEteint) {
  auto horloge = std::make_shared<HorlogeFactice>();
  MoteurWa moteur(std::nullopt, Reglages{}, {}, horloge, std::make_shared<AleatoireGraine>(1));
  horloge->avancer_s(12.7);
  EXPECT_EQ(instantane_json(wa_instantane(moteur)),
            R"({"actif":false,"etat":"deconnecte","raison":"demarrage","visible":false,"en_file":0,)"
            R"("en_cours":null,"envois_heure":0,"envois_jour":0,"reglages":{"actif":false,)"
            R"("delai_min_s":20,"delai_max_s":60,"plafond_heure":30,"plafond_jour":150,)"
            R"("sync_discussions":50,"sync_messages":30,"sync_jours":30},"silence_s":12,)"
            R"("dernier_evenement_s":null,"info":null,"passerelle":"locale","passerelle_connectee":false})");
  auto commande = commande_wa_etat(moteur);
  ASSERT_TRUE(commande.ok());
  EXPECT_EQ((*commande)["raison"], "demarrage");
  EXPECT_EQ((*commande)["passerelle"], "locale");
}

TEST(Instantane, EtatEffectifFenetresEtActifDuDemarrage) {
  BancMoteur b;
  b.evenement(web::Info{"4.6.0", "2.3", "UA"});
  b.horloge->avancer_s(3.9);
  const int64_t t = b.unix();
  b.donnees([&](DonneesMoteur& d) {
    d.etat = EtatWa::pret;
    d.restriction = "tos_block";
    d.historique = {t - 86400, t - 86399, t - 3600, t - 3599, t};
    return 0;
  });
  b.moteur->actif = true;  // switched on later (pairing)
  auto s = wa_instantane(*b.moteur);
  EXPECT_EQ(s.etat, EtatWa::restreint);
  EXPECT_EQ(s.raison, "tos_block");
  EXPECT_EQ(s.envois_heure, 2u);  // 3,599 s and 0 s; 3,600 s is out
  EXPECT_EQ(s.envois_jour, 4u);
  EXPECT_TRUE(s.actif);
  EXPECT_FALSE(s.reglages.actif);  // the value of start-up
  EXPECT_EQ(s.dernier_evenement_s, 3u);
  EXPECT_EQ(s.silence_s, 3u);
  EXPECT_FALSE(wa_resume(*b.moteur).pret);
}

TEST(Instantane, LaPasserelleRepondSansLeVerrouDuMoteur) {
  BancMoteur b;
  auto lente = std::make_shared<PasserelleLente>(*b.moteur);
  b.moteur->passerelle_remplacer(lente);
  auto s = wa_instantane(*b.moteur);
  EXPECT_EQ(s.passerelle, "vartelo");
  EXPECT_TRUE(s.passerelle_connectee);
  // The waiting thread gets the mutex once the snapshot is done.
  lente->attente.join();
}

TEST(Journal, GardeLes200DerniersAvecLeurHeure) {
  auto horloge = std::make_shared<HorlogeFactice>(1'000);
  PasserelleLocale p(horloge);
  Diagnostics diag;
  for (int i = 0; i < 201; ++i) {
    p.publier(evt::Depart{"d" + std::to_string(i)});
    horloge->avancer_s(1);
  }
  auto j = p.journal_lire();
  ASSERT_EQ(j.size(), 200u);
  EXPECT_EQ(j.front(), (EntreeJournal{1'001, evt::Depart{"d1"}}));
  EXPECT_EQ(j.back(), (EntreeJournal{1'200, evt::Depart{"d200"}}));
  EXPECT_EQ(diag.lignes().size(), 201u);
  EXPECT_EQ(diag.lignes()[0], R"(WhatsApp : {"type":"depart","id":"d0"})");
}

TEST(Journal, FormeJsonEtCommandeSurLaPasserelleCourante) {
  BancMoteur b;
  auto locale = std::make_shared<PasserelleLocale>(b.horloge);
  b.moteur->passerelle_remplacer(locale);
  Diagnostics diag;
  EXPECT_EQ(*commande_wa_journal(*b.moteur), nlohmann::json::array());
  evenements_publier(*b.moteur, {evt::Etat{EtatWa::pret, std::nullopt},
                                 evt::Entrant{"k", std::nullopt, "Léa", "t", 5, std::nullopt}});
  const std::string t = std::to_string(b.unix());
  EXPECT_EQ(journal_json(locale->journal_lire()),
            R"([{"t":)" + t + R"(,"evenement":{"type":"etat","etat":"pret","raison":null}},)"
            R"({"t":)" + t + R"(,"evenement":{"type":"entrant","id":"k","de":null,"nom":"Léa",)"
            R"("texte":"t","horodatage":5,"type_message":null}}])");
  EXPECT_EQ(diag.lignes()[0], R"(WhatsApp : {"type":"etat","etat":"pret","raison":null})");
  EXPECT_EQ(commande_wa_journal(*b.moteur)->size(), 2u);

  // After a swap only what was published since shows.
  auto ancienne = b.moteur->passerelle_lire();
  b.moteur->passerelle_remplacer(std::make_shared<PasserelleLocale>(b.horloge));
  EXPECT_EQ(commande_wa_journal(*b.moteur)->size(), 0u);
  EXPECT_EQ(ancienne->journal_lire().size(), 2u);  // a holder keeps the old one alive
}

// A page's text in an event leaves its line one line of JSON, each text cut
// as a diagnostic quotes it; the journal keeps the event whole.
TEST(Journal, LigneDUnEvenementUneLigneDeJsonBornee) {
  auto horloge = std::make_shared<HorlogeFactice>(1'000);
  PasserelleLocale p(horloge);
  Diagnostics diag;
  const std::string detail = "a\nKALDO : forgée\xC2\x85\xE2\x80\xA8\xFF" + std::string(10'000, 'z');
  p.publier(evt::Echec{"e1", "erreur_wa", detail});
  ASSERT_EQ(diag.lignes().size(), 1u);
  const std::string ligne = diag.lignes()[0];
  EXPECT_EQ(ligne.find('\n'), std::string::npos);
  EXPECT_LT(ligne.size(), 500u);
  ASSERT_TRUE(ligne.starts_with("WhatsApp : {"));
  auto v = nlohmann::json::parse(ligne.substr(11));
  EXPECT_EQ(v["detail"], "a\nKALDO : forgée\xC2\x85\xE2\x80\xA8\xEF\xBF\xBD" + std::string(277, 'z') + "… [coupé, " +
                             std::to_string(detail.size()) + " octets]");
  EXPECT_EQ(v["id"], "e1");
  EXPECT_EQ(p.journal_lire().at(0).evenement, EvenementMoteur(evt::Echec{"e1", "erreur_wa", detail}));
}

TEST(Journal, EnvoisEchouerEtRestrictionPoser) {
  DonneesMoteur echouees;
  echouees.file = {{"a", "1", "x", {}}, {"b", "1", "x", {}}, {"c", "1", "x", {}}};
  // "z" is in flight: it stays a duplicate.
  echouees.ids_recents = {"a", "z", "b", "c"};
  ListeEvenements l;
  envois_echouer(echouees, "pas_pret", l);
  EXPECT_TRUE(echouees.file.empty());
  EXPECT_EQ(echouees.ids_recents, std::deque<std::string>{"z"});
  EXPECT_EQ(textes(l), (std::vector<std::string>{
                           R"({"type":"echec","id":"a","code":"pas_pret","detail":null})",
                           R"({"type":"echec","id":"b","code":"pas_pret","detail":null})",
                           R"({"type":"echec","id":"c","code":"pas_pret","detail":null})"}));
  DonneesMoteur d;
  d.restriction = "tos_block";
  d.file.push_back({"q", "1", "x", {}});
  l.clear();
  restriction_poser(d, "erreurs_repetees", l);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(d.file.size(), 1u);
  EXPECT_EQ(d.restriction, "tos_block");
}

}  // namespace
}  // namespace kaldo::essai
