// The desk link without a gateway: loss classification and back-off, engine
// events turned into reports, the outbox, acknowledgements, start, stop and
// detach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "banc_lien.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/rapports.h"
#include "bureau/recus.h"
#include "support/ecrivain_bloque.h"

namespace kaldo::essai {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Sortie> a_emettre(LienBureau& lien) {
  std::lock_guard v(lien.a_emettre_verrou);
  std::vector<Sortie> r;
  for (const auto& e : lien.a_emettre.elements()) r.push_back(std::get<Sortie>(e.contenu));
  return r;
}

std::vector<Sortie> prendre(LienBureau& lien) {
  auto r = a_emettre(lien);
  std::lock_guard v(lien.a_emettre_verrou);
  lien.a_emettre = FileEmission{};
  return r;
}

Ordre ordre_(std::string message_id, EtatOrdre etat, bool ack = false, int64_t t = 100) {
  return Ordre{std::move(message_id), etat, std::nullopt, std::nullopt, std::nullopt, ack, t, std::nullopt};
}

Charge reponse(nlohmann::json v) { return Charge{{std::move(v)}, false}; }

// The test's own changes to the registry, under its lock, as the link's: a
// save the link has handed to its writer copies the registry meanwhile.
Ordre poser(LienBureau& lien, const std::string& cle, Ordre o) {
  std::lock_guard v(lien.registre_verrou);
  return lien.registre[cle] = std::move(o);
}
void acquitter(LienBureau& lien, const std::string& cle) {
  std::lock_guard v(lien.registre_verrou);
  lien.registre[cle].ack_serveur = true;
}

std::string contenu(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Every file of the folder with its content.
std::map<std::string, std::string> photo(const std::filesystem::path& dossier) {
  std::map<std::string, std::string> r;
  for (const auto& f : std::filesystem::directory_iterator(dossier))
    r[f.path().filename().string()] = contenu(f.path());
  return r;
}

TEST(LienBoucle, ClassementDesPertesAttentesEtCompteur) {
  struct Cas {
    std::optional<std::string> texte;
    bool fermee;
    Perte attendu;
  };
  const Cas cas[] = {
      {"Invalid Token", false, Perte::refusee},
      {"{\"message\":\"INVALID TOKEN\"}", true, Perte::refusee},
      {"kind incohérent", false, Perte::refusee},
      {"\xE2\x84\xAAIND INCOHÉRENT", false, Perte::refusee},  // Kelvin sign, capitals
      {"invalid  token", true, Perte::fermee},
      {std::nullopt, true, Perte::fermee},
      {std::nullopt, false, Perte::autre},
      {"timeout", false, Perte::autre},
  };
  for (const auto& c : cas) EXPECT_EQ(refus_detecter(c.texte, c.fermee), c.attendu) << c.texte.value_or("-");

  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const std::tuple<uint32_t, uint64_t, uint64_t> attentes[] = {
      {0, 1000, 1250}, {1, 2000, 2500}, {2, 4000, 5000}, {5, 32000, 40000}, {6, 60000, 75000},
      {4'000'000'000u, 60000, 75000}};
  for (auto [n, bas, haut] : attentes) {
    EXPECT_EQ(attente_calculer(n, 0), bas) << n;
    EXPECT_EQ(attente_calculer(n, haut - bas), haut) << n;
    EXPECT_EQ(attente_calculer(n, haut - bas + 1), bas) << n;
    EXPECT_LE(attente_calculer(n, max), haut) << n;
  }

  EXPECT_EQ(compteur_apres_perte(4, Perte::fermee, 9'999), 4u);
  EXPECT_EQ(compteur_apres_perte(4, Perte::fermee, 30'000), 0u);
  EXPECT_EQ(compteur_apres_perte(4, Perte::autre, 30'000), 4u);
  EXPECT_EQ(compteur_apres_perte(4, Perte::autre, 60'000), 4u);
  EXPECT_EQ(compteur_apres_perte(4, Perte::autre, 61'000), 0u);
}

TEST(LienPublier, EchecsSelonLeurCode) {
  struct Cas {
    std::string code;
    std::optional<std::string> detail;
    bool reste;  // the order stays in the registry
    nlohmann::json rapport;
  };
  const Cas cas[] = {
      {"pas_pret", std::string(310, 'd'), false,
       {{"attemptId", "A"}, {"messageId", "M"}, {"code", "pas_pret"}, {"detail", std::string(300, 'd')}}},
      {"restreint", std::nullopt, false, {{"attemptId", "A"}, {"messageId", "M"}, {"code", "restreint"}}},
      {"webview_absente", std::nullopt, false, {{"attemptId", "A"}, {"messageId", "M"}, {"code", "pas_pret"}}},
      {"pas_amorce", std::nullopt, false, {{"attemptId", "A"}, {"messageId", "M"}, {"code", "pas_pret"}}},
      {"non_enregistre", std::string("départ non enregistré"), false,
       {{"attemptId", "A"}, {"messageId", "M"}, {"code", "pas_pret"}, {"detail", "départ non enregistré"}}},
      {"pas_whatsapp", std::nullopt, true, {{"attemptId", "A"}, {"messageId", "M"}, {"state", "NO_WHATSAPP"}}},
      {"incertain", std::string("WhatsApp déconnecté pendant l'envoi"), true,
       {{"attemptId", "A"}, {"messageId", "M"}, {"state", "FAILED"},
        {"error", "WhatsApp déconnecté pendant l'envoi"}, {"errorCode", "UNCERTAIN"}}},
      {"erreur_wa", std::nullopt, true,
       {{"attemptId", "A"}, {"messageId", "M"}, {"state", "FAILED"}, {"error", "erreur_wa"}, {"errorCode", "erreur_wa"}}},
  };
  for (const auto& c : cas) {
    BancLien b;
    auto lien = b.lien_poser();
    poser(*lien, "A", ordre_("M", EtatOrdre::en_cours));
    lien->publier(evt::Echec{"A", c.code, c.detail});
    EXPECT_EQ(lien->registre.count("A"), c.reste ? 1u : 0u) << c.code;
    auto r = prendre(*lien);
    ASSERT_EQ(r.size(), 1u) << c.code;
    std::visit([&](const auto& s) { EXPECT_EQ(s.payload, c.rapport) << c.code; }, r[0]);
    EXPECT_EQ(std::holds_alternative<sortie::Refus>(r[0]), !c.reste) << c.code;
  }
}

TEST(LienPublier, EnvoiIndexeAccusesDeReceptionEtEtatFinalQuiChange) {
  BancLien b;
  auto lien = b.lien_poser();
  poser(*lien, "A#1", ordre_("M", EtatOrdre::en_file));
  lien->publier(evt::Depart{"A#1"});
  EXPECT_EQ(lien->registre["A#1"].etat, EtatOrdre::en_cours);
  EXPECT_THAT(prendre(*lien), IsEmpty());

  lien->publier(evt::Accuse{"A#1", "wamid.7", 1});
  const auto& o = lien->registre["A#1"];
  EXPECT_EQ(o.etat, EtatOrdre::envoye);
  EXPECT_EQ(o.wa_id, std::optional<std::string>("wamid.7"));
  {
    std::lock_guard v(lien->index.verrou);
    ASSERT_EQ(lien->index.entrees.count("wamid.7"), 1u);
    auto e = lien->index.entrees["wamid.7"];
    EXPECT_EQ(e, (EntreeIndex{"A#1", "M", "M", b.unix(), 1}));
  }
  lien->publier(evt::StatutMessage{"wamid.7", "read"});
  lien->publier(evt::StatutMessage{"wamid.7", "delivered"});
  lien->publier(evt::StatutMessage{"wamid.inconnu", "read"});
  auto r = prendre(*lien);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(std::get<sortie::Ack>(r[0]),
            (sortie::Ack{"A#1", true, {{"attemptId", "A#1"}, {"messageId", "M"}, {"state", "SENT"}, {"waMessageId", "wamid.7"}}}));
  EXPECT_EQ(std::get<sortie::Ack>(r[1]),
            (sortie::Ack{"A#1", false, {{"attemptId", "A#1"}, {"messageId", "M"}, {"state", "READ"}}}));
  EXPECT_EQ(std::get<sortie::Ack>(r[2]).payload["state"], "DELIVERED");

  // Acknowledged, then a failure comes late for the message already sent:
  // nothing changes and nothing is reported (the gateway would send it twice).
  acquitter(*lien, "A#1");
  lien->publier(evt::Echec{"A#1", "incertain", std::string("watchdog")});
  lien->publier(evt::Echec{"A#1", "pas_pret", std::nullopt});
  EXPECT_EQ(lien->registre["A#1"].etat, EtatOrdre::envoye);
  EXPECT_TRUE(lien->registre["A#1"].ack_serveur);
  EXPECT_THAT(prendre(*lien), IsEmpty());

  // A failed order later sent after all: the new final report must be
  // acknowledged again.
  poser(*lien, "B", ordre_("N", EtatOrdre::echoue, true));
  lien->publier(evt::Echec{"B", "pas_pret", std::nullopt});
  EXPECT_EQ(lien->registre.count("B"), 1u);
  lien->publier(evt::Accuse{"B", "wamid.8", 1});
  EXPECT_FALSE(lien->registre["B"].ack_serveur);
  auto s = prendre(*lien);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::get<sortie::Ack>(s[0]).payload["state"], "SENT");
  EXPECT_EQ(ordres_en_suspens(lien->registre).size(), 1u);
}

TEST(LienPublier, MessagesRecusEtAlertes) {
  BancLien b;
  auto lien = b.lien_poser();
  lien->publier(evt::Entrant{"w1", std::nullopt, std::string("  "), "x", 5, std::nullopt});
  EXPECT_THAT(b.lignes_bureau(), Contains("Bureau : message reçu sans numéro ni nom, ignoré"));
  lien->publier(evt::Entrant{"w2", std::string(""), std::nullopt, "Salut", 1'700'000'000, std::string("chat")});
  lien->publier(evt::Entrant{"w3", std::nullopt, std::string(" Léa "), "", 9'223'372'036'854'776, std::nullopt});
  lien->publier(evt::Alerte{"tos_block", std::nullopt});
  lien->publier(evt::Alerte{"tos_block", std::string("encore")});
  lien->publier(evt::Alerte{"erreurs_repetees", std::string(250, 'x')});
  auto r = prendre(*lien);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(std::get<sortie::Recu>(r[0]),
            (sortie::Recu{"w2", {{"id", "w2"}, {"from", ""}, {"senderName", nullptr}, {"content", "Salut"},
                                 {"timestamp", 1'700'000'000'000}, {"channel", "whatsapp"}}}));
  EXPECT_EQ(std::get<sortie::Recu>(r[1]).payload["senderName"], " Léa ");
  EXPECT_EQ(std::get<sortie::Recu>(r[1]).payload["timestamp"], std::numeric_limits<int64_t>::max());
  std::string seconde = std::to_string(b.unix());
  EXPECT_EQ(std::get<sortie::Alerte>(r[2]), (sortie::Alerte{"TOS_BLOCK:" + seconde, {{"code", "TOS_BLOCK"}}}));
  EXPECT_EQ(std::get<sortie::Alerte>(r[3]).payload,
            (nlohmann::json{{"code", "echecs_repetes"}, {"detail", std::string(200, 'x')}}));
  std::lock_guard v(lien->sorties_verrou);
  EXPECT_EQ(lien->sorties.size(), 4u);
}

TEST(LienSorties, DoublonsEtPlafondDeLaFile) {
  BancLien b;
  auto lien = b.lien_poser();
  {
    std::lock_guard v(lien->entrants_verrou);
    lien->entrants.vus.push_back("deja");
  }
  std::vector<Sortie> lot;
  lot.push_back(sortie::Recu{"deja", {{"id", "deja"}}});
  lot.push_back(sortie::Alerte{"a:1", {{"code", "a"}}});
  lot.push_back(sortie::Alerte{"a:1", {{"code", "a"}, {"detail", "second"}}});
  lot.push_back(sortie::Etat{{{"etat", "qr"}}});
  sorties_ajouter(*lien, lot);
  auto r = prendre(*lien);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(std::get<sortie::Alerte>(r[0]).payload.contains("detail"));
  EXPECT_TRUE(std::holds_alternative<sortie::Etat>(r[1]));

  std::vector<Sortie> beaucoup;
  for (int i = 2; i <= 501; ++i) beaucoup.push_back(sortie::Alerte{"a:" + std::to_string(i), nullptr});
  sorties_ajouter(*lien, beaucoup);
  const std::string trop = "Bureau : trop d'événements non confirmés, le plus ancien est abandonné";
  auto lignes = b.lignes_bureau();
  EXPECT_EQ(std::count(lignes.begin(), lignes.end(), trop), 1);
  // The emission queue before the outbox, in the link's lock order.
  EXPECT_EQ(a_emettre(*lien).size(), 500u);
  std::lock_guard v(lien->sorties_verrou);
  ASSERT_EQ(lien->sorties.size(), 500u);
  EXPECT_EQ(std::get<sortie::Alerte>(lien->sorties.front()).cle, "a:2");
}

Sortie sortie_de(const Emission& e) { return std::get<Sortie>(e.contenu); }

TEST(LienEmissions, ChaqueSorteGardeSaBorneEnCedantSesPlusAnciens) {
  BancLien b;
  const std::string trop = "Bureau : trop de rapports en attente d'émission, les plus anciens de leur sorte sont abandonnés";
  auto finale = [](size_t i, const char* etat = "FAILED") {
    std::string id = "F" + std::to_string(i);
    return Emission{sortie::Ack{id, true, {{"attemptId", id}, {"state", etat}}}, {}};
  };
  // One final report per order: the newer one replaces the one queued.
  {
    FileEmission f;
    EXPECT_TRUE(f.ajouter(finale(0)));
    EXPECT_TRUE(f.ajouter(finale(1)));
    EXPECT_TRUE(f.ajouter(finale(0, "SENT")));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(std::get<sortie::Ack>(sortie_de(f.elements()[1])).payload["state"], "SENT");
  }
  // What the gateway is owed (final reports, refusals) is never given away
  // silently: past its bound the connection gives way (`ajouter` false), and
  // a refusal is left out rather than an older one dropped.
  struct Cas {
    const char* sorte;
    size_t borne;
    std::function<Emission(size_t)> faire;
    bool du;
    size_t premier_garde;  // the oldest one left after three too many
  };
  const Cas cas[] = {
      {"rapports finals", FINAUX_A_EMETTRE_MAX, [&](size_t i) { return finale(i); }, true, 3},
      {"refus", REFUS_A_EMETTRE_MAX,
       [](size_t i) { return Emission{refus_construire("R" + std::to_string(i), "M", "pas_pret", ""), {}}; }, true, 0},
      {"réponses", REPONSES_A_EMETTRE_MAX,
       [](size_t i) { return Emission{ReponseStatuts{{{"n", i}}}, {}}; }, false, 3},
      {"accusés de réception", AUTRES_A_EMETTRE_MAX,
       [](size_t i) { return Emission{sortie::Ack{"A", false, {{"n", i}}}, {}}; }, false, 3},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.sorte);
    FileEmission f;
    // Another kind's emission, queued first, never gives way.
    EXPECT_TRUE(f.ajouter(c.borne == FINAUX_A_EMETTRE_MAX ? Emission{sortie::Etat{{{"etat", "pret"}}}, {}}
                                                          : finale(9'999)));
    size_t cedes = 0;
    for (size_t i = 0; i < c.borne + 3; ++i) cedes += !f.ajouter(c.faire(i));
    EXPECT_EQ(cedes, c.du ? 3u : 0u);
    ASSERT_EQ(f.size(), c.borne + 1);
    EXPECT_TRUE(std::holds_alternative<Sortie>(f.elements()[0].contenu) &&
                !std::holds_alternative<sortie::Refus>(sortie_de(f.elements()[0])));
    auto premier = f.choisir();
    ASSERT_TRUE(premier.prete);
    auto deuxieme = f.choisir();
    ASSERT_TRUE(deuxieme.prete);
    auto attendu = c.faire(c.premier_garde);
    if (auto r = std::get_if<ReponseStatuts>(&attendu.contenu))
      EXPECT_EQ(std::get<ReponseStatuts>(deuxieme.prete->contenu), *r);
    else
      EXPECT_EQ(sortie_de(*deuxieme.prete), std::get<Sortie>(attendu.contenu));
    // Put at the head of a full kind: left out (the next connection sends it again).
    (void)f.ajouter(c.faire(c.borne + 3));
    size_t avant = f.size();
    std::vector<Emission> tete;
    tete.push_back(c.faire(c.borne + 4));
    f.ajouter_en_tete(std::move(tete));
    EXPECT_EQ(f.size(), avant);
  }
  auto lignes = b.lignes_bureau();
  EXPECT_EQ(std::count(lignes.begin(), lignes.end(), trop), 4);
}

TEST(LienEmissions, UneEmissionAttendSonContenuSansRetenirLesAutres) {
  BancLien b;
  auto etat = [](const char* e, JetonEcriture j = {}) { return Emission{sortie::Etat{{{"etat", e}}}, std::move(j)}; };
  auto nom = [](const ChoixEmission& c) { return std::get<sortie::Etat>(sortie_de(*c.prete)).payload["etat"]; };
  const auto pris = b.donnees / "pris.json";
  std::filesystem::create_directories(pris / "x");  // the name is taken by a folder: its writes fail
  auto echoue = fichier_ecrire_differe(pris, "1", {});
  ASSERT_FALSE(fichier_differe_attendre(echoue));
  FileEmission f;
  {
    EcrivainBloque retenu(b.racine);
    auto en_route = fichier_ecrire_differe(b.donnees / "a.json", "1", {});
    (void)f.ajouter(etat("a", en_route));
    (void)f.ajouter(etat("b", echoue));
    (void)f.ajouter(etat("c"));
    auto c = f.choisir();
    ASSERT_TRUE(c.prete);
    EXPECT_EQ(nom(c), "c");
    c = f.choisir();
    EXPECT_FALSE(c.prete);
    ASSERT_TRUE(c.en_route);
    EXPECT_EQ(c.en_route->numero, en_route.numero);
    EXPECT_THAT(c.echoues, ElementsAre(pris.string()));
    retenu.liberer();
    ASSERT_TRUE(fichier_differe_attendre(en_route));
  }
  auto c = f.choisir();
  ASSERT_TRUE(c.prete);
  EXPECT_EQ(nom(c), "a");
  EXPECT_FALSE(f.choisir().prete);
  // A later save of the file that lands lets the one that failed go.
  std::filesystem::remove_all(pris);
  ASSERT_TRUE(fichier_differe_attendre(fichier_ecrire_differe(pris, "2", {})));
  c = f.choisir();
  ASSERT_TRUE(c.prete);
  EXPECT_EQ(nom(c), "b");

  // The saves again of a failed file: after 1 s, then twice the delay each
  // time, at most ten seconds; a file no longer failed starts afresh.
  const std::pair<uint64_t, bool> relances[] = {{0, false},      {999, false},    {1'000, true},  {2'999, false},
                                                {3'000, true},   {7'000, true},   {15'000, true}, {24'999, false},
                                                {25'000, true},  {34'999, false}, {35'000, true}};
  for (auto [t, due] : relances) EXPECT_EQ(f.relance_due("x", t), due) << t;
  f.relances_garder({}, {});
  EXPECT_FALSE(f.relance_due("x", 200'000));
  EXPECT_TRUE(f.relance_due("x", 201'000));
}

TEST(LienEmissions, UneRelanceLenteGardeSonDelai) {
  // Each save again of a failed file is slow (the writer holds it a while):
  // seen on its way, it keeps its path's delay, which doubles at every
  // failure up to ten seconds, however slow the disk.
  BancLien b;
  const auto pris = b.donnees / "pris.json";
  std::filesystem::create_directories(pris / "x");  // its writes fail
  auto echoue = fichier_ecrire_differe(pris, "0", {});
  ASSERT_FALSE(fichier_differe_attendre(echoue));
  FileEmission f;
  (void)f.ajouter(Emission{sortie::Etat{{{"etat", "a"}}}, echoue});
  auto passe = [&] {
    auto c = f.choisir();
    EXPECT_FALSE(c.prete);
    f.relances_garder(c.echoues, c.en_route_chemins);
    return c;
  };
  uint64_t t = 0;
  passe();
  EXPECT_FALSE(f.relance_due(pris.string(), t));
  std::vector<uint64_t> delais;
  uint64_t precedente = 0;
  for (int i = 0; i < 9; ++i) {
    // The next time the save again is due.
    uint64_t due = t;
    while (!f.relance_due(pris.string(), due)) due += 100;
    delais.push_back(due - precedente);
    precedente = due;
    t = due;
    EcrivainBloque retenu(b.racine);
    auto relance = fichier_ecrire_differe(pris, std::to_string(i), {});
    EXPECT_THAT(passe().en_route_chemins, ElementsAre(pris.string()));
    retenu.liberer();
    ASSERT_FALSE(fichier_differe_attendre(relance));
    EXPECT_THAT(passe().echoues, ElementsAre(pris.string()));
  }
  EXPECT_THAT(delais, ElementsAre(1'000, 2'000, 4'000, 8'000, 10'000, 10'000, 10'000, 10'000, 10'000));
}

// The kernel says the thread `tid` of this process sleeps (here: waits for
// a lock).
bool fil_endormi(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string etat;
  std::getline(f, etat);
  auto p = etat.rfind(')');
  return p != std::string::npos && p + 2 < etat.size() && etat[p + 2] == 'S';
}

// The final states told of `id` by what a connection sends again (`liste`,
// emitted first) and by the emission queue after it, in that order.
std::vector<std::string> etats_dits(LienBureau& lien, const std::vector<Emission>& liste, const std::string& id) {
  std::vector<Sortie> tout;
  for (const auto& e : liste) tout.push_back(sortie_de(e));
  for (auto& s : a_emettre(lien)) tout.push_back(std::move(s));
  std::vector<std::string> etats;
  for (const auto& s : tout)
    if (auto a = std::get_if<sortie::Ack>(&s); a && a->final_ && a->attempt_id == id)
      etats.push_back(a->payload["state"].get<std::string>());
  return etats;
}

TEST(LienEmissions, UneIssueQuiChangePendantLaConnexionEstDiteALaPlaceDeLAncienne) {
  BancLien b;
  auto lien = b.lien_poser();
  auto issue = [&](EtatOrdre etat) {
    std::lock_guard v(lien->registre_verrou);
    Ordre& o = lien->registre["A"];
    o = ordre_("M", etat, false, b.unix());
    if (etat == EtatOrdre::envoye) o.wa_id = "wamid.A";
    auto jeton = registre_sauver(*lien);
    return Emission{*ordre_rapporter("A", o), *jeton};
  };
  const Emission echec = issue(EtatOrdre::echoue);

  // A connection reads the registry for what it sends again, and is held
  // before it clears the queue of the reports it sends: meanwhile "A" is
  // sent after all, its registry saved and its report queued, as `publier`
  // does.
  std::atomic<long> tid{0};
  std::vector<Emission> liste;
  std::thread connexion;
  Emission envoi;
  {
    std::unique_lock file(lien->a_emettre_verrou);
    connexion = std::thread([&] {
      tid = gettid();
      liste = sorties_connexion(*lien);
    });
    ASSERT_TRUE(b.attendre_que([&] { return tid.load() != 0 && fil_endormi(tid.load()); }));
    envoi = issue(EtatOrdre::envoye);
    EXPECT_TRUE(lien->a_emettre.ajouter(envoi));
  }
  connexion.join();
  EXPECT_THAT(etats_dits(*lien, liste, "A"), ElementsAre("SENT"));

  // The older report coming back later takes no place from the newer one:
  // put at the head (the part of a connection's list not sent at once) or
  // at the back (the report of a repeated order read before the change).
  for (bool en_tete : {true, false}) {
    SCOPED_TRACE(en_tete ? "en tête" : "à la fin");
    {
      std::lock_guard file(lien->a_emettre_verrou);
      lien->a_emettre = FileEmission{};
      EXPECT_TRUE(lien->a_emettre.ajouter(envoi));
      if (en_tete) lien->a_emettre.ajouter_en_tete({echec});
      else EXPECT_TRUE(lien->a_emettre.ajouter(echec));
    }
    EXPECT_THAT(etats_dits(*lien, {}, "A"), ElementsAre("SENT"));
  }
  // The newer one after the older: it takes its place.
  {
    std::lock_guard file(lien->a_emettre_verrou);
    lien->a_emettre = FileEmission{};
    EXPECT_TRUE(lien->a_emettre.ajouter(echec));
    EXPECT_TRUE(lien->a_emettre.ajouter(envoi));
  }
  EXPECT_THAT(etats_dits(*lien, {}, "A"), ElementsAre("SENT"));
}

TEST(LienAccuses, LeRegistrePleinNeCoupeQuUneFoisSansAcquittementEntreDeux) {
  BancLien b;
  auto lien = b.lien_poser();
  auto cut = [&] {
    registre_bloque_noter(*lien);
    return lien->coupure.exchange(Coupure::aucune) == Coupure::registre_bloque;
  };
  // An answer that may still come (a wait the socket keeps, in time or past
  // it) within its bound: no cut.
  lien->finaux_attendus.ouvrir("A", b.horloge->monotone_ms());
  EXPECT_FALSE(cut());
  lien->finaux_attendus.fermer("A");
  EXPECT_TRUE(cut());
  // The next connection sent them again, and none was acknowledged: no cut
  // again, however often the intake refuses.
  EXPECT_FALSE(cut());
  EXPECT_FALSE(cut());
  // One acknowledged since: the next cut may come.
  const Ordre a = poser(*lien, "A", ordre_("M", EtatOrdre::envoye, false, b.unix()));
  sortie_accuse_traiter(*lien, accuse_attendu(*ordre_rapporter("A", a)), reponse({{"ok", true}}));
  EXPECT_EQ(lien->acquittes.load(), 1u);
  // Told again and acknowledged again: no progress.
  sortie_accuse_traiter(*lien, accuse_attendu(*ordre_rapporter("A", a)), reponse({{"ok", true}}));
  EXPECT_EQ(lien->acquittes.load(), 1u);
  EXPECT_TRUE(cut());
  EXPECT_FALSE(cut());
}

TEST(LienAccuses, UneReponseQuiNeVientPasNeRetientLAccueilQueJusquASaBorne) {
  // Waits opened (+) or ended (-) for an order, at ms after the start; then
  // whether a full registry gives the connection up at `a`.
  struct Pas {
    char sens;
    const char* ordre;
    uint64_t t;
  };
  struct Cas {
    const char* nom;
    std::vector<Pas> pas;
    uint64_t a;
    bool coupe;
    bool finale_en_file = false;
  };
  const uint64_t B = ACCUSE_FINAL_PERDU_MS;
  const Cas cas[] = {
      {"rien d'attendu", {}, 0, true},
      {"une réponse attendue, juste avant sa borne", {{'+', "A", 0}}, B - 1, false},
      {"une réponse attendue, à sa borne", {{'+', "A", 0}}, B, true},
      {"l'ordre répété ne repousse pas la borne de sa première attente",
       {{'+', "A", 0}, {'+', "A", B - 1}}, B, true},
      {"l'ordre répété garde sa borne tant qu'une de ses attentes vit",
       {{'+', "A", 0}, {'+', "A", 10}, {'-', "A", 20}}, B - 1, false},
      {"la réponse d'un autre ordre dit plus tard reste attendue", {{'+', "A", 0}, {'+', "B", 100}}, B, false},
      {"jusqu'à sa propre borne", {{'+', "A", 0}, {'+', "B", 100}}, B + 100, true},
      {"une attente finie ne retient plus", {{'+', "A", 0}, {'+', "B", 100}, {'-', "B", 200}}, B, true},
      {"une attente rouverte après sa fin part de son nouveau rapport",
       {{'+', "A", 0}, {'-', "A", 10}, {'+', "A", 100}}, B, false},
      {"un rapport final encore en file sort sur cette connexion, quelle que soit l'heure", {}, 10 * B, false,
       true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancLien b;
    auto lien = b.lien_poser();
    const uint64_t t0 = b.horloge->monotone_ms();
    auto aller = [&](uint64_t t) { b.horloge->avancer_ms(t0 + t - b.horloge->monotone_ms()); };
    for (const auto& p : c.pas) {
      aller(p.t);
      if (p.sens == '+') lien->finaux_attendus.ouvrir(p.ordre, b.horloge->monotone_ms());
      else lien->finaux_attendus.fermer(p.ordre);
    }
    if (c.finale_en_file) {
      std::lock_guard file(lien->a_emettre_verrou);
      EXPECT_TRUE(lien->a_emettre.ajouter(
          Emission{*ordre_rapporter("A", ordre_("M", EtatOrdre::envoye)), JetonEcriture{}}));
    }
    aller(c.a);
    registre_bloque_noter(*lien);
    EXPECT_EQ(lien->coupure.load() == Coupure::registre_bloque, c.coupe);
  }
}

TEST(LienAccuses, SuspensionDuServeurPuisReprise) {
  BancLien b;
  b.pret();
  auto lien = b.lien_poser();
  for (auto id : {"S1", "S2"}) {
    ASSERT_TRUE(envoi_admettre(*b.moteur, Envoi{id, "0612345678", "x", std::nullopt}).ok());
    poser(*lien, id, ordre_(std::string("M") + id, EtatOrdre::en_file));
  }
  prendre(*lien);
  sortie::Etat etat{etat_appareil_construire(EtatWa::pret, std::nullopt)};

  // `suspendu` on a message report is ignored.
  sortie_accuse_traiter(*lien, accuse_attendu(sortie::Ack{"S1", true, nullptr}), reponse({{"ok", false}, {"suspendu", true}}));
  EXPECT_THAT(prendre(*lien), IsEmpty());

  sortie_accuse_traiter(*lien, accuse_attendu(etat), reponse({{"ok", false}, {"suspendu", true}}));
  auto r = prendre(*lien);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(std::get<sortie::Etat>(r[0]).payload["etat"], "restreint");
  EXPECT_EQ(std::get<sortie::Etat>(r[0]).payload["raison"], "suspendu_serveur");
  EXPECT_EQ(std::get<sortie::Refus>(r[1]).payload,
            (nlohmann::json{{"attemptId", "S1"}, {"messageId", "MS1"}, {"code", "restreint"}}));
  EXPECT_EQ(std::get<sortie::Refus>(r[2]).payload["attemptId"], "S2");
  EXPECT_TRUE(lien->registre.empty());

  // An answer given as an array, carrying the reprieve.
  sortie_accuse_traiter(*lien, accuse_attendu(etat), reponse({{{"ok", true}, {"suspendu", false}}}));
  r = prendre(*lien);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<sortie::Etat>(r[0]).payload["etat"], "pret");
  std::lock_guard v(b.moteur->donnees_verrou);
  EXPECT_FALSE(b.moteur->donnees.restriction);
}

TEST(LienAccuses, AcquittementsDesRapportsEtDuCurseur) {
  BancLien b;
  auto lien = b.lien_poser();
  const Sortie rapport_a = *ordre_rapporter("A", poser(*lien, "A", ordre_("M", EtatOrdre::envoye, false, b.unix())));
  {
    std::lock_guard v(lien->entrants_verrou);
    lien->entrants = Curseur{1'600'000'000, {}};
  }
  sortie::Recu recu{"w1", {{"id", "w1"}, {"timestamp", 1'700'000'000'123}}};
  sortie::Alerte alerte{"x:1", {{"code", "x"}}};
  sorties_ajouter(*lien, {recu, alerte});

  // Not acknowledged: everything stays.
  for (auto r : {reponse({{"ok", false}}), reponse("ok"), Charge{{}, true}})
    for (const Sortie& s : {rapport_a, Sortie(recu), Sortie(alerte)}) sortie_accuse_traiter(*lien, accuse_attendu(s), r);
  EXPECT_FALSE(lien->registre["A"].ack_serveur);
  EXPECT_EQ(lien->sorties.size(), 2u);

  sortie_accuse_traiter(*lien, accuse_attendu(rapport_a), reponse({{"ok", true}}));
  sortie_accuse_traiter(*lien, accuse_attendu(sortie::Ack{"purge", true, nullptr}), reponse({{"ok", true}}));
  sortie_accuse_traiter(*lien, accuse_attendu(recu), reponse({{"ok", true}}));
  EXPECT_TRUE(lien->registre["A"].ack_serveur);
  EXPECT_EQ(lien->entrants.t, 1'700'000'000);
  EXPECT_THAT(lien->entrants.vus, ElementsAre("w1"));
  ASSERT_EQ(lien->sorties.size(), 1u);
  EXPECT_EQ(std::get<sortie::Alerte>(lien->sorties.front()).cle, "x:1");
  // The message acknowledged is never queued again.
  prendre(*lien);
  sorties_ajouter(*lien, {recu});
  EXPECT_THAT(prendre(*lien), IsEmpty());
  // An older timestamp never moves the cursor back.
  sortie_accuse_traiter(*lien, accuse_attendu(sortie::Recu{"w0", {{"timestamp", 5}}}), reponse({{"ok", true}}));
  EXPECT_EQ(lien->entrants.t, 1'700'000'000);
}

// The acknowledgement of a received message, handled while the test holds
// the cursor: the message never leaves the outbox before its id can enter
// the cursor. A stop that comes meanwhile finds both as they were (the
// message is told again at the next start); otherwise both change, and reach
// the disk.
TEST(LienAccuses, UnMessageRecuNeQuitteLaFileQuAvecSonIdDansLeCurseur) {
  for (bool arret : {false, true}) {
    SCOPED_TRACE(arret ? "arrêt pendant le traitement" : "sans arrêt");
    BancLien b;
    auto lien = b.lien_poser();
    const sortie::Recu recu{"w1", {{"id", "w1"}, {"timestamp", 1'700'000'000'123}}};
    sorties_ajouter(*lien, {recu});
    fichiers_bureau_attendre();
    auto en_file = [&] {
      return std::any_of(lien->sorties.begin(), lien->sorties.end(),
                         [&](const Sortie& x) { return sortie_cle(x) == sortie_cle(recu); });
    };
    std::thread accuse, arreter;
    {
      // No content is made meanwhile (its maker would take the outbox's lock).
      essai::EcrivainBloque ecrivain(b.racine);
      std::unique_lock curseur(lien->entrants_verrou);
      accuse = std::thread([&] { sortie_accuse_traiter(*lien, accuse_attendu(recu), reponse({{"ok", true}})); });
      // Until the handling holds the outbox, waiting for the cursor, or has
      // let the message go without it.
      bool oublie = false;
      EXPECT_TRUE(b.attendre_que([&] {
        std::unique_lock file(lien->sorties_verrou, std::try_to_lock);
        if (!file.owns_lock()) return true;
        oublie = !en_file();
        return oublie;
      }));
      EXPECT_FALSE(oublie) << "le message a quitté la file avant que son id puisse entrer dans le curseur";
      ecrivain.liberer();
      if (arret) {
        arreter = std::thread([&] { bureau_arreter(b.app()); });
        EXPECT_TRUE(b.attendre_que([&] { return lien->arret.load(); }));
      }
    }
    accuse.join();
    if (arreter.joinable()) arreter.join();
    fichiers_bureau_attendre();
    const auto sur_disque = photo(b.donnees);
    auto fichier = [&](std::string_view nom) {
      auto i = sur_disque.find(std::string(nom));
      return i == sur_disque.end() ? std::string() : i->second;
    };
    const bool vu = std::find(lien->entrants.vus.begin(), lien->entrants.vus.end(), "w1") != lien->entrants.vus.end();
    EXPECT_EQ(en_file(), arret);
    EXPECT_EQ(vu, !arret);
    EXPECT_EQ(fichier(FICHIER_SORTIES).find("w1") != std::string::npos, arret) << fichier(FICHIER_SORTIES);
    EXPECT_EQ(fichier(FICHIER_ENTRANTS).find("\"w1\"") != std::string::npos, !arret) << fichier(FICHIER_ENTRANTS);
  }
}

TEST(LienAccuses, DepuisDeLaDemandeDeSynchronisation) {
  const std::pair<nlohmann::json, std::optional<int64_t>> cas[] = {
      {1'700'000'000'000, 1'699'999'700},
      {200'000, 0},
      {-5'000'000, 0},
      {1'700'000'000'999.9, 1'699'999'700},
      {18'446'744'073'709'551'615u, 9'223'372'036'854'775 - 300},
      {"1700000000000", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [v, attendu] : cas) EXPECT_EQ(depuis_lire(v), attendu) << v;
}

TEST(LienArret, UnLienArreteNEcritPlusRien) {
  BancLien b;
  auto lien = b.lien_poser();
  poser(*lien, "A", ordre_("M", EtatOrdre::en_cours));
  // Running: the writers write.
  lien->publier(evt::Alerte{"x", std::nullopt});
  lien->publier(evt::Accuse{"A", "w", 1});
  fichiers_bureau_attendre();
  auto avant = photo(b.donnees);
  EXPECT_EQ(avant.size(), 3u);  // registry, outbox, index

  bureau_arreter(b.app());
  EXPECT_TRUE(lien->arret.load());
  EXPECT_EQ(b.lien(), nullptr);
  EXPECT_EQ(b.moteur->passerelle_lire()->nom_passerelle(), "locale");
  // Late callbacks and publications of the stopped link.
  lien->publier(evt::Accuse{"A", "w2", 1});
  lien->publier(evt::Alerte{"y", std::nullopt});
  sortie_accuse_traiter(*lien, accuse_attendu(*ordre_rapporter("A", lien->registre["A"])), reponse({{"ok", true}}));
  sortie_accuse_traiter(*lien, accuse_attendu(sortie::Recu{"r", {{"timestamp", 1}}}), reponse({{"ok", true}}));
  EXPECT_EQ(photo(b.donnees), avant);
}

TEST(LienArret, UnLienPerimeNeDetachePasLAppairageSuivant) {
  BancLien b;
  auto ancien = b.lien_poser();
  auto nouveau = b.lien_poser();  // a new pairing's link took the slot
  std::ofstream(b.donnees / "bureau.json") << "{}";
  EXPECT_FALSE(bureau_detacher_si_courant(b.app(), ancien));
  EXPECT_TRUE(std::filesystem::exists(b.donnees / "bureau.json"));
  EXPECT_EQ(b.lien(), nouveau);
  EXPECT_FALSE(b.moteur->deconnexion_en_cours.load());

  EXPECT_TRUE(bureau_detacher_si_courant(b.app(), nouveau));
  EXPECT_FALSE(std::filesystem::exists(b.donnees / "bureau.json"));
  EXPECT_TRUE(nouveau->arret.load());
  EXPECT_TRUE(b.moteur->deconnexion_en_cours.load());
  // Once only.
  EXPECT_FALSE(bureau_detacher_si_courant(b.app(), nouveau));
}

// The sender loop's hand-over of one gateway order "A", admitted by `lien`
// (the slot's link and the engine's Passerelle), queued in the engine and in
// the link's registry, on a shell with the view "whatsapp".
struct BancRemise {
  BancLien b;
  std::shared_ptr<LienBureau> lien;
  // `dossier_absent`: the link's folder does not exist, so nothing of it lands.
  explicit BancRemise(bool dossier_absent = false) {
    EXPECT_TRUE(vue_whatsapp_poser(b.coquille, b.app()));
    lien = b.lien_poser(dossier_absent ? b.donnees / "absent" : b.donnees);
    b.pret();
    std::lock_guard v(lien->registre_verrou);
    lien->registre["A"] = ordre_("M", EtatOrdre::en_file);
    EXPECT_TRUE(envoi_admettre(*b.moteur, Envoi{"A", "0612345678", "Bonjour", std::nullopt}, lien.get()).ok());
    registre_sauver(*lien);
  }
  std::vector<std::string> scripts() {
    auto v = b.coquille.vue("whatsapp");
    return v ? v->evalues : std::vector<std::string>{};
  }
};

TEST(LienRemise, LePassageEnCoursEstSurLeDisqueAvantLeScriptDEnvoi) {
  BancRemise r;
  moteur_pas(r.b.app(), *r.b.moteur);
  ASSERT_EQ(r.scripts().size(), 1u);
  EXPECT_EQ(id_du_script_envoi(r.scripts()[0]), "A");
  // Read at once, without waiting for the writer: the step waited for it.
  auto registre = ordres_lire(contenu(r.b.donnees / "bureau-ordres.json"));
  ASSERT_TRUE(registre.ok());
  EXPECT_EQ(registre->at("A").etat, EtatOrdre::en_cours);
}

TEST(LienRemise, UnDepartNonEnregistreNeVaPasALaPage) {
  // The registry cannot be written (no folder), or the link was stopped
  // between the hand-over and its save: the page gets nothing, and the send
  // leaves the history. The gateway gets a refusal "pas_pret" it may act on:
  // from this link, or, stopped, from the next start, which finds the order
  // never handed over in the registry the stopped link saved last.
  for (bool arrete : {false, true}) {
    SCOPED_TRACE(arrete ? "lien arrêté" : "registre non écrit");
    BancRemise r(!arrete);
    r.lien->arret = arrete;
    moteur_pas(r.b.app(), *r.b.moteur);
    EXPECT_THAT(r.scripts(), IsEmpty());
    EXPECT_THAT(r.b.lignes(), Contains("WhatsApp : envoi non remis à la page, son départ n'a pas pu être enregistré"));
    {
      std::lock_guard v(r.b.moteur->donnees_verrou);
      EXPECT_FALSE(r.b.moteur->donnees.en_cours.has_value());
      EXPECT_THAT(r.b.moteur->donnees.historique, IsEmpty());
    }
    std::vector<nlohmann::json> refus;
    for (const auto& s : a_emettre(*r.lien))
      if (auto x = std::get_if<sortie::Refus>(&s)) refus.push_back(x->payload["code"]);
    std::lock_guard v(r.lien->registre_verrou);
    if (arrete) {
      EXPECT_THAT(refus, IsEmpty());
      ASSERT_TRUE(r.lien->registre.count("A"));
      EXPECT_EQ(r.lien->registre.at("A").etat, EtatOrdre::en_file);
      Registre lu = r.lien->registre;
      EXPECT_EQ(ordres_reparer(lu).size(), 1u);
    } else {
      EXPECT_EQ(refus, std::vector<nlohmann::json>{"pas_pret"});
      EXPECT_FALSE(r.lien->registre.count("A"));
    }
  }
}

TEST(LienRemise, UnOrdreEnFileQuandLeLienSArreteNeVaPasALaPage) {
  // The link stops (a detach) or gives way to a new pairing's link while its
  // order "A" is still queued in the engine, behind nothing but beside a test
  // console send: only the test send reaches the page. "A" fails as never
  // sent, told to no gateway: the stopped link writes nothing more (its
  // registry keeps "A" en_file, so a restart hands it back as never sent) and
  // the new link neither reports it nor lets it through.
  for (bool nouvel_appairage : {false, true}) {
    SCOPED_TRACE(nouvel_appairage ? "nouvel appairage" : "lien arrêté");
    BancRemise r;
    auto essai = wa_envoyer_test(*r.b.moteur, "0612345678", "Test KALDO");
    ASSERT_TRUE(essai.ok());
    fichiers_bureau_attendre();
    prendre(*r.lien);
    const auto avant = photo(r.b.donnees);

    bureau_arreter(r.b.app());
    EXPECT_EQ(wa_instantane(*r.b.moteur).en_file, 1u);
    bool echec_note = false;
    for (const auto& e : r.b.moteur->passerelle_lire()->journal_lire())
      echec_note |= e.evenement == EvenementMoteur(evt::Echec{"A", "pas_pret", std::string(DETAIL_PASSERELLE_REMPLACEE)});
    EXPECT_TRUE(echec_note);
    std::shared_ptr<LienBureau> nouveau;
    if (nouvel_appairage) nouveau = r.b.lien_poser();

    moteur_pas(r.b.app(), *r.b.moteur);
    ASSERT_EQ(r.scripts().size(), 1u);
    EXPECT_EQ(id_du_script_envoi(r.scripts()[0]), *essai);
    EXPECT_THAT(a_emettre(*r.lien), IsEmpty());
    if (nouveau) {
      EXPECT_FALSE(nouveau->depart_attendre("A"));
      EXPECT_THAT(a_emettre(*nouveau), IsEmpty());
    } else {
      fichiers_bureau_attendre();
      EXPECT_EQ(photo(r.b.donnees), avant);
      auto registre = ordres_lire(contenu(r.b.donnees / "bureau-ordres.json"));
      ASSERT_TRUE(registre.ok());
      EXPECT_EQ(registre->at("A").etat, EtatOrdre::en_file);
    }
    std::lock_guard v(r.b.moteur->donnees_verrou);
    const auto& d = r.b.moteur->donnees;
    EXPECT_TRUE(d.file.empty());
    ASSERT_TRUE(d.en_cours);
    EXPECT_EQ(d.en_cours->id, *essai);
    EXPECT_EQ(d.historique.size(), 1u);
  }
}

}  // namespace
}  // namespace kaldo::essai
