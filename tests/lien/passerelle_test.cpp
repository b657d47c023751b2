// The desk link against the scripted gateway: connection and authentication,
// refusal, back-off, orders and their reports, acknowledgements withheld and
// reports sent again after a reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "banc_lien.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/rapports.h"
#include "bureau/recus.h"
#include "plateforme/fichiers.h"
#include "support/fsync_crochet.h"

#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

namespace kaldo::essai {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::HasSubstr;

const std::string CONNECTE = "Bureau : connecté à la passerelle";
const std::string FERMEE = "Bureau : socket fermée par le serveur, vérification de l'appareil";

nlohmann::json connexion(PasserelleNode& p) {
  auto r = p.attendre("CONNEXION ");
  if (r.empty()) return nullptr;
  return nlohmann::json::parse(r.substr(r.find(' ') + 1));
}

// The send that "wa-moteur" would hand to the page, taken out of the queue.
std::optional<Envoi> envoi_prendre(MoteurWa& moteur) {
  std::lock_guard v(moteur.donnees_verrou);
  if (moteur.donnees.file.empty()) return std::nullopt;
  Envoi e = moteur.donnees.file.front();
  moteur.donnees.file.pop_front();
  return e;
}

// The page's answers for a send: handed over, then sent with its WhatsApp id.
void page_envoie(MoteurWa& moteur, const std::string& id, const std::string& wa_id) {
  evenements_publier(moteur, {evt::Depart{id}, evt::Accuse{id, wa_id, 1}});
}

std::optional<Ordre> ordre(LienBureau& lien, const std::string& id) {
  std::lock_guard v(lien.registre_verrou);
  auto i = lien.registre.find(id);
  if (i == lien.registre.end()) return std::nullopt;
  return i->second;
}

TEST(LienPasserelle, AuthentificationPuisEtatDeLAppareilAChaqueConnexion) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));

  EXPECT_EQ(connexion(p), (nlohmann::json{{"appVersion", "0.5.0"}, {"kind", "bureau"}, {"protocol", 3},
                                          {"token", "jeton-1"}}));
  auto etat = p.recu();
  EXPECT_EQ(etat.nom, "device.state");
  EXPECT_EQ(etat.donnee, (nlohmann::json{{"capacites", {"wa.sync.v1", "wa.media.v1"}},
                                         {"etat", "deconnecte"},
                                         {"hasSms", false},
                                         {"permissions", nlohmann::json::object()},
                                         {"raison", "demarrage"},
                                         {"whatsappPackage", "wa-web"},
                                         {"whatsappReady", false}}));
  EXPECT_TRUE(b.attendre_que([&] { return lien->est_connectee(); }));
  EXPECT_EQ(lien->nom_passerelle(), "vartelo");

  // The gateway drops the socket: a new connection, the state first again,
  // WhatsApp ready by now.
  b.pret();
  p.recu_nomme("device.state");
  p.commander({{"deconnecter", true}});
  EXPECT_FALSE(connexion(p).is_null());
  auto encore = p.recu();
  EXPECT_EQ(encore.nom, "device.state");
  EXPECT_EQ(encore.donnee["whatsappReady"], true);
  EXPECT_EQ(encore.donnee["etat"], "pret");
  EXPECT_TRUE(b.ligne_attendre(CONNECTE, 2));
  EXPECT_THAT(b.lignes_bureau(), Contains(FERMEE));
}

TEST(LienPasserelle, RefusDuJetonDetacheLePosteUneSeuleFoisEtFinitLeFil) {
  PasserelleNode p(nlohmann::json{{"refuser", "jeton-1"}});
  BancLien b;
  std::filesystem::path identite = b.donnees / "bureau.json";
  for (auto nom : {"bureau.json", "bureau-ordres.json", "bureau-evenements.json", "wa-entrants.json",
                   "wa-sync.json", "wa-sync-lots.json", "bureau-wa-ids.json"})
    std::ofstream(b.donnees / nom) << "{}";
  auto lien = b.lien_lancer(b.identite(p));

  ASSERT_TRUE(b.fils_finis());
  EXPECT_TRUE(lien->arret.load());
  const std::string refus =
      "Bureau : appareil refusé par la passerelle (jeton inconnu ou type incohérent), poste détaché";
  auto lignes = b.lignes_bureau();
  ASSERT_GE(lignes.size(), 2u);
  EXPECT_THAT(lignes[0], HasSubstr("invalid token"));
  EXPECT_EQ(std::count(lignes.begin(), lignes.end(), refus), 1);
  // One attempt only.
  EXPECT_FALSE(p.attendre("REFUS ").empty());
  EXPECT_EQ(p.attendre("REFUS ", 300), "");

  // Identity and files gone, the local journal holds the alert, the logout started.
  for (const auto& f : std::filesystem::directory_iterator(b.donnees)) ADD_FAILURE() << f.path();
  EXPECT_EQ(b.lien(), nullptr);
  auto passerelle = b.moteur->passerelle_lire();
  EXPECT_EQ(passerelle->nom_passerelle(), "locale");
  auto journal = passerelle->journal_lire();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].evenement, EvenementMoteur(evt::Alerte{"appareil_detache", std::nullopt}));
  EXPECT_TRUE(b.moteur->deconnexion_en_cours.load());
  EXPECT_THAT(b.fils_notes, Contains("wa-deconnexion"));
}

