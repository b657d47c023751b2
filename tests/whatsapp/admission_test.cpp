// The door of every send: the ten checks in order, the number cleaning, the
// caps and their retry delay, and the atomicity of checks 6 to 10.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "banc_moteur.h"

namespace kaldo::essai {
namespace {

// Runs the admission of sends against a real engine on a fake clock. Table-driven tests prepare
// the engine data under its mutex through `donnees`, ask for a send, then compare the refusal, the
// queue and the recent ids with what is expected. The caps are also tested as plain functions that
// receive the current time as an argument, which makes window borders exact to the second. No test
// here steps the sender loop, so an admitted send stays in `d.file` until the test clears it. The
// last tests race threads for the remaining places and go through the test-message entry point.
struct CasAdmission {
  const char* nom;
  Envoi envoi;
  std::function<void(DonneesMoteur&)> preparer;  // engine data before the call
  std::optional<RefusEnvoi> refus;               // none: admitted
  // The default is also what "+33 6 12-34.56 (78)" and "0033612345678" clean to, so only rows that
  // end with another number state it.
  std::string to_file = "33612345678";           // the queued number when admitted
};

// The defaults form a send that a ready engine admits, so a row spells out only the part it puts
// at fault.
Envoi envoi(std::string id, std::string to = "33612345678", std::string texte = "Bonjour",
            std::optional<Fichier> f = std::nullopt) {
  return {std::move(id), std::move(to), std::move(texte), std::move(f)};
}
// Leaves the retry delay empty; refusals by a cap carry one and are written out in full as
// `RefusEnvoi`.
RefusEnvoi refus(std::string code, std::optional<std::string> detail = std::nullopt) {
  return {std::move(code), std::move(detail), std::nullopt};
}
// `n` counts repetitions, not bytes: 43 times "€" makes 129 bytes, one over the id limit, while
// 4096 times "é" makes 8192 bytes and still passes, because the text limit counts characters.
std::string fois(std::string_view motif, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += motif;
  return s;
}
void pret(DonneesMoteur& d) { d.etat = EtatWa::pret; }

TEST(Admission, ChecksDansLOrdreEtNumeroNettoye) {
  // Rows with two faults fix the order of the checks: an empty id with the number "abc" must be
  // refused for its id. A cleaned number needs 8 to 15 digits, so "001234567" fails once its 00 is
  // dropped and 7 digits remain. The detail of a refused number is the text as it was given, not
  // its cleaned form.
  const std::vector<CasAdmission> cas = {
      {"simple", envoi("a"), pret, std::nullopt},
      {"id de 128 octets", envoi(fois("x", 128)), pret, std::nullopt},
      {"id de 129 octets", envoi(fois("x", 129)), pret, refus("requete_invalide", "id vide ou trop long")},
      {"id vide", envoi(""), pret, refus("requete_invalide", "id vide ou trop long")},
      {"43 caracteres de 3 octets", envoi(fois("€", 43)), pret,
       refus("requete_invalide", "id vide ou trop long")},
      {"id invalide avant numero invalide", envoi("", "abc"), pret,
       refus("requete_invalide", "id vide ou trop long")},
      {"numero avec separateurs", envoi("a", "+33 6 12-34.56 (78)"), pret, std::nullopt},
      {"prefixe 00 retire", envoi("a", "0033612345678"), pret, std::nullopt},
      {"numero national garde tel quel", envoi("a", "0612345678"), pret, std::nullopt, "0612345678"},
      {"lettre", envoi("a", "+33 6 12 34 56 7a"), pret, refus("numero_invalide", "+33 6 12 34 56 7a")},
      {"barre oblique", envoi("a", "06/12/34/56/78"), pret, refus("numero_invalide", "06/12/34/56/78")},
      {"tabulation", envoi("a", "06\t12345678"), pret, refus("numero_invalide", "06\t12345678")},
      {"espace insecable", envoi("a", "06\u00a012345678"), pret, refus("numero_invalide", "06\u00a012345678")},
      {"7 chiffres", envoi("a", "1234567"), pret, refus("numero_invalide", "1234567")},
      {"8 chiffres", envoi("a", "12345678"), pret, std::nullopt, "12345678"},
      {"15 chiffres", envoi("a", "123456789012345"), pret, std::nullopt, "123456789012345"},
      {"16 chiffres", envoi("a", "1234567890123456"), pret, refus("numero_invalide", "1234567890123456")},
      {"00 et 7 chiffres", envoi("a", "001234567"), pret, refus("numero_invalide", "001234567")},
      {"texte de 4096 caracteres", envoi("a", "33612345678", fois("é", 4096)), pret, std::nullopt},
      {"texte de 4097 caracteres", envoi("a", "33612345678", fois("é", 4097)), pret,
       refus("texte_invalide", "texte trop long")},
      {"texte trop long meme avec fichier",
       envoi("a", "33612345678", fois("a", 4097), Fichier{"f.png", "image/png", "AAAA"}), pret,
       refus("texte_invalide", "texte trop long")},
      {"espaces et sauts de ligne", envoi("a", "33612345678", " \n\t\r\n "), pret,
       refus("texte_invalide", "message vide")},
      {"espaces unicode seuls", envoi("a", "33612345678", "\u00a0\u3000"), pret,
       refus("texte_invalide", "message vide")},
      {"fichier sans texte", envoi("a", "33612345678", "", Fichier{"f.png", "image/png", "AAAA"}),
       pret, std::nullopt},
      {"fichier vide", envoi("a", "33612345678", "x", Fichier{"f.png", "image/png", ""}), pret,
       refus("texte_invalide", "fichier vide ou trop gros")},
      {"fichier de 20 Mio plus un",
       envoi("a", "33612345678", "x", Fichier{"f", "m", std::string(20 * 1024 * 1024 + 1, 'A')}),
       pret, refus("texte_invalide", "fichier vide ou trop gros")},
      {"restriction meme hors pret", envoi("a"),
       [](DonneesMoteur& d) { d.restriction = "tos_block", d.etat = EtatWa::qr; },
       refus("restreint", "tos_block")},
      {"pas pret : qr", envoi("a"), [](DonneesMoteur& d) { d.etat = EtatWa::qr; },
       refus("pas_pret", "qr")},
      {"pas pret : deconnecte", envoi("a"), [](DonneesMoteur&) {}, refus("pas_pret", "deconnecte")},
      {"doublon parmi les 500 derniers", envoi("a"),
       [](DonneesMoteur& d) {
         // The queue stays empty here: the duplicate is recognised from the recent ids alone, so
         // it holds even after the first send has left the queue.
         pret(d);
         d.ids_recents = {"a", "b"};
       },
       refus("doublon")},
      {"file pleine", envoi("z"),
       [](DonneesMoteur& d) {
         // The 20 sends go straight into the queue without passing admission, so their ids are not
         // among the recent ones and only the queue's size can refuse "z".
         pret(d);
         for (int i = 0; i < 20; ++i) d.file.push_back(envoi("f" + std::to_string(i)));
       },
       refus("file_pleine")},
      {"doublon avant file pleine", envoi("f0"),
       [](DonneesMoteur& d) {
         pret(d);
         for (int i = 0; i < 20; ++i) d.file.push_back(envoi("f" + std::to_string(i)));
         // "f0" now breaks two rules at once, a known id and a full queue; the duplicate must be
         // the one reported.
         d.ids_recents = {"f0"};
       },
       refus("doublon")},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancMoteur b;
    b.donnees([&](DonneesMoteur& d) {
      c.preparer(d);
      return 0;
    });
    // The pair holds its own copy of the recent ids, so the later comparison is with the state
    // before the call.
    const auto avant = b.donnees([](DonneesMoteur& d) { return std::pair(d.file.size(), d.ids_recents); });
    auto r = envoi_admettre(*b.moteur, c.envoi);
    if (c.refus) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erreur(), *c.refus);
      // A refused send leaves the queue and the recent ids alone.
      b.donnees([&](DonneesMoteur& d) {
        // EXPECT rather than ASSERT inside these lambdas: a failing ASSERT expands to a bare
        // `return;`, which does not compile in a function returning int.
        EXPECT_EQ(d.file.size(), avant.first);
        EXPECT_EQ(d.ids_recents, avant.second);
        return 0;
      });
    } else {
      ASSERT_TRUE(r.ok()) << r.erreur().code;
      b.donnees([&](DonneesMoteur& d) {
        EXPECT_EQ(d.file.back().id, c.envoi.id);
        EXPECT_EQ(d.file.back().to, c.to_file);
        EXPECT_EQ(d.ids_recents.back(), c.envoi.id);
        return 0;
      });
    }
  }
}

