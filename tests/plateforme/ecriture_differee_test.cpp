#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "plateforme/diagnostic.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/fichiers.h"
#include "support/ecrivain_bloque.h"
#include "support/fsync_crochet.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

class EcritureDifferee : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/kaldo-differee-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override {
    fichiers_differes_attendre();
    fs::remove_all(racine);
  }
  static std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  fs::path racine;
};

// The kernel's number of this process's thread named `nom` (0: none).
long fil_nomme(const std::string& nom) {
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string n;
    std::getline(f, n);
    if (n == nom) return std::stol(e.path().filename().string());
  }
  return 0;
}

// 200 numbered contents for "a.json" (large) and "b.json", handed over by
// threads under one lock, as the desk's records are saved; the tickets of the
// last ones.
std::vector<JetonEcriture> numerotes_confier(const fs::path& racine, int nombre_fils) {
  std::mutex verrou;
  int numero = 0;
  std::vector<JetonEcriture> derniers(2);
  std::vector<std::thread> fils;
  for (int f = 0; f < nombre_fils; ++f)
    fils.emplace_back([&] {
      for (int i = 0; i < 200 / nombre_fils; ++i) {
        std::lock_guard<std::mutex> g(verrou);
        ++numero;
        derniers[0] = fichier_ecrire_differe(racine / "a.json", std::to_string(numero) + std::string(20'000, ' '), {});
        derniers[1] = fichier_ecrire_differe(racine / "b.json", std::to_string(numero), {});
      }
    });
  for (auto& f : fils) f.join();
  return derniers;
}

}  // namespace

TEST_F(EcritureDifferee, LeDernierContenuConfieEstLeDernierEcrit) {
  // Whatever is skipped, each file ends with the last one.
  numerotes_confier(racine, 4);
  fichiers_differes_attendre();
  EXPECT_EQ(lire(racine / "a.json"), "200" + std::string(20'000, ' '));
  EXPECT_EQ(lire(racine / "b.json"), "200");
}

TEST_F(EcritureDifferee, UnFichierQuiEchoueLeDitUneFoisEtDitQuandIlReprend) {
  // A file the disk refuses: its first failure is told, on the writer
  // thread, not the ones after it; the first write that lands again says so
  // once; failing again is told again. Meanwhile the path's error is there to
  // be read, and a removal of the path clears it.
  const fs::path x = racine / "absent" / "x.json";
  std::mutex m;
  std::vector<std::string> dit;
  std::thread::id fil_echec;
  auto ecrire = [&](const std::string& contenu) {
    fichier_differe_attendre(fichier_ecrire_differe(
        x, contenu,
        [&](const std::string& e) {
          std::lock_guard<std::mutex> g(m);
          dit.push_back("échec : " + e);
          fil_echec = std::this_thread::get_id();
        },
        [&] {
          std::lock_guard<std::mutex> g(m);
          dit.push_back("reprise");
        }));
  };
  EXPECT_EQ(fichier_differe_en_echec(x), std::nullopt);
  for (int i = 0; i < 3; ++i) ecrire("1");
  const std::string absent = "échec : No such file or directory";
  EXPECT_EQ(dit, std::vector<std::string>{absent});
  EXPECT_NE(fil_echec, std::this_thread::get_id());
  EXPECT_EQ(fichier_differe_en_echec(x), "No such file or directory");

  fs::create_directories(x.parent_path());
  ecrire("2");
  ecrire("3");
  EXPECT_EQ(dit, (std::vector<std::string>{absent, "reprise"}));
  EXPECT_EQ(fichier_differe_en_echec(x), std::nullopt);
  EXPECT_EQ(lire(x), "3");

  fs::remove_all(x.parent_path());
  ecrire("4");
  ecrire("5");
  EXPECT_EQ(dit, (std::vector<std::string>{absent, "reprise", absent}));
  fichier_differe_attendre(fichier_effacer_differe(x));
  EXPECT_EQ(fichier_differe_en_echec(x), std::nullopt);
}

namespace {

// Saves of one path through the writer, waited for, and the lines their
// callbacks would write.
struct SauvegardesDites {
  explicit SauvegardesDites(fs::path c) : chemin(std::move(c)) {}
  // True when the content landed.
  bool ecrire(size_t taille, std::optional<size_t> croissance = std::nullopt) {
    return fichier_differe_attendre(fichier_ecrire_differe(
        chemin, std::string(taille, 'a'),
        [this](const std::string& e) {
          std::lock_guard<std::mutex> g(m);
          dit.push_back("échec : " + e);
        },
        [this] {
          std::lock_guard<std::mutex> g(m);
          dit.push_back("reprise");
        },
        croissance));
  }
  // The room's try before something is taken that the file would then have
  // to record at `taille` bytes.
  std::optional<std::string> essayer(size_t taille) {
    return fichier_differe_place_essayer(chemin, taille, [this](const std::string& e) {
      std::lock_guard<std::mutex> g(m);
      dit.push_back("échec : " + e);
    });
  }
  std::vector<std::string> lignes() {
    std::lock_guard<std::mutex> g(m);
    return dit;
  }
  fs::path chemin;
  std::mutex m;
  std::vector<std::string> dit;
};

std::vector<std::string> noms(const fs::path& dossier) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dossier)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(EcritureDifferee, UnDisquePresquePleinDitSonEchecEtSaRepriseUneFoisQuellesQueSoientLesTailles) {
  // The disk has room for 1,000 bytes: a content of 1,100 fails, one of 900
  // lands, turn and turn about for a minute of repeats (an order taken, then
  // given back). The failing state lasts through the smaller landings: one
  // line when it starts, none for them, and the path still reads as failing;
  // each smaller content is on disk all the same. Once the disk has room for
  // 1,100, the next save, however small, finds it and ends the state with
  // one line. The room's tries leave nothing behind.
  essai::DisqueBorne disque(racine.string() + "/", 1000);
  SauvegardesDites x(racine / "x.json");
  const std::string plein = "échec : No space left on device";
  EXPECT_TRUE(x.ecrire(900));
  for (int i = 0; i < 60; ++i) {
    EXPECT_FALSE(x.ecrire(1100));
    EXPECT_TRUE(x.ecrire(900));
    EXPECT_EQ(fichier_differe_en_echec(x.chemin), "No space left on device");
  }
  EXPECT_EQ(x.lignes(), std::vector<std::string>{plein});
  EXPECT_EQ(lire(x.chemin), std::string(900, 'a'));
  EXPECT_EQ(noms(racine), std::vector<std::string>{"x.json"});

  disque.place_poser(1100);
  EXPECT_TRUE(x.ecrire(900));
  EXPECT_EQ(x.lignes(), (std::vector<std::string>{plein, "reprise"}));
  EXPECT_EQ(fichier_differe_en_echec(x.chemin), std::nullopt);
  EXPECT_EQ(noms(racine), std::vector<std::string>{"x.json"});
  // Failing again is told again, and a save as large as the one that failed
  // ends it by itself.
  disque.place_poser(1000);
  EXPECT_FALSE(x.ecrire(1100));
  disque.place_poser(1100);
  EXPECT_TRUE(x.ecrire(1100));
  EXPECT_EQ(x.lignes(), (std::vector<std::string>{plein, "reprise", plein, "reprise"}));
}

TEST_F(EcritureDifferee, UnEnregistrementQuiARetreciNAttendQueLaPlaceDeSaCroissance) {
  // 5,000 bytes failed on a disk that has room for 1,000, and the record has
  // shrunk to 300 for good. Said to need 200 more at most, it needs room for
  // 500, which the disk has: its next landing ends the failing state.
  // Needing 800 more, or with no growth said (the size that failed), it
  // stays failing.
  essai::DisqueBorne disque(racine.string() + "/", 1000);
  struct Cas {
    const char* nom;
    std::optional<size_t> croissance;
    bool reprise;
  };
  for (const Cas& c : {Cas{"croissance de 200", 200, true}, Cas{"croissance de 800", 800, false},
                       Cas{"sans croissance", std::nullopt, false}}) {
    SCOPED_TRACE(c.nom);
    SauvegardesDites x(racine / (std::string(c.nom) + ".json"));
    EXPECT_FALSE(x.ecrire(5000, c.croissance));
    EXPECT_TRUE(x.ecrire(300, c.croissance));
    EXPECT_EQ(fichier_differe_en_echec(x.chemin).has_value(), !c.reprise);
    EXPECT_EQ(x.lignes().size(), c.reprise ? 2u : 1u);
  }
}

TEST_F(EcritureDifferee, UneTentativeSansPlaceCommenceLEchecCommeUneEcritureQuiEchoue) {
  // Before taking what x would then have to record at 1,100 bytes, its
  // owner tries the room, on a disk that has room for 1,000. Not found: the
  // path's failing state starts with its one line, and a second try says
  // nothing more. The content as it is (900 bytes) lands and ends nothing;
  // once the disk has room for 1,100 the next save, however small, finds it
  // and ends the state with one line. With room, a try is all it does.
  // Nothing is left behind.
  essai::DisqueBorne disque(racine.string() + "/", 1000);
  SauvegardesDites x(racine / "x.json");
  const std::string plein = "échec : No space left on device";
  EXPECT_TRUE(x.ecrire(900));
  EXPECT_EQ(x.essayer(900), std::nullopt);
  EXPECT_EQ(fichier_differe_en_echec(x.chemin), std::nullopt);
  EXPECT_EQ(x.essayer(1100), "No space left on device");
  EXPECT_EQ(x.essayer(1100), "No space left on device");
  EXPECT_EQ(x.lignes(), std::vector<std::string>{plein});
  EXPECT_TRUE(x.ecrire(900));
  EXPECT_EQ(fichier_differe_en_echec(x.chemin), "No space left on device");
  EXPECT_EQ(noms(racine), std::vector<std::string>{"x.json"});

  disque.place_poser(1100);
  EXPECT_TRUE(x.ecrire(900));
  EXPECT_EQ(x.lignes(), (std::vector<std::string>{plein, "reprise"}));
  EXPECT_EQ(fichier_differe_en_echec(x.chemin), std::nullopt);
  EXPECT_EQ(x.essayer(1100), std::nullopt);
  EXPECT_EQ(x.lignes(), (std::vector<std::string>{plein, "reprise"}));
  EXPECT_EQ(noms(racine), std::vector<std::string>{"x.json"});
}

using Verrou = essai::EcrivainBloque;

TEST_F(EcritureDifferee, UnJetonDitSiSonContenuOuUnPlusRecentEstSurLeDisque) {
  auto bon = fichier_ecrire_differe(racine / "a.json", "1", {});
  EXPECT_TRUE(fichier_differe_attendre(bon));
  EXPECT_EQ(lire(racine / "a.json"), "1");

  auto perdu = fichier_ecrire_differe(racine / "absent" / "b.json", "1", {});
  EXPECT_FALSE(fichier_differe_attendre(perdu));
  EXPECT_FALSE(fichier_differe_attendre(racine / "absent" / "b.json"));

  {
    // Replaced before its turn: the newer content answers for it.
    Verrou v(racine);
    auto ancien = fichier_ecrire_differe(racine / "c.json", "ancien", {});
    auto nouveau = fichier_ecrire_differe(racine / "c.json", "nouveau", {});
    EXPECT_LT(ancien.numero, nouveau.numero);
    v.liberer();
    EXPECT_TRUE(fichier_differe_attendre(ancien));
    EXPECT_EQ(lire(racine / "c.json"), "nouveau");
  }
  // A newer failure does not undo what landed before it.
  auto suivant = fichier_ecrire_differe(racine / "a.json", "2", {});
  EXPECT_TRUE(fichier_differe_attendre(suivant));
  // Where the writer thread writes first.
  fs::create_directory(fichier_chemin_temporaire(racine / "a.json", ::getpid(), fil_nomme("ecriture")));
  auto refuse = fichier_ecrire_differe(racine / "a.json", "3", {});
  EXPECT_FALSE(fichier_differe_attendre(refuse));
  EXPECT_TRUE(fichier_differe_attendre(suivant));
  EXPECT_EQ(lire(racine / "a.json"), "2");

  // Nothing to wait for.
  EXPECT_TRUE(fichier_differe_attendre(JetonEcriture{}));
  EXPECT_TRUE(fichier_differe_attendre(racine / "jamais.json"));
}

TEST_F(EcritureDifferee, AttendreUnFichierNAttendPasLesAutres) {
  auto pose = fichier_ecrire_differe(racine / "a.json", "1", {});
  ASSERT_TRUE(fichier_differe_attendre(pose));
  Verrou v(racine);
  // The writer is held on another file, "b.json" waits behind it.
  fichier_ecrire_differe(racine / "b.json", "1", {});
  auto a = std::async(std::launch::async, [&] { return fichier_differe_attendre(racine / "a.json"); });
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  auto b = std::async(std::launch::async, [&] { return fichier_differe_attendre(racine / "b.json"); });
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  v.liberer();
  EXPECT_TRUE(b.get());
}

TEST_F(EcritureDifferee, UnFichierReecritSansCesseNeRetientPasLesAutres) {
  // "a.json" is handed over again each time it is being written (from the
  // flush of its write); "w.json", handed over once, waited since before
  // those rewrites and goes next.
  std::vector<std::string> ordre;
  std::mutex m;
  int reecritures = 0;
  const fs::path a = racine / "a.json", w = racine / "w.json";
  essai::fsync_crochet_poser([&](int fd) {
    if (essai::descripteur_dossier(fd)) return 0;
    const auto nom = fs::path(essai::chemin_du_descripteur(fd)).filename().string();
    if (nom.rfind("a.", 0) != 0 && nom.rfind("w.", 0) != 0) return 0;
    std::lock_guard<std::mutex> g(m);
    ordre.push_back(nom.substr(0, 1));
    if (nom[0] == 'a' && ++reecritures < 4) fichier_ecrire_differe(a, "a", {});
    return 0;
  });
  {
    Verrou v(racine);
    fichier_ecrire_differe(a, "a", {});
    fichier_ecrire_differe(w, "w", {});
  }
  fichiers_differes_attendre();
  essai::fsync_crochet_poser({});
  EXPECT_EQ(ordre, (std::vector<std::string>{"a", "w", "a", "a", "a"}));
}

TEST_F(EcritureDifferee, LEtatDUnJetonSansAttendreOuEnAttendantAuPlus) {
  const fs::path a = racine / "a.json";
  EXPECT_EQ(fichier_differe_dernier(a).numero, 0u);
  EXPECT_EQ(fichier_differe_etat(JetonEcriture{}), EtatJeton::pose);
  fs::create_directories(a / "x");  // the name is taken by a folder: the writes fail
  JetonEcriture premier, second;
  {
    Verrou v(racine);
    premier = fichier_ecrire_differe(a, "1", {});
    EXPECT_EQ(fichier_differe_dernier(a).numero, premier.numero);
    EXPECT_EQ(fichier_differe_etat(premier), EtatJeton::en_route);
    // A bounded wait gives up while the writer is held.
    EXPECT_EQ(fichier_differe_attendre(premier, std::chrono::milliseconds(20)), EtatJeton::en_route);
  }
  EXPECT_EQ(fichier_differe_attendre(premier, std::chrono::seconds(10)), EtatJeton::echoue);
  {
    // Failed, with a newer content on its way: that one may still land it.
    Verrou v(racine);
    second = fichier_ecrire_differe(a, "2", {});
    EXPECT_EQ(fichier_differe_etat(premier), EtatJeton::en_route);
    fs::remove_all(a);
  }
  EXPECT_EQ(fichier_differe_attendre(second, std::chrono::seconds(10)), EtatJeton::pose);
  EXPECT_EQ(fichier_differe_etat(premier), EtatJeton::pose);
  EXPECT_EQ(lire(a), "2");
}

// An ending lands the waiting files side by side: the writer thread held on
// one file (a disk that no longer answers for it) delays none of the others,
// those handed over meanwhile included, and each file still ends with its
// newest content.
TEST_F(EcritureDifferee, UneFinEcritLesFichiersCoteACote) {
  Verrou v(racine);
  std::vector<JetonEcriture> jetons;
  for (int i = 0; i < 5; ++i) jetons.push_back(fichier_ecrire_differe(racine / (std::to_string(i) + ".json"), "1", {}));
  EXPECT_FALSE(fichiers_differes_vider(std::chrono::milliseconds(0)));
  // Bounds for a hang only.
  for (const auto& j : jetons) EXPECT_EQ(fichier_differe_attendre(j, std::chrono::seconds(10)), EtatJeton::pose);

  auto fin = std::async(std::launch::async, [] { return fichiers_differes_vider(std::chrono::seconds(30)); });
  const auto derniers = numerotes_confier(racine, 2);
  (void)fichiers_differes_vider(std::chrono::milliseconds(0));
  for (const auto& j : derniers) EXPECT_EQ(fichier_differe_attendre(j, std::chrono::seconds(10)), EtatJeton::pose);
  EXPECT_EQ(lire(racine / "a.json"), "200" + std::string(20'000, ' '));
  EXPECT_EQ(lire(racine / "b.json"), "200");
  v.liberer();
  EXPECT_TRUE(fin.get());
}

TEST_F(EcritureDifferee, UnEffacementNeLaissePasSesContenusEnAttenteRevenir) {
  const fs::path a = racine / "a.json";
  ASSERT_TRUE(fichier_differe_attendre(fichier_ecrire_differe(a, "ancien", {})));
  bool echec_appele = false;
  JetonEcriture en_attente, effacement;
  {
    // The writer is busy elsewhere: the file goes at once, the content still
    // waiting never lands, and its failure is never told.
    Verrou v(racine);
    en_attente = fichier_ecrire_differe(a, "en attente", [&](const std::string&) { echec_appele = true; });
    effacement = fichier_effacer_differe(a);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(fichier_differe_etat(effacement), EtatJeton::pose);
    EXPECT_EQ(fichier_differe_etat(en_attente), EtatJeton::echoue);
    EXPECT_FALSE(fichier_differe_lisible(a));
    EXPECT_EQ(fichier_differe_dernier(a).numero, effacement.numero);
  }
  fichiers_differes_attendre();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(echec_appele);

  // A content handed over after the removal lands as usual; what the removal
  // took away stays gone.
  auto neuf = fichier_ecrire_differe(a, "neuf", {});
  EXPECT_TRUE(fichier_differe_lisible(a));
  EXPECT_EQ(lire(a), "neuf");
  EXPECT_TRUE(fichier_differe_attendre(neuf));
  EXPECT_FALSE(fichier_differe_attendre(en_attente));
  EXPECT_EQ(fichier_differe_etat(en_attente), EtatJeton::echoue);
  EXPECT_EQ(fichier_differe_etat(effacement), EtatJeton::pose);

  // A path never written: removed all the same.
  std::ofstream(racine / "jamais.json") << "x";
  EXPECT_EQ(fichier_differe_etat(fichier_effacer_differe(racine / "jamais.json")), EtatJeton::pose);
  EXPECT_FALSE(fs::exists(racine / "jamais.json"));
}

TEST_F(EcritureDifferee, UnEffacementSuitLEcritureDuFichierDejaEnCours) {
  // A write of the file stuck in its flush, by the writer thread or by
  // another thread of the process: its rename comes after the deletion, and
  // the removal must follow it.
  for (bool par_l_ecrivain : {true, false}) {
    SCOPED_TRACE(par_l_ecrivain ? "fil d'écriture" : "autre fil");
    const fs::path a = racine / "a.json";
    ASSERT_TRUE(fichier_differe_attendre(fichier_ecrire_differe(a, "ancien", {})));
    auto retenu = std::make_unique<essai::FsyncRetenu>((racine / "a.").string());
    JetonEcriture en_cours;
    std::future<bool> direct;
    if (par_l_ecrivain) {
      en_cours = fichier_ecrire_differe(a, "en cours", {});
    } else {
      direct = std::async(std::launch::async, [&] { return fichier_ecrire_atomique(a, "en cours").ok(); });
    }
    retenu->attendre_tenu();
    auto suivant = fichier_ecrire_differe(a, "suivant", {});
    auto effacement = fichier_effacer_differe(a);
    EXPECT_EQ(fichier_differe_etat(effacement), EtatJeton::en_route);
    EXPECT_EQ(fichier_differe_etat(suivant), EtatJeton::echoue);
    if (par_l_ecrivain) {
      EXPECT_EQ(fichier_differe_etat(en_cours), EtatJeton::echoue);
    }
    // Missing for a reader already, without waiting for the stuck write.
    EXPECT_FALSE(fichier_differe_lisible(a));
    retenu->liberer();
    EXPECT_EQ(fichier_differe_attendre(effacement, std::chrono::seconds(10)), EtatJeton::pose);
    if (!par_l_ecrivain) {
      EXPECT_TRUE(direct.get());
    }
    fichiers_differes_attendre();
    EXPECT_FALSE(fs::exists(a));
    retenu.reset();

    // A content handed over while the removal waits replaces it.
    ASSERT_TRUE(fichier_differe_attendre(fichier_ecrire_differe(a, "ancien", {})));
    retenu = std::make_unique<essai::FsyncRetenu>((racine / "a.").string());
    fichier_ecrire_differe(a, "en cours", {});
    retenu->attendre_tenu();
    fichier_effacer_differe(a);
    auto neuf = fichier_ecrire_differe(a, "neuf", {});
    retenu->liberer();
    EXPECT_EQ(fichier_differe_attendre(neuf, std::chrono::seconds(10)), EtatJeton::pose);
    EXPECT_EQ(lire(a), "neuf");
    retenu.reset();
    fs::remove(a);
  }
}

// The very end names the paths it leaves unwritten, in one line, and only
// those: what landed meanwhile, beside them, is not named.
TEST_F(EcritureDifferee, LaFinNommeLesEcrituresQuElleAbandonne) {
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) { lignes.emplace_back(l); });
  const std::string bloque = (racine / "absent" / "bloque.json").string(), lent = (racine / "lent.json").string();
  {
    // One write stuck in the writer thread, another in its fsync.
    auto ecrivain = std::make_unique<essai::EcrivainBloque>(racine);
    essai::FsyncRetenu retenu((racine / "lent.").string());
    const auto a = fichier_ecrire_differe(lent, "{}", {});
    const auto b = fichier_ecrire_differe(racine / "vite.json", "{}", {});
    (void)fichiers_differes_vider(std::chrono::milliseconds(0));  // side by side from now on
    retenu.attendre_tenu();
    EXPECT_EQ(fichier_differe_attendre(b, std::chrono::seconds(10)), EtatJeton::pose);
    EXPECT_EQ(fichiers_differes_en_route(), (std::vector<std::string>{bloque, lent}));
    EXPECT_FALSE(fichiers_differes_vider_avant_la_fin(std::chrono::milliseconds(0)));
    EXPECT_EQ(lignes, std::vector<std::string>{"KALDO : écritures abandonnées à la fin (" + bloque + ", " + lent + ")"});
    retenu.liberer();
    EXPECT_TRUE(fichier_differe_attendre(a));
    lignes.clear();
    EXPECT_FALSE(fichiers_differes_vider_avant_la_fin(std::chrono::milliseconds(0)));
    EXPECT_EQ(lignes, std::vector<std::string>{"KALDO : écriture abandonnée à la fin (" + bloque + ")"});
  }
  fichiers_differes_attendre();
  EXPECT_TRUE(fichiers_differes_en_route().empty());
  lignes.clear();
  EXPECT_TRUE(fichiers_differes_vider_avant_la_fin(std::chrono::milliseconds(0)));
  EXPECT_TRUE(lignes.empty());
  diagnostic_observer(nullptr);
}