// The gateway's refusal text is quoted: one line, bounded, its line breaks
// escaped, so it forges no other line; the refusal is still read from the
// whole text, whose words come past the quoted part.
TEST(LienPasserelle, TexteDeRefusLongEtMultiligneDonneUneLigneBornee) {
  const std::string texte = "refus\nKALDO : ligne forgée\n" + std::string(100'000, 'x') + " invalid token";
  PasserelleNode p(nlohmann::json{{"refuser", "jeton-1"}, {"texte_refus", texte}});
  BancLien b;
  b.lien_lancer(b.identite(p));

  ASSERT_TRUE(b.fils_finis());
  for (const auto& l : b.lignes()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_FALSE(l.starts_with("KALDO : ligne forgée")) << l;
    EXPECT_LE(l.size(), 400u) << l.substr(0, 100);
  }
  auto lignes = b.lignes_bureau();
  ASSERT_GE(lignes.size(), 2u);
  EXPECT_EQ(lignes[0], "Bureau : refus\\u000AKALDO : ligne forgée\\u000A" +
                           std::string(CITATION_OCTETS_MAX - 38, 'x') + "… [coupé, " + std::to_string(texte.size()) +
                           " octets]");
  EXPECT_EQ(lignes[1], "Bureau : appareil refusé par la passerelle (jeton inconnu ou type incohérent), poste détaché");
}

TEST(LienPasserelle, ServeurQuiFermeAussitotDonneLaLigneEtDesAttentesCroissantes) {
  PasserelleNode p(nlohmann::json{{"fermer", 3}});
  // At each connection, the back-off the loop chose before that attempt.
  std::mutex m;
  std::vector<uint64_t> choisies;
  BancLien b;
  auto lien = std::make_shared<LienBureau>(b.donnees, b.moteur, b.horloge);
  b.en_ligne = [&m, &choisies, l = lien.get()](std::string_view ligne) {
    if (ligne != CONNECTE) return;
    std::lock_guard g(m);
    choisies.push_back(l->derniere_attente_ms.load());
  };
  b.lien_lancer(b.identite(p), lien);

  ASSERT_TRUE(b.ligne_attendre(FERMEE, 3));
  ASSERT_TRUE(b.ligne_attendre(CONNECTE, 4));
  auto t = b.instants(FERMEE);
  auto c = b.instants(CONNECTE);
  std::lock_guard g(m);
  ASSERT_GE(choisies.size(), 4u);
  EXPECT_EQ(choisies[0], 0u);
  // Such short connections keep the counter: the back-off doubles, jitter
  // within a quarter. The loop waits it out on its clock before the next
  // connection, which the connection's own time only lengthens.
  const std::pair<uint64_t, uint64_t> bornes[] = {{1000, 1250}, {2000, 2500}, {4000, 5000}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(choisies[i + 1], bornes[i].first) << i;
    EXPECT_LE(choisies[i + 1], bornes[i].second) << i;
    EXPECT_GE(c[i + 1] - t[i], choisies[i + 1]) << i;
  }
}

// The server's close reaches the socket, which refuses emissions from then
// on, while its handler is held back: the loop meets the closed socket on its
// next emission, not through the handler, and must still take the loss for
// the server's close (the device check, the line) rather than an ordinary one.
TEST(LienPasserelle, FermetureDuServeurQueLaBoucleCroiseResteUneFermeture) {
  PasserelleNode p;
  BancLien b;
  auto lien = std::make_shared<LienBureau>(b.donnees, b.moteur, b.horloge);
  std::atomic<bool> retenue{false};
  // The first close only: held until the loop has seen the emission fail and
  // left its turns.
  b.crochets->fermeture_pause = [&retenue, &b, l = lien.get()] {
    if (retenue.exchange(true)) return;
    EXPECT_TRUE(b.attendre_que([l] { return !l->est_connectee(); }));
  };
  b.lien_lancer(b.identite(p), lien);
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  ASSERT_TRUE(b.attendre_que([&] { return lien->est_connectee(); }));

  p.commander({{"deconnecter", true}});
  ASSERT_TRUE(b.attendre_que([&] { return retenue.load(); }));
  // A state to tell, on a socket that is closed by now.
  wa_evenement_traiter(*b.moteur, web::Etat{EtatWa::qr, std::nullopt});

  ASSERT_TRUE(b.ligne_attendre(CONNECTE, 2));
  auto lignes = b.lignes_bureau();
  auto ou = [&](const std::string& l) { return std::find(lignes.begin(), lignes.end(), l) - lignes.begin(); };
  auto refus = ou("Bureau : device.state non émis (socket fermée)");
  auto fermee = ou(FERMEE);
  auto seconde = std::find(std::find(lignes.begin(), lignes.end(), CONNECTE) + 1, lignes.end(), CONNECTE) -
                 lignes.begin();
  EXPECT_LT(refus, fermee);
  EXPECT_LT(fermee, seconde);
  EXPECT_THAT(lignes, Not(Contains(HasSubstr("connexion perdue"))));
}

TEST(LienPasserelle, OrdreAdmisEnvoyeParLaPageEtRapporteUneSeuleFois) {
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());

  nlohmann::json ordre_ = {{"attemptId", "  A1#2 "}, {"phoneNumber", "+33 6 12 34 56 78"},
                           {"content", "Bonjour"}, {"clientMessageId", "c-9"}};
  p.commander({{"emettre", "message.send"}, {"donnee", ordre_}});
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "A1#2").has_value(); }));
  auto o = *ordre(*lien, "A1#2");
  EXPECT_EQ(o.message_id, "A1");
  EXPECT_EQ(o.etat, EtatOrdre::en_file);
  EXPECT_EQ(o.cmid, std::optional<std::string>("c-9"));
  auto envoi = envoi_prendre(*b.moteur);
  ASSERT_TRUE(envoi);
  EXPECT_EQ(envoi->id, "A1#2");
  EXPECT_EQ(envoi->to, "33612345678");

  page_envoie(*b.moteur, "A1#2", "wamid.1");
  EXPECT_EQ(p.recu_nomme("message.ack"),
            (nlohmann::json{{"attemptId", "A1#2"}, {"messageId", "A1"}, {"state", "SENT"}, {"waMessageId", "wamid.1"}}));
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "A1#2")->ack_serveur; }));

  // The gateway repeats the order: its report again, no second send.
  p.commander({{"emettre", "message.send"}, {"donnee", ordre_}});
  EXPECT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
  EXPECT_FALSE(envoi_prendre(*b.moteur));
}