TEST(Admission, LesIdsRecentsGardentLes500Derniers) {
  BancMoteur b;
  b.pret();
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(b.admettre("id" + std::to_string(i)).ok());
    b.donnees([](DonneesMoteur& d) {
      // Without this the queue would be full after 20 sends. Emptying it leaves the recent ids
      // untouched, which are what this test fills.
      d.file.clear();
      return 0;
    });
  }
  // "id0" was pushed out by the 501st: it passes again; "id1" is still known.
  EXPECT_TRUE(b.admettre("id0").ok());
  // Admitting "id0" again pushed "id1" out in its turn, so "id2" is now the oldest id still known.
  EXPECT_EQ(b.admettre("id2").erreur().code, "doublon");
  EXPECT_EQ(b.donnees([](DonneesMoteur& d) { return d.ids_recents.size(); }), 500u);
}

TEST(Plafonds, BornesDesFenetresEtDelaiDeReessai) {
  const int64_t t = 1'700'000'000;
  struct Cas {
    const char* nom;
    uint32_t heure, jour;
    std::deque<int64_t> historique;
    uint64_t en_file;
    std::optional<RefusEnvoi> attendu;
  };
  // A cap is reached when the entries inside the window plus the queued sends equal it. The delay
  // is the time until the oldest entry in the window leaves it: with {t - 100, t - 3000} that is
  // 3600 - 3000 = 600, wherever the entry stands in the list. When only queued sends fill the cap
  // there is no entry to wait for, and the delay is 60.
  const std::vector<Cas> cas = {
      {"entree de 3600 s hors fenetre", 1, 10, {t - 3600}, 0, std::nullopt},
      {"entree de 3599 s dans la fenetre", 1, 10, {t - 3599}, 0,
       RefusEnvoi{"plafond_heure", "plafond de 1 atteint", 1}},
      {"29 envois et 1 en file sur 30", 30, 150,
       [&] {
         std::deque<int64_t> h;
         // Entries run from t - 3000 to t - 2720; 29 of them plus 1 queued reach 30, and the
         // oldest leaves the hour in 600 s.
         for (int i = 0; i < 29; ++i) h.push_back(t - 3000 + i * 10);
         return h;
       }(),
       1, RefusEnvoi{"plafond_heure", "plafond de 30 atteint", 600}},
      {"28 envois et 1 en file sur 30", 30, 150,
       [&] {
         std::deque<int64_t> h;
         // One entry fewer: 28 + 1 = 29 stays under 30.
         for (int i = 0; i < 28; ++i) h.push_back(t - 3000 + i * 10);
         return h;
       }(),
       1, std::nullopt},
      {"plafond atteint par la file seule", 2, 10, {t - 5000}, 2,
       RefusEnvoi{"plafond_heure", "plafond de 2 atteint", 60}},
      {"le plus ancien n'est pas le premier", 2, 10, {t - 100, t - 3000}, 0,
       RefusEnvoi{"plafond_heure", "plafond de 2 atteint", 600}},
      {"heure jugee avant jour", 1, 1, {t - 10}, 0,
       RefusEnvoi{"plafond_heure", "plafond de 1 atteint", 3590}},
      {"jour seul", 5, 2, {t - 86399, t - 80000}, 0,
       RefusEnvoi{"plafond_jour", "plafond de 2 atteint", 1}},
      {"entree de 86400 s hors fenetre du jour", 5, 1, {t - 86400}, 0, std::nullopt},
      {"delai au moins 1 s (entree dans le futur)", 1, 10, {t + 10}, 0,
       RefusEnvoi{"plafond_heure", "plafond de 1 atteint", 3610}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(plafonds_verifier(c.heure, c.jour, c.historique, c.en_file, t), c.attendu);
  }
  // The entry exactly 3600 s old is left out; the one 5 s in the future counts, giving 3.
  EXPECT_EQ(historique_compter({t - 3600, t - 3599, t, t + 5}, t, 3600), 3u);
}

TEST(Admission, UnPlafondRefuseAvecSonDelai) {
  Reglages r;
  r.plafond_heure = 2;
  BancMoteur b(r);
  b.pret();
  b.donnees([&](DonneesMoteur& d) {
    // The fake clock does not move during the test, so this entry leaves the hour in exactly 1 s,
    // the delay expected below.
    d.historique = {b.unix() - 3599};
    return 0;
  });
  ASSERT_TRUE(b.admettre("a").ok());  // 1 in the hour + 0 queued < 2
  auto refus = b.admettre("b");       // 1 in the hour + 1 queued
  ASSERT_FALSE(refus.ok());
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(refus.erreur(), (RefusEnvoi{"plafond_heure", "plafond de 2 atteint", 1}));
  EXPECT_EQ(refus_json(refus.erreur()),
            R"({"code":"plafond_heure","detail":"plafond de 2 atteint","reessayer_apres_s":1})");
  // Absent values are written as null; the keys stay in place.
  EXPECT_EQ(refus_json(RefusEnvoi{"doublon", std::nullopt, std::nullopt}),
            R"({"code":"doublon","detail":null,"reessayer_apres_s":null})");
}

TEST(Admission, DesFilsEnConcurrencePourLaDernierePlace) {
  struct Cas {
    const char* nom;
    Reglages reglages;
    size_t deja_en_file;
    size_t places;  // how many of the racers may pass
    std::string code_refus;
  };
  // With 11 sends queued and no history, one more brings the count to 12. Both caps are then
  // reached, and the hourly one is reported because it is judged first.
  Reglages plafond;
  plafond.plafond_heure = 12;
  plafond.plafond_jour = 12;
  const std::vector<Cas> cas = {
      {"derniere place de la file", {}, 19, 1, "file_pleine"},
      {"trois places de la file", {}, 17, 3, "file_pleine"},
      {"derniere place du plafond", plafond, 11, 1, "plafond_heure"},
  };
  constexpr int FILS = 16;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Thread interleaving differs from run to run, so each case is repeated on a fresh engine.
    for (int tour = 0; tour < 10; ++tour) {
      BancMoteur b(c.reglages);
      b.pret();
      b.donnees([&](DonneesMoteur& d) {
        for (size_t i = 0; i < c.deja_en_file; ++i) d.file.push_back(envoi("deja" + std::to_string(i)));
        return 0;
      });
      std::atomic<int> depart{0}, admis{0}, refuses{0};
      std::vector<std::thread> fils;
      for (int i = 0; i < FILS; ++i)
        fils.emplace_back([&, i] {
          // Every racer waits until all 16 have arrived, so the calls overlap instead of following
          // the order of thread creation.
          ++depart;
          while (depart.load() < FILS) std::this_thread::yield();
          // Each racer has its own id, so none can be refused as a duplicate.
          auto r = b.admettre("course" + std::to_string(i));
          if (r.ok())
            ++admis;
          else if (r.erreur().code == c.code_refus)
            ++refuses;
        });
      for (auto& f : fils) f.join();
      ASSERT_EQ(admis.load(), static_cast<int>(c.places));
      // A refusal with another code raises neither counter, so it makes this check fail.
      ASSERT_EQ(refuses.load(), FILS - static_cast<int>(c.places));
      // Checks the queue itself, since the counters only show what the callers were told.
      ASSERT_EQ(b.donnees([](DonneesMoteur& d) { return d.file.size(); }), c.deja_en_file + c.places);
    }
  }
}