TEST(LienPasserelle, OrdresRefusesAvecLeurCode) {
  // Nothing acknowledged: an acknowledgement would save the registry too.
  PasserelleNode p(nlohmann::json{{"accuser", false}});
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());

  // Only an order stored rewrites the registry.
  auto ecritures = [&] { return fichier_differe_dernier(b.donnees / "bureau-ordres.json").numero; };
  struct Cas {
    nlohmann::json ordre;
    std::string evenement;
    nlohmann::json attendu;
    bool ecrit;
  };
  const Cas cas[] = {
      {{{"attemptId", "B1"}, {"channel", "sms"}, {"phoneNumber", "0612"}, {"content", "x"}},
       "message.refused",
       {{"attemptId", "B1"}, {"messageId", "B1"}, {"code", "canal_non_pris_en_charge"},
        {"detail", "cette application ne gère que WhatsApp"}},
       false},
      {{{"attemptId", "B2#1"}, {"messageId", "M2"}, {"phoneNumber", "0612"}, {"content", 5}},
       "message.refused",
       {{"attemptId", "B2#1"}, {"messageId", "M2"}, {"code", "requete_invalide"},
        {"detail", "phoneNumber ou content manquant"}},
       false},
      {{{"attemptId", "B3"}, {"channel", "WhatsApp"}, {"phoneNumber", "abc"}, {"content", "x"}},
       "message.ack",
       {{"attemptId", "B3"}, {"messageId", "B3"}, {"state", "FAILED"}, {"error", "abc"},
        {"errorCode", "numero_invalide"}},
       true},
      // The same order again: its report, nothing changed.
      {{{"attemptId", "B3"}, {"channel", "WhatsApp"}, {"phoneNumber", "abc"}, {"content", "x"}},
       "message.ack",
       {{"attemptId", "B3"}, {"messageId", "B3"}, {"state", "FAILED"}, {"error", "abc"},
        {"errorCode", "numero_invalide"}},
       false},
  };
  for (const auto& c : cas) {
    auto avant = ecritures();
    p.commander({{"emettre", "message.send"}, {"donnee", c.ordre}});
    auto r = p.recu();
    EXPECT_EQ(r.nom, c.evenement) << c.ordre;
    EXPECT_EQ(r.donnee, c.attendu) << c.ordre;
    EXPECT_EQ(ecritures() != avant, c.ecrit) << c.ordre;
  }
  EXPECT_FALSE(ordre(*lien, "B1"));
  EXPECT_FALSE(ordre(*lien, "B2#1"));
  EXPECT_EQ(ordre(*lien, "B3")->etat, EtatOrdre::echoue);

  // Without attemptId: a line, no answer. WhatsApp not ready: the admission's
  // code, nothing recorded.
  p.commander({{"emettre", "message.send"}, {"donnee", {{"phoneNumber", "0612"}, {"content", "x"}}}});
  wa_evenement_traiter(*b.moteur, web::Etat{EtatWa::qr, std::nullopt});
  p.recu_nomme("device.state");
  auto avant = ecritures();
  p.commander({{"emettre", "message.send"},
               {"donnee", {{"attemptId", "B4"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
  auto r = p.recu_nomme("message.refused");
  EXPECT_EQ(r["attemptId"], "B4");
  EXPECT_EQ(r["code"], "pas_pret");
  EXPECT_FALSE(ordre(*lien, "B4"));
  EXPECT_EQ(ecritures(), avant);
  EXPECT_THAT(b.lignes_bureau(), Contains("Bureau : message.send sans attemptId, ignoré"));
}

// An id past the bound is never stored: the registry, its file and the outbox
// stay small whatever the gateway sends.
TEST(LienPasserelle, IdentifiantsTropLongsRefusesSansRienGarder) {
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());

  const std::string trop_long(ID_ORDRE_OCTETS_MAX + 1, 'x');
  const std::string a_la_borne(ID_ORDRE_OCTETS_MAX, 'y');
  auto refus = [](const char* attempt, const char* message) {
    return nlohmann::json{{"attemptId", attempt}, {"messageId", message}, {"code", "requete_invalide"},
                          {"detail", "identifiant trop long"}};
  };
  struct Cas {
    nlohmann::json ordre;
    nlohmann::json attendu;
  };
  const Cas cas[] = {
      {{{"attemptId", "L1"}, {"messageId", trop_long}, {"phoneNumber", "12"}, {"content", "x"}}, refus("L1", "L1")},
      {{{"attemptId", "L2#3"}, {"clientMessageId", trop_long}, {"phoneNumber", "12"}, {"content", "x"}},
       refus("L2#3", "L2")},
  };
  for (const auto& c : cas) {
    p.commander({{"emettre", "message.send"}, {"donnee", c.ordre}});
    auto r = p.recu();
    EXPECT_EQ(r.nom, "message.refused");
    EXPECT_EQ(r.donnee, c.attendu);
  }
  // An attemptId past the bound: a line and no answer; the next order, with
  // ids at the bound, is the next one answered.
  p.commander({{"emettre", "message.send"},
               {"donnee", {{"attemptId", trop_long}, {"phoneNumber", "12"}, {"content", "x"}}}});
  p.commander({{"emettre", "message.send"},
               {"donnee", {{"attemptId", a_la_borne}, {"messageId", a_la_borne}, {"clientMessageId", a_la_borne},
                           {"phoneNumber", "12"}, {"content", "x"}}}});
  auto r = p.recu();
  EXPECT_EQ(r.nom, "message.ack");
  EXPECT_EQ(r.donnee["attemptId"], a_la_borne);
  EXPECT_EQ(r.donnee["state"], "FAILED");
  {
    std::lock_guard v(lien->registre_verrou);
    ASSERT_EQ(lien->registre.size(), 1u);
    EXPECT_EQ(lien->registre.begin()->first, a_la_borne);
  }
  EXPECT_THAT(b.lignes_bureau(),
              Contains("Bureau : message.send à l'attemptId trop long (" + std::to_string(trop_long.size()) +
                       " octets), ignoré"));
}

TEST(LienPasserelle, UnOrdreQueLeRegistreNePeutEnregistrerEstRefuseEtPrisUneFoisLeDisqueRevenu) {
  // The registry can no longer be written (its name is taken by a folder, as
  // a full disk would refuse it), and a save of it has failed: the order is
  // refused at once as "try again", nothing reaches the engine. Once the disk
  // takes the registry again the link saves it by itself, and the same
  // attemptId is taken, sent once and reported once.
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  const auto registre = b.donnees / "bureau-ordres.json";
  std::filesystem::create_directories(registre / "x");
  {
    std::lock_guard v(lien->registre_verrou);
    registre_sauver(*lien);
  }
  const std::string echec = "Bureau : registre des ordres non sauvegardé (Is a directory)";
  ASSERT_TRUE(b.ligne_attendre(echec));

  const nlohmann::json ordre_ = {{"attemptId", "D1#1"}, {"phoneNumber", "+33 6 12 34 56 78"}, {"content", "Bonjour"}};
  for (int i = 0; i < 2; ++i) {
    p.commander({{"emettre", "message.send"}, {"donnee", ordre_}});
    EXPECT_EQ(p.recu_nomme("message.refused"),
              (nlohmann::json{{"attemptId", "D1#1"}, {"messageId", "D1"}, {"code", "pas_pret"},
                              {"detail", "registre des ordres non enregistrable (Is a directory)"}}));
    EXPECT_FALSE(ordre(*lien, "D1#1"));
    EXPECT_FALSE(envoi_prendre(*b.moteur));
  }

  std::filesystem::remove_all(registre);
  ASSERT_TRUE(b.ligne_attendre("Bureau : registre des ordres de nouveau sauvegardé"));
  p.commander({{"emettre", "message.send"}, {"donnee", ordre_}});
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "D1#1").has_value(); }));
  auto envoi = envoi_prendre(*b.moteur);
  ASSERT_TRUE(envoi);
  EXPECT_EQ(envoi->id, "D1#1");
  page_envoie(*b.moteur, "D1#1", "wamid.D1");
  EXPECT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
  // Repeated once more: its outcome again, never a second send.
  p.commander({{"emettre", "message.send"}, {"donnee", ordre_}});
  EXPECT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
  EXPECT_FALSE(envoi_prendre(*b.moteur));
  // One line when the registry could no longer be written, one when it could again.
  EXPECT_EQ(b.instants(echec).size(), 1u);
  EXPECT_EQ(b.instants("Bureau : registre des ordres de nouveau sauvegardé").size(), 1u);
}

TEST(LienPasserelle, UnDisqueAUnBlocPresDuRegistreRefuseLOrdreALAccueilSansJamaisLeRendre) {
  // The disk has room for the registry as it is, not for it with one more
  // order leaving, and the gateway sends its order again every second for a
  // minute. The intake finds it out before the order reaches the engine: it
  // is refused with the disk's cause from the first time on, never admitted
  // to be given back, though the registry as it is still saves; the minute
  // costs one line, for the registry's saves. Once the disk has room the
  // link finds it by itself (one line), and the same attemptId is taken,
  // sent once, reported once.
  PasserelleNode p;
  BancLien b;
  ASSERT_TRUE(vue_whatsapp_poser(b.coquille, b.app()));
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  const auto registre = b.donnees / "bureau-ordres.json";
  {
    std::lock_guard v(lien->registre_verrou);
    registre_sauver(*lien);
  }
  fichiers_bureau_attendre();
  const std::string avant = fichier_lire(registre).valeur();
  DisqueBorne disque(b.donnees.string() + "/", avant.size() + 100);

  const nlohmann::json ordre_ = {{"attemptId", "C1#1"}, {"phoneNumber", "+33 6 12 34 56 78"}, {"content", "Bonjour"}};
  auto recevoir = [&] { p.commander({{"emettre", "message.send"}, {"donnee", ordre_}}); };
  auto scripts = [&] {
    size_t n = 0;
    const auto vue = b.coquille.vue("whatsapp");
    for (const auto& s : vue->evalues) n += id_du_script_envoi(s) == "C1#1";
    return n;
  };
  // The sender loop's step, the page alive meanwhile.
  auto pas = [&] {
    b.pret();
    moteur_pas(b.app(), *b.moteur);
  };
  const nlohmann::json refus = {{"attemptId", "C1#1"},
                                {"messageId", "C1"},
                                {"code", "pas_pret"},
                                {"detail", "registre des ordres non enregistrable (No space left on device)"}};
  for (int s = 0; s <= 60; ++s) {
    if (s > 0) b.horloge->avancer_ms(1000);
    recevoir();
    ASSERT_EQ(p.recu_nomme("message.refused"), refus) << s;
    EXPECT_FALSE(ordre(*lien, "C1#1")) << s;
    EXPECT_EQ(wa_instantane(*b.moteur).en_file, 0u) << s;
    pas();
  }
  EXPECT_EQ(scripts(), 0u);
  const std::string echec = "Bureau : registre des ordres non sauvegardé (No space left on device)";
  const std::string reprise = "Bureau : registre des ordres de nouveau sauvegardé";
  const std::string non_remis = "WhatsApp : envoi non remis à la page, son départ n'a pas pu être enregistré";
  EXPECT_EQ(b.instants(echec).size(), 1u);
  EXPECT_EQ(b.instants(reprise).size(), 0u);
  EXPECT_EQ(b.instants(non_remis).size(), 0u);
  EXPECT_EQ(b.instants(R"(WhatsApp : {"type":"depart","id":"C1#1"})").size(), 0u);
  fichiers_bureau_attendre();
  EXPECT_EQ(fichier_lire(registre).valeur(), avant);

  disque.place_poser(1 << 20);
  ASSERT_TRUE(b.ligne_attendre(reprise));
  recevoir();
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "C1#1").has_value(); }));
  pas();
  EXPECT_EQ(scripts(), 1u);
  wa_evenement_traiter(*b.moteur, web::Accuse{"C1#1", "wamid.C1", 1});
  EXPECT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
  recevoir();
  EXPECT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
  pas();
  EXPECT_EQ(scripts(), 1u);
  EXPECT_EQ(b.instants(echec).size(), 1u);
  EXPECT_EQ(b.instants(reprise).size(), 1u);
  EXPECT_EQ(b.instants(non_remis).size(), 0u);
  // The room's tries left nothing behind.
  b.arreter_tout();
  fichiers_bureau_attendre();
  for (const auto& f : std::filesystem::directory_iterator(b.donnees))
    EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

TEST(LienPasserelle, UnRefusNAttendQueLeRetraitDeSonPropreOrdre) {
  // "A" is handed back as not sent (WhatsApp is no longer ready) while the
  // registry without it is held on its way to disk. The gateway sends "A"
  // again, then "B": both refused, WhatsApp not being ready. B's refusal
  // tells nothing the disk holds and goes at once, ahead of the two of "A",
  // which wait for A's removal and follow once it lands.
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  auto recevoir = [&](const char* id) {
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", id}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
  };
  recevoir("A");
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "A").has_value(); }));
  fichiers_bureau_attendre();
  {
    FsyncRetenu retenu((b.donnees / "bureau-ordres.").string());
    wa_evenement_traiter(*b.moteur, web::Etat{EtatWa::connecte, "synchronisation"});
    retenu.attendre_tenu();
    EXPECT_FALSE(ordre(*lien, "A"));
    recevoir("A");
    recevoir("B");
    EXPECT_EQ(p.recu_nomme("message.refused")["attemptId"], "B");
  }
  EXPECT_EQ(p.recu_nomme("message.refused")["attemptId"], "A");
  EXPECT_EQ(p.recu_nomme("message.refused")["attemptId"], "A");
}

TEST(LienPasserelle, RapportNonAcquitteRenvoyeApresReconnexionPuisAcquitte) {
  PasserelleNode p(nlohmann::json{{"accuser", false}});
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  p.commander({{"emettre", "message.send"},
               {"donnee", {{"attemptId", "C1"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "C1").has_value(); }));
  ASSERT_TRUE(envoi_prendre(*b.moteur));
  page_envoie(*b.moteur, "C1", "wamid.C1");
  auto premier = p.recu_nomme("message.ack");
  EXPECT_EQ(premier["state"], "SENT");
  // An alert withheld too: it comes back from the outbox, once.
  evenement_moteur_publier(*b.moteur, evt::Alerte{"tos_block", std::string("bloqué")});
  auto alerte = p.recu_nomme("device.alert");
  EXPECT_EQ(alerte, (nlohmann::json{{"code", "TOS_BLOCK"}, {"detail", "bloqué"}}));
  EXPECT_FALSE(ordre(*lien, "C1")->ack_serveur);

  p.commander({{"accuser", true}});
  p.commander({{"deconnecter", true}});
  ASSERT_FALSE(connexion(p).is_null());
  std::vector<std::string> noms;
  for (int i = 0; i < 3; ++i) {
    auto r = p.recu();
    noms.push_back(r.nom);
    if (r.nom == "message.ack") {
      EXPECT_EQ(r.donnee, premier);
    }
  }
  EXPECT_EQ(noms, (std::vector<std::string>{"device.state", "message.ack", "device.alert"}));
  ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "C1")->ack_serveur; }));
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(lien->sorties_verrou);
    return lien->sorties.empty();
  }));
  // Nothing else is sent for them afterwards.
  p.commander({{"deconnecter", true}});
  ASSERT_FALSE(connexion(p).is_null());
  EXPECT_EQ(p.recu().nom, "device.state");
  EXPECT_EQ(p.recu(500).nom, "");
}

TEST(LienPasserelle, OrdresInterrompusRapportesALaConnexion) {
  PasserelleNode p;
  BancLien b;
  // What the start finds in a registry left by a run that stopped.
  auto lien = std::make_shared<LienBureau>(b.donnees, b.moteur, b.horloge);
  lien->registre["D1"] = Ordre{"M1", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false, 10, std::nullopt};
  lien->registre["D2"] = Ordre{"M2", EtatOrdre::en_file, std::nullopt, std::nullopt, std::nullopt, false, 11, std::nullopt};
  sorties_ajouter(*lien, ordres_reparer(lien->registre));
  {
    auto c = b.courant();
    std::lock_guard g(c->lien_verrou);
    c->lien = lien;
  }
  std::thread fil([&] { bureau_boucler(lien, b.identite(p), "0.5.0", b.app().shared_from_this()); });

  EXPECT_EQ(p.recu().nom, "device.state");
  EXPECT_EQ(p.recu_nomme("message.ack"),
            (nlohmann::json{{"attemptId", "D1"}, {"messageId", "M1"}, {"state", "FAILED"},
                            {"error", "interrompu : l'application s'est arrêtée pendant l'envoi"},
                            {"errorCode", "UNCERTAIN"}}));
  auto refus = p.recu_nomme("message.refused");
  EXPECT_EQ(refus["attemptId"], "D2");
  EXPECT_EQ(refus["code"], "pas_pret");
  bureau_arreter(b.app());
  fil.join();
}