TEST(EnvoyerTest, NumeroFrancaisEtIdentifiantHorodate) {
  BancMoteur b;
  b.pret();
  b.horloge->avancer_ms(123);
  // The national form is converted before admission: the outer blanks go, the leading 0 becomes
  // +33, and admission then drops the plus and the spaces. Admission alone keeps "0612345678" as
  // it is.
  auto r = wa_envoyer_test(*b.moteur, "  06 12 34 56 78 \n", "Test KALDO");
  ASSERT_TRUE(r.ok()) << r.erreur().code;
  EXPECT_EQ(*r, "test-" + std::to_string(b.horloge->millisecondes_unix()));
  b.donnees([](DonneesMoteur& d) {
    EXPECT_EQ(d.file.back().to, "33612345678");
    EXPECT_EQ(d.file.back().texte, "Test KALDO");
    return 0;
  });
  // Within the same millisecond the id repeats: the duplicate check catches it.
  EXPECT_EQ(wa_envoyer_test(*b.moteur, "0033612345679", "x").erreur().code, "doublon");
  // "00…" keeps its form; a refusal carries the number after the French prefix.
  b.horloge->avancer_ms(1);
  EXPECT_TRUE(wa_envoyer_test(*b.moteur, "0033612345679", "x").ok());
  b.horloge->avancer_ms(1);
  auto refuse = wa_envoyer_test(*b.moteur, "06 12", "x");
  ASSERT_FALSE(refuse.ok());
  // "06 12" has become "+336 12", only 5 digits, under the minimum of 8.
  EXPECT_EQ(refuse.erreur(), refus("numero_invalide", "+336 12"));
}

}  // namespace
}  // namespace kaldo::essai