TEST(LienPasserelle, DemandeDeStatutsReponduDepuisLeRegistre) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  {
    std::lock_guard v(lien->registre_verrou);
    lien->registre["A"] = Ordre{"M", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, true, 5, std::nullopt};
    lien->registre["N#1"] = Ordre{"N", EtatOrdre::echoue, std::nullopt, std::string(400, 'e'), "UNCERTAIN", true, 5, std::nullopt};
    lien->registre["N#2"] = Ordre{"N", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false, 9, std::nullopt};
  }
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  p.commander({{"emettre", "sync.request"},
               {"donnee", {{"attempts", {{{"attemptId", "A"}, {"messageId", "M"}}, {{"attemptId", "X"}, {"messageId", "Y"}}}},
                           {"messageIds", {"M", "M", "N", 3, "Z"}}}}});
  EXPECT_EQ(p.recu_nomme("sync.response"),
            (nlohmann::json{{"items",
                             {{{"attemptId", "A"}, {"messageId", "M"}, {"state", "SENT"}},
                              {{"attemptId", "N#2"}, {"messageId", "N"}, {"state", "PROCESSED"}}}}}));
  {
    std::lock_guard v(lien->registre_verrou);
    lien->registre.erase("N#2");
  }
  p.commander({{"emettre", "sync.request"}, {"donnee", {{"messageIds", {"N"}}}}});
  auto r = p.recu_nomme("sync.response");
  ASSERT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["items"][0]["errorCode"], "UNCERTAIN");
  EXPECT_EQ(r["items"][0]["error"], std::string(300, 'e'));
  p.commander({{"emettre", "sync.request"}, {"donnee", "rien"}});
  EXPECT_EQ(p.recu_nomme("sync.response"), (nlohmann::json{{"items", nlohmann::json::array()}}));

  // Both lists are read whole: an order asked past position 1,000 of either
  // is answered; an order asked over and over is answered once.
  const nlohmann::json sent = {{"items", {{{"messageId", "M"}, {"attemptId", "A"}, {"state", "SENT"}}}}};
  nlohmann::json ids = nlohmann::json::array();
  for (size_t i = 0; i < 5'000; ++i) ids.push_back("inconnu-" + std::to_string(i));
  ids.push_back("M");
  p.commander({{"emettre", "sync.request"}, {"donnee", {{"messageIds", ids}}}});
  EXPECT_EQ(p.recu_nomme("sync.response"), sent);
  nlohmann::json essais = nlohmann::json::array();
  for (size_t i = 0; i < 5'000; ++i) essais.push_back({{"attemptId", "X"}, {"messageId", "Y"}});
  for (size_t i = 0; i < 5'000; ++i) essais.push_back({{"attemptId", "A"}, {"messageId", "M"}});
  p.commander({{"emettre", "sync.request"}, {"donnee", {{"attempts", essais}, {"messageIds", {"M", "M"}}}}});
  EXPECT_EQ(p.recu_nomme("sync.response"), sent);
}

TEST(LienPasserelle, DemandesDeSynchronisationEtDeMedias) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());

  // WhatsApp not ready: the request is stored, the turn clears the flag.
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", {{"depuis", 1'700'000'000'000}}}});
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(lien->consigne_verrou);
    return lien->consigne.has_value();
  }));
  {
    std::lock_guard v(lien->consigne_verrou);
    EXPECT_EQ(lien->consigne->depuis, std::optional<int64_t>(1'699'999'700));
    EXPECT_FALSE(lien->consigne->transmise);
  }
  {
    std::lock_guard v(lien->boite_verrou);
    EXPECT_TRUE(lien->boite.active);
  }
  EXPECT_TRUE(b.attendre_que([&] { return !lien->sync_demandee.load(); }));
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", {{"depuis", "hier"}}}});
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(lien->consigne_verrou);
    return !lien->consigne->depuis.has_value();
  }));

  // Media requests: checked, queued, refused with their names.
  const std::string id = "false_33612345678@c.us_ABC123";
  struct Cas {
    std::string requete, id;
    std::string refus;  // empty: queued
  };
  const Cas cas[] = {
      {"r-1", id, ""},
      {std::string(101, 'r'), id, "RequeteInvalide"},
      {"r 2", id, "RequeteInvalide"},
      {"r-1", id, "Doublon"},
      {"r-3", "false_1@c.us_ABC", "IdInvalide"},
      {"r-4", "oui_33612345678@c.us_ABC", "IdInvalide"},
      {"r-5", "true_33612345678@lid_A-B", "IdInvalide"},
      {"r-6", "true_" + std::string(190, '3') + "@c.us_A", "IdInvalide"},
      {"r-7", "true_33612345678@lid_x9", ""},
  };
  size_t refus = 0;
  for (const auto& c : cas) {
    p.commander({{"emettre", "wa.media.request"}, {"donnee", {{"requestId", c.requete}, {"id", c.id}}}});
    if (c.refus.empty()) continue;
    ++refus;
    EXPECT_TRUE(b.ligne_attendre("Bureau : demande de média refusée (" + c.refus + ")")) << c.requete;
  }
  ASSERT_TRUE(b.attendre_que([&] {
    size_t n = 0;
    for (auto& l : b.lignes_bureau()) n += l.rfind("Bureau : demande de média refusée", 0) == 0;
    return n == refus;
  }));
  // The last request, accepted, is handled after the last refusal.
  ASSERT_TRUE(b.attendre_que([&] {
    std::lock_guard v(lien->medias->verrou);
    return lien->medias->etat.attente.size() == 2;
  }));
  std::lock_guard v(lien->medias->verrou);
  EXPECT_EQ(lien->medias->etat.attente[0].request_id, "r-1");
  EXPECT_EQ(lien->medias->etat.attente[1].id, "true_33612345678@lid_x9");
}

TEST(LienPasserelle, UnRefusDepasseParLeRetourDeLOrdreNEstPasDit) {
  // Refused at a restart ("A" had not left), then sent again by the gateway
  // and admitted before the refusal went out: told now, it would say "not
  // sent" of an order the page may be sending.
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = std::make_shared<LienBureau>(b.donnees, b.moteur, b.horloge);
  {
    std::lock_guard v(lien->registre_verrou);
    lien->registre["A"] = Ordre{"M", EtatOrdre::en_file, std::nullopt, std::nullopt, std::nullopt, false, b.unix(),
                                std::nullopt};
  }
  sorties_ajouter(*lien, {refus_construire("A", "M", "pas_pret", "interrompu"),
                          refus_construire("B", "N", "pas_pret", "interrompu")});
  b.lien_lancer(b.identite(p), lien);
  EXPECT_EQ(p.recu().nom, "device.state");
  auto r = p.recu();
  EXPECT_EQ(r.nom, "message.refused");
  EXPECT_EQ(r.donnee["attemptId"], "B");
}

TEST(LienPasserelle, UnRefusDepassePendantSonAttenteDuDisqueNEstPasDit) {
  // The engine hands "A" back as not sent; while the registry without it is
  // on its way to disk, the gateway sends "A" again and it is admitted.
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  {
    EcrivainBloque retenu(b.racine);
    {
      std::lock_guard v(lien->registre_verrou);
      lien->registre["A"] = Ordre{"M", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false,
                                  b.unix(), std::nullopt};
    }
    lien->publier(evt::Echec{"A", "pas_pret", std::nullopt});
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", "A"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
    ASSERT_TRUE(b.attendre_que([&] { return ordre(*lien, "A").has_value(); }));
  }
  sorties_ajouter(*lien, {refus_construire("B", "N", "pas_pret", "")});
  auto r = p.recu();
  EXPECT_EQ(r.nom, "message.refused");
  EXPECT_EQ(r.donnee["attemptId"], "B");
}

TEST(LienPasserelle, UnRapportDontLeContenuNAPasEteEcritAttendUneSauvegardeQuiReussit) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  {
    std::lock_guard v(lien->registre_verrou);
    lien->registre["A"] = Ordre{"M", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false,
                                b.unix(), std::nullopt};
  }
  // The registry can no longer be written (its name is taken by a folder, as
  // a full disk would refuse it): the page's "sent" is not told.
  const auto registre = b.donnees / "bureau-ordres.json";
  std::filesystem::create_directories(registre / "x");
  lien->publier(evt::Accuse{"A", "wamid.A", 1});
  const uint64_t premier = fichier_differe_dernier(registre).numero;
  auto lignes = [&](std::string_view debut) {
    size_t n = 0;
    for (const auto& l : b.lignes_bureau()) n += l.rfind(debut, 0) == 0;
    return n;
  };
  // What depends on another file still goes: an alert (its save of the
  // registry fails too).
  lien->publier(evt::Alerte{"a", std::nullopt});
  EXPECT_EQ(p.recu().nom, "device.alert");
  // The link saves the registry again, in vain: still nothing, and the
  // failure told once.
  ASSERT_TRUE(b.attendre_que([&] {
    const auto dernier = fichier_differe_dernier(registre);
    return dernier.numero > premier + 2 && fichier_differe_etat(dernier) == EtatJeton::echoue;
  }));
  EXPECT_EQ(lignes("Bureau : registre des ordres non sauvegardé (Is a directory)"), 1u);
  lien->publier(evt::Alerte{"b", std::nullopt});
  EXPECT_EQ(p.recu().nom, "device.alert");
  // The disk takes the registry again: the next save lands, then "SENT" goes.
  std::filesystem::remove_all(registre);
  auto r = p.recu();
  EXPECT_EQ(r.nom, "message.ack");
  EXPECT_EQ(r.donnee, (nlohmann::json{{"attemptId", "A"}, {"messageId", "M"}, {"state", "SENT"},
                                      {"waMessageId", "wamid.A"}}));
  std::ifstream f(registre, std::ios::binary);
  auto lu = ordres_lire(std::string(std::istreambuf_iterator<char>(f), {}));
  ASSERT_TRUE(lu.ok());
  EXPECT_EQ(lu->at("A").etat, EtatOrdre::envoye);
  EXPECT_EQ(lignes("Bureau : registre des ordres de nouveau sauvegardé"), 1u);
  EXPECT_EQ(lignes("Bureau : registre des ordres non sauvegardé"), 1u);
}

TEST(LienPasserelle, LaReponseAuxStatutsAttendLeDisqueAilleursQueSurLaSocket) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  {
    EcrivainBloque retenu(b.racine);
    {
      std::lock_guard v(lien->registre_verrou);
      lien->registre["A"] = Ordre{"M", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, true, b.unix(),
                                  std::nullopt};
      registre_sauver(*lien);
    }
    p.commander({{"emettre", "sync.request"}, {"donnee", {{"messageIds", {"M"}}}}});
    // The socket's thread goes on with the next event meanwhile.
    p.commander({{"emettre", "wa.media.request"}, {"donnee", {{"requestId", "r 1"}, {"id", "x"}}}});
    EXPECT_TRUE(b.ligne_attendre("Bureau : demande de média refusée (RequeteInvalide)"));
    // Not answered before the registry it tells of is on disk.
    EXPECT_EQ(p.recu(300).nom, "");
  }
  EXPECT_EQ(p.recu_nomme("sync.response"),
            (nlohmann::json{{"items", {{{"attemptId", "A"}, {"messageId", "M"}, {"state", "SENT"}}}}}));
}

// The final reports and refusals the gateway receives, per attemptId, until
// `jusqua` orders were answered or nothing came for a while.
struct Reponses {
  std::map<std::string, std::vector<std::string>> etats;  // final states told, in order
  std::map<std::string, int> refus;
  std::map<std::string, std::string> codes_refus;  // the last code of each
  size_t connexions = 0;  // connections seen meanwhile

  void lire(PasserelleNode& p, size_t jusqua, int silence_ms = 10'000) {
    while (etats.size() + refus.size() < jusqua) {
      auto l = p.attendre("", silence_ms);
      if (l.empty()) return;
      if (l.rfind("CONNEXION ", 0) == 0) ++connexions;
      if (l.rfind("RECU ", 0) != 0) continue;
      auto r = l.substr(5);
      auto sp = r.find(' ');
      auto nom = r.substr(0, sp);
      auto d = nlohmann::json::parse(r.substr(sp + 1));
      if (nom == "message.ack" && d["state"] != "DELIVERED" && d["state"] != "READ")
        etats[d["attemptId"].get<std::string>()].push_back(d["state"].get<std::string>());
      if (nom == "message.refused") {
        ++refus[d["attemptId"].get<std::string>()];
        codes_refus[d["attemptId"].get<std::string>()] = d.value("code", "");
      }
    }
  }
};

TEST(LienPasserelle, ChaqueIssueDUnOrdreParvientUneFoisALaPasserelle) {
  struct Cas {
    const char* nom;
    std::function<void(PasserelleNode&, BancLien&, LienBureau&)> derouler;
    std::function<void(BancLien&)> preparer = {};  // before the link starts
  };
  // The socket's acknowledgement waits run out after 1 ms instead of 15 s:
  // an answer given later is late, as one given at 16 s is.
  const auto attente_courte = [](BancLien& b) { b.crochets->delai_accuse_ms = 1; };
  // The link's clock moves only when the test moves it (the loop's rests no
  // longer do): how long an answer has been awaited is what the test says,
  // whatever the load.
  const auto horloge_tenue = [](BancLien& b) {
    b.crochets->dormir = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
  };
  const auto tardifs = [&](BancLien& b) {
    attente_courte(b);
    horloge_tenue(b);
  };
  const std::string coupe = "connexion coupée";
  const std::string coupe_registre =
      "Bureau : registre plein d'issues non acquittées, connexion coupée pour les renvoyer";
  // The link's clock moved on to `t` (monotonic ms).
  const auto aller_a = [](BancLien& b, uint64_t t) {
    if (uint64_t m = b.horloge->monotone_ms(); t > m) b.horloge->avancer_ms(t - m);
  };
  // `apres` ms after the registry's outcomes went out, a new order, refused
  // as not ready.
  const auto refuse_a = [&](PasserelleNode& p, BancLien& b, uint64_t depart, uint64_t apres, const std::string& id) {
    aller_a(b, depart + apres);
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", id}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
    auto refus = p.recu_nomme("message.refused");
    EXPECT_EQ(refus["attemptId"], id);
    EXPECT_EQ(refus["code"], "pas_pret");
  };
  // 1,000 SENT the gateway has not acknowledged, as a restart finds them; the
  // gateway holds its answers from now on; the next connection tells them.
  // The instant they went out.
  const auto mille_dus = [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
    {
      std::lock_guard v(lien.registre_verrou);
      for (size_t i = 0; i < ORDRES_PLAFOND; ++i)
        lien.registre["E" + std::to_string(i)] =
            Ordre{"M", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, false, b.unix(), std::nullopt};
    }
    p.commander({{"retenir", true}});
    p.commander({{"deconnecter", true}});
    EXPECT_FALSE(connexion(p).is_null());
    Reponses r;
    r.lire(p, ORDRES_PLAFOND);
    EXPECT_EQ(r.etats.size(), ORDRES_PLAFOND);
    return b.horloge->monotone_ms();
  };
  // A new order now and then while their answers are due, the last just
  // before their bound: refused as not ready, the connection stays.
  const auto refuses_dans_la_borne = [&](PasserelleNode& p, BancLien& b, LienBureau& lien, uint64_t depart) {
    const uint64_t instants[] = {0, ACCUSE_FINAL_PERDU_MS / 2, ACCUSE_FINAL_PERDU_MS - 1};
    for (int k = 0; k < 3; ++k) {
      refuse_a(p, b, depart, instants[k], "N" + std::to_string(k));
      EXPECT_EQ(lien.coupure.load(), Coupure::aucune);
    }
  };
  // The answers held land: every outcome acknowledged, the intake open again.
  const auto accuses_liberes = [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
    p.commander({{"liberer", true}});
    ASSERT_TRUE(b.attendre_que([&] { return lien.acquittes.load() == ORDRES_PLAFOND; }));
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", "N0"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
    EXPECT_TRUE(b.attendre_que([&] { return wa_instantane(*b.moteur).en_file == 1; }));
  };
  // Whatever else may still come is behind this answer: no outcome told
  // again, no other connection.
  const auto rien_de_plus = [&coupe](PasserelleNode& p, BancLien& b) {
    p.commander({{"emettre", "sync.request"}, {"donnee", nlohmann::json::object()}});
    ASSERT_FALSE(p.attendre("RECU sync.response").empty());
    Reponses tard;
    tard.lire(p, 1, 500);
    EXPECT_TRUE(tard.etats.empty());
    EXPECT_EQ(tard.connexions, 0u);
    EXPECT_EQ(b.instants(CONNECTE).size(), 2u);
    EXPECT_THAT(b.lignes_bureau(), Not(Contains(HasSubstr(coupe))));
  };
  // The link loop held in the back-off that follows a full registry's cut,
  // until the test lets it go: the next connection waits meanwhile.
  struct Retenue {
    std::mutex m;
    std::condition_variable cv;
    bool coupee = false, tenue = false, lachee = false;
  };
  const auto retenue = std::make_shared<Retenue>();
  const auto tenir_apres_la_coupure = [retenue, coupe_registre](BancLien& b) {
    b.en_ligne = [retenue, coupe_registre](std::string_view l) {
      if (l != coupe_registre) return;
      std::lock_guard g(retenue->m);
      retenue->coupee = true;
    };
    b.crochets->dormir = [retenue, h = b.horloge](std::chrono::milliseconds d) {
      {
        std::unique_lock g(retenue->m);
        if (retenue->coupee && !retenue->tenue) {
          retenue->tenue = true;
          retenue->cv.notify_all();
          retenue->cv.wait_for(g, std::chrono::seconds(60), [&] { return retenue->lachee; });
        }
      }
      h->avancer_ms(d.count());
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d) / 20);
    };
  };
  const Cas cas[] = {
      {"le refus qui trouve le registre plein, la coupure aussitôt derrière lui sur un lien qui ne porte plus rien "
       "vers la passerelle : il n'est pas écrit, la connexion suivante le dit, une fois",
       [&](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         {
           std::lock_guard v(lien.registre_verrou);
           for (size_t i = 0; i < ORDRES_PLAFOND; ++i)
             lien.registre["E" + std::to_string(i)] =
                 Ordre{"M", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, false, b.unix(), std::nullopt};
         }
         // 2.4 MB of received messages handed to the socket ahead of the
         // refusal, on a connection the gateway no longer reads: far more than
         // the buffers on the way take.
         p.commander({{"sourd", true}});
         const std::string texte(100'000, 'x');
         for (int i = 0; i < 24; ++i)
           lien.publier(evt::Entrant{"w" + std::to_string(i), std::string("33600"), std::nullopt, texte,
                                     1'700'000'000 + i, std::nullopt});
         ASSERT_TRUE(b.attendre_que([&] {
           std::lock_guard f(lien.a_emettre_verrou);
           return lien.a_emettre.empty();
         }, 60'000));
         p.commander({{"emettre", "message.send"},
                      {"donnee", {{"attemptId", "N"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
         {
           // The close waits for the link up to its own bound (3 s of the
           // system's clock) before the loop rests.
           std::unique_lock g(retenue->m);
           ASSERT_TRUE(retenue->cv.wait_for(g, std::chrono::seconds(120), [&] { return retenue->tenue; }));
         }
         // The link carries again. The old connection ends, whether its close
         // gave up on its bound first or the gateway's own ping
         // time-out did (its end may come before the link carries again):
         // the refusal was not among what it took.
         p.envoyer({{"entendre", true}});
         int refus_avant = 0;
         for (std::string l = p.attendre("", 60'000); l.rfind("FIN 1 ", 0) != 0; l = p.attendre("", 60'000)) {
           ASSERT_FALSE(l.empty()) << "la première connexion ne finit pas";
           refus_avant += l.rfind("RECU message.refused ", 0) == 0;
         }
         EXPECT_EQ(refus_avant, 0);
         {
           std::lock_guard g(retenue->m);
           retenue->lachee = true;
         }
         retenue->cv.notify_all();
         Reponses r;
         r.lire(p, ORDRES_PLAFOND + 1, 60'000);
         EXPECT_EQ(r.connexions, 1u);
         EXPECT_EQ(r.refus, (std::map<std::string, int>{{"N", 1}}));
         EXPECT_EQ(r.codes_refus["N"], "pas_pret");
         EXPECT_EQ(r.etats.size(), ORDRES_PLAFOND);
         p.commander({{"emettre", "sync.request"}, {"donnee", nlohmann::json::object()}});
         ASSERT_FALSE(p.attendre("RECU sync.response").empty());
         Reponses tard;
         tard.lire(p, 1, 500);
         EXPECT_TRUE(tard.refus.empty());
       },
       tenir_apres_la_coupure},
      {"un envoi réel derrière 500 envois malformés, le disque retenu, sans reconnexion",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         {
           EcrivainBloque retenu(b.racine);
           {
             std::lock_guard v(lien.registre_verrou);
             lien.registre["A"] = Ordre{"M", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false,
                                        b.unix(), std::nullopt};
           }
           lien.publier(evt::Accuse{"A", "wamid.A", 1});
           p.commander({{"rafale", 500}, {"numero", "12"}});
           ASSERT_TRUE(b.attendre_que([&] {
             std::lock_guard v(lien.registre_verrou);
             return lien.registre.size() == 501;
           }, 60'000));
         }
         Reponses r;
         r.lire(p, 501);
         EXPECT_EQ(r.connexions, 0u);
         ASSERT_EQ(r.etats.size(), 501u);
         EXPECT_EQ(r.etats["A"], std::vector<std::string>{"SENT"});
         for (const auto& [id, etats] : r.etats) {
           if (id != "A") {
             EXPECT_EQ(etats, std::vector<std::string>{"FAILED"}) << id;
           }
         }
       }},
      {"400 rapports finals en file puis une reconnexion : chacun une fois",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         {
           EcrivainBloque retenu(b.racine);
           p.commander({{"rafale", 400}, {"numero", "12"}});
           ASSERT_TRUE(b.attendre_que([&] {
             std::lock_guard v(lien.registre_verrou);
             return lien.registre.size() == 400;
           }, 60'000));
           p.commander({{"deconnecter", true}});
           ASSERT_FALSE(connexion(p).is_null());
         }
         Reponses r;
         r.lire(p, 400);
         // Whatever else may still come is behind this answer.
         p.commander({{"emettre", "sync.request"}, {"donnee", nlohmann::json::object()}});
         auto l = p.attendre("RECU sync.response");
         ASSERT_FALSE(l.empty());
         Reponses tard;
         tard.lire(p, 1, 500);
         ASSERT_EQ(r.etats.size(), 400u);
         for (const auto& [id, etats] : r.etats) EXPECT_EQ(etats, std::vector<std::string>{"FAILED"}) << id;
         EXPECT_TRUE(tard.etats.empty());
       }},
      {"un échec acquitté après que l'ordre est devenu envoyé laisse l'envoi dû",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         p.commander({{"accuser", false}});
         {
           std::lock_guard v(lien.registre_verrou);
           lien.registre["A"] = Ordre{"M", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false,
                                      b.unix(), std::nullopt};
         }
         lien.publier(evt::Echec{"A", "erreur_wa", std::string("refusé")});
         auto echec = p.recu_nomme("message.ack");
         ASSERT_EQ(echec["state"], "FAILED");
         lien.publier(evt::Accuse{"A", "wamid.A", 1});
         ASSERT_EQ(p.recu_nomme("message.ack")["state"], "SENT");
         // The FAILED's acknowledgement arrives late.
         sortie_accuse_traiter(lien, accuse_attendu(Sortie{sortie::Ack{"A", true, echec}}),
                               Charge{{{{"ok", true}}}, false});
         EXPECT_FALSE(ordre(lien, "A")->ack_serveur);
         p.commander({{"accuser", true}});
         p.commander({{"deconnecter", true}});
         Reponses r;
         r.lire(p, 1);
         EXPECT_EQ(r.etats["A"], std::vector<std::string>{"SENT"});
         EXPECT_TRUE(b.attendre_que([&] { return ordre(lien, "A")->ack_serveur; }));
       }},
      {"le registre plein d'envois non acquittés : l'ordre nouveau est refusé, aucun envoi n'est oublié, "
       "la connexion suivante les renvoie et libère l'accueil",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         // As after acknowledgements that never came on this connection.
         {
           std::lock_guard v(lien.registre_verrou);
           for (size_t i = 0; i < ORDRES_PLAFOND; ++i)
             lien.registre["E" + std::to_string(i)] =
                 Ordre{"M", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, false, b.unix(), std::nullopt};
         }
         const nlohmann::json ordre_n = {{"attemptId", "N"}, {"phoneNumber", "0612345678"}, {"content", "x"}};
         p.commander({{"emettre", "message.send"}, {"donnee", ordre_n}});
         // Nothing on this connection can free the registry: it gives way,
         // and the next one tells each outcome once. The refusal goes ahead
         // of the cut, or, when it had to wait in the queue, on the next
         // connection: once either way.
         Reponses r;
         r.lire(p, ORDRES_PLAFOND + 1, 60'000);
         EXPECT_EQ(r.refus, (std::map<std::string, int>{{"N", 1}}));
         EXPECT_EQ(r.codes_refus["N"], "pas_pret");
         EXPECT_FALSE(envoi_prendre(*b.moteur));
         {
           std::lock_guard v(lien.registre_verrou);
           EXPECT_FALSE(lien.registre.count("N"));
         }
         EXPECT_TRUE(b.ligne_attendre("Bureau : registre plein d'issues non acquittées, connexion coupée pour les renvoyer"));
         EXPECT_EQ(r.connexions, 1u);
         ASSERT_EQ(r.etats.size(), ORDRES_PLAFOND);
         for (const auto& [id, etats] : r.etats) EXPECT_EQ(etats, std::vector<std::string>{"SENT"}) << id;
         ASSERT_TRUE(b.attendre_que([&] {
           std::lock_guard v(lien.registre_verrou);
           return std::all_of(lien.registre.begin(), lien.registre.end(),
                              [](const auto& e) { return e.second.ack_serveur; });
         }));
         p.commander({{"emettre", "message.send"}, {"donnee", ordre_n}});
         EXPECT_TRUE(b.attendre_que([&] { return wa_instantane(*b.moteur).en_file == 1; }));
       }},
      {"le registre plein d'envois dont les accusés sont encore attendus : refusé sans coupure",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         p.commander({{"accuser", false}});
         {
           std::lock_guard v(lien.registre_verrou);
           for (size_t i = 0; i < ORDRES_PLAFOND; ++i)
             lien.registre["E" + std::to_string(i)] =
                 Ordre{"M", EtatOrdre::en_cours, std::nullopt, std::nullopt, std::nullopt, false, b.unix(),
                       std::nullopt};
         }
         for (size_t i = 0; i < ORDRES_PLAFOND; ++i) lien.publier(evt::Accuse{"E" + std::to_string(i), "w", 1});
         Reponses r;
         r.lire(p, ORDRES_PLAFOND);
         ASSERT_EQ(r.etats.size(), ORDRES_PLAFOND);
         p.commander({{"emettre", "message.send"},
                      {"donnee", {{"attemptId", "N"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
         EXPECT_EQ(p.recu_nomme("message.refused")["code"], "pas_pret");
         // Their answers may still come: the connection stays.
         EXPECT_TRUE(p.attendre("CONNEXION ", 1'000).empty());
         EXPECT_THAT(b.lignes_bureau(), Not(Contains(HasSubstr("connexion coupée"))));
       },
       horloge_tenue},
      {"un accusé venu après l'attente de la socket compte : rien n'est redit après une reconnexion",
       [](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         // Each answer 100 ms after its event: past the socket's wait
         // whatever the load.
         p.commander({{"delai_accuse_ms", 100}});
         p.commander({{"emettre", "message.send"},
                      {"donnee", {{"attemptId", "A"}, {"phoneNumber", "12"}, {"content", "x"}}}});
         EXPECT_EQ(p.recu_nomme("message.ack")["state"], "FAILED");
         ASSERT_TRUE(b.attendre_que([&] { return ordre(lien, "A")->ack_serveur; }));
         EXPECT_EQ(lien.acquittes.load(), 1u);
         p.commander({{"deconnecter", true}});
         ASSERT_FALSE(connexion(p).is_null());
         EXPECT_EQ(p.recu().nom, "device.state");
         p.commander({{"emettre", "sync.request"}, {"donnee", nlohmann::json::object()}});
         EXPECT_EQ(p.recu().nom, "sync.response");
       },
       attente_courte},
      {"1 000 envois non acquittés dont les accusés viennent après l'attente de la socket, des ordres nouveaux "
       "entre-temps jusqu'à la borne : refusés sans coupure, chaque issue dite une fois, l'accueil rouvert à leur "
       "arrivée",
       [&](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         refuses_dans_la_borne(p, b, lien, mille_dus(p, b, lien));
         accuses_liberes(p, b, lien);
         rien_de_plus(p, b);
       },
       tardifs},
      {"1 000 envois non acquittés, une passerelle qui n'y répond pas : les ordres nouveaux refusés jusqu'à la "
       "borne, puis une seule coupure ; la connexion suivante redit chaque issue une fois, l'accueil rouvert à "
       "leurs accusés",
       [&](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         const uint64_t depart = mille_dus(p, b, lien);
         refuses_dans_la_borne(p, b, lien, depart);
         EXPECT_TRUE(b.instants(coupe_registre).empty());
         // At the bound their answers count as lost: the next order refused
         // gives the connection up (that refusal may leave with it).
         aller_a(b, depart + ACCUSE_FINAL_PERDU_MS);
         p.commander({{"emettre", "message.send"},
                      {"donnee", {{"attemptId", "N3"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
         ASSERT_TRUE(b.ligne_attendre(coupe_registre));
         EXPECT_GE(b.instants(coupe_registre).front(), depart + ACCUSE_FINAL_PERDU_MS);
         Reponses r;
         r.lire(p, ORDRES_PLAFOND);
         if (r.refus.count("N3")) r.lire(p, ORDRES_PLAFOND + 1);
         EXPECT_EQ(r.connexions, 1u);
         ASSERT_EQ(r.etats.size(), ORDRES_PLAFOND);
         for (const auto& [id, etats] : r.etats) EXPECT_EQ(etats, std::vector<std::string>{"SENT"}) << id;
         // Unanswered again past the bound: no second cut, however often the
         // intake refuses.
         const uint64_t redit = b.horloge->monotone_ms();
         refuse_a(p, b, redit, 2 * ACCUSE_FINAL_PERDU_MS, "N4");
         refuse_a(p, b, redit, 3 * ACCUSE_FINAL_PERDU_MS, "N5");
         accuses_liberes(p, b, lien);
         EXPECT_EQ(b.instants(coupe_registre).size(), 1u);
         EXPECT_EQ(b.instants(CONNECTE).size(), 3u);
       },
       tardifs},
      {"1 000 envois non acquittés dont les accusés viennent après la borne mais avant toute coupure : ils "
       "comptent, rien n'est redit",
       [&](PasserelleNode& p, BancLien& b, LienBureau& lien) {
         const uint64_t depart = mille_dus(p, b, lien);
         aller_a(b, depart + 2 * ACCUSE_FINAL_PERDU_MS);
         accuses_liberes(p, b, lien);
         rien_de_plus(p, b);
       },
       tardifs},
      {"2 000 envois refusés sur un lien sain : chacun a sa réponse",
       [](PasserelleNode& p, BancLien&, LienBureau&) {
         p.commander({{"rafale", 2000}, {"canal", "sms"}});
         Reponses r;
         r.lire(p, 2000);
         EXPECT_EQ(r.connexions, 0u);
         EXPECT_EQ(r.refus.size(), 2000u);
         for (const auto& [id, n] : r.refus) EXPECT_EQ(n, 1) << id;
       }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    PasserelleNode p;
    BancLien b;
    b.pret();
    if (c.preparer) c.preparer(b);
    auto lien = b.lien_lancer(b.identite(p));
    ASSERT_FALSE(connexion(p).is_null());
    ASSERT_FALSE(p.recu_nomme("device.state").is_null());
    c.derouler(p, b, *lien);
  }
}

TEST(LienPasserelle, UnLienArreteNAdmetPlusRienDeCeQuIlRecoit) {
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  ASSERT_FALSE(p.recu_nomme("device.state").is_null());
  // The stopped link's socket thread may still deliver events: here through
  // a client of the test's own.
  ConstructeurSocketIo c(p.adresse());
  c.ancre_pem(AutoriteTest::instance().ca_pem);
  auto client = c.connecter();
  ASSERT_TRUE(client.ok());

  bureau_arreter(b.app());
  nlohmann::json ordre_ = {{"attemptId", "A1"}, {"phoneNumber", "0612345678"}, {"content", "Bonjour"}};
  bureau_ordre_recevoir(*lien, Charge{{ordre_}, false}, *client);
  bureau_sync_demander(*lien, Charge{{{{"depuis", 1'700'000'000'000}}}, false}, *client);
  bureau_media_demander(*lien, Charge{{{{"requestId", "r1"}, {"id", "false_33612345678@c.us_ABC123"}}}, false},
                        *client);
  EXPECT_FALSE(envoi_prendre(*b.moteur));
  EXPECT_FALSE(ordre(*lien, "A1"));
  EXPECT_FALSE(lien->sync_demandee.load());
  {
    std::lock_guard v(lien->consigne_verrou);
    EXPECT_FALSE(lien->consigne.has_value());
  }
  std::lock_guard v(lien->medias->verrou);
  EXPECT_TRUE(lien->medias->etat.attente.empty());
}

}  // namespace
}  // namespace kaldo::essai
