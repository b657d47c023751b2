#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/dossiers.h"
#include "plateforme/fichiers.h"
#include "support/retenue.h"
#include "support/fsync_crochet.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

// While it lives, every fsync of a folder in this test program fails with
// `e` (the writer calls the program's own fsync).
class DossierNonSynchronise {
 public:
  explicit DossierNonSynchronise(int e) {
    essai::fsync_crochet_poser([e](int fd) { return essai::descripteur_dossier(fd) ? e : 0; });
  }
  ~DossierNonSynchronise() { essai::fsync_crochet_poser({}); }
  DossierNonSynchronise(const DossierNonSynchronise&) = delete;
  DossierNonSynchronise& operator=(const DossierNonSynchronise&) = delete;
};

class Dossier : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/kaldo-fichiers-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override { fs::remove_all(racine); }
  static std::string lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static void ecrire(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path racine;
};

}  // namespace

TEST(FichierTemporaire, PropreAuProcessusEtAuFil) {
  EXPECT_EQ(fichier_chemin_temporaire("/d/bureau.json", 12, 34), fs::path("/d/bureau.12-34.tmp"));
  EXPECT_EQ(fichier_chemin_temporaire("/d/bureau-ordres.json", 12, 34), fs::path("/d/bureau-ordres.12-34.tmp"));
  EXPECT_EQ(fichier_chemin_temporaire("/d/sans", 12, 34), fs::path("/d/sans.12-34.tmp"));
  const auto ici = fichier_chemin_temporaire("/d/bureau.json");
  EXPECT_EQ(ici, fichier_chemin_temporaire("/d/bureau.json", ::getpid(), ::gettid()));
  auto ailleurs = std::async(std::launch::async, [] { return fichier_chemin_temporaire("/d/bureau.json"); }).get();
  EXPECT_NE(ailleurs, ici);
}

TEST_F(Dossier, EcritureAtomiqueRemplaceEtNettoieLesTemporairesDesProcessusMorts) {
  auto cible = racine / "bureau.json";
  ecrire(cible, "ancien contenu");
  // A longer temporary file of this writer from an interrupted write,
  // readable by all.
  const auto perime = fichier_chemin_temporaire(cible);
  ecrire(perime, std::string(1000, 'x'));
  ::chmod(perime.c_str(), 0644);
  // Left by a process that crashed, by one that still runs, and names that
  // are not this target's temporaries.
  pid_t mort = ::fork();
  ASSERT_GE(mort, 0);
  if (mort == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(mort, nullptr, 0), mort);
  const std::string m = std::to_string(mort), vivant = std::to_string(::getppid());
  for (const std::string& nom : std::vector<std::string>{"bureau." + m + "-" + m + ".tmp", "bureau." + vivant + "-1.tmp", "bureau.tmp",
                          "autre." + m + "-1.tmp", "bureau." + m + "-x.tmp"}) {
    ecrire(racine / nom, "reste");
  }

  ASSERT_TRUE(fichier_ecrire_atomique(cible, "{\"a\":1}").ok());
  EXPECT_EQ(lire(cible), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(perime));
  EXPECT_EQ(mode(cible), 0600u);
  std::vector<std::string> restes;
  for (const auto& e : fs::directory_iterator(racine)) restes.push_back(e.path().filename().string());
  std::sort(restes.begin(), restes.end());
  std::vector<std::string> attendus{"autre." + m + "-1.tmp", "bureau." + m + "-x.tmp", "bureau." + vivant + "-1.tmp",
                                    "bureau.json", "bureau.tmp"};
  std::sort(attendus.begin(), attendus.end());
  EXPECT_EQ(restes, attendus);

  auto relu = fichier_lire(cible);
  ASSERT_TRUE(relu.ok());
  EXPECT_EQ(*relu, "{\"a\":1}");
  EXPECT_FALSE(fichier_lire(racine / "absent.json").ok());
  EXPECT_FALSE(fichier_lire(racine).ok());
}

TEST_F(Dossier, UnProgrammeEcritAvecSonModeSansBitsSpeciaux) {
  auto cible = racine / "kaldo-desktop";
  ecrire(cible, "ancien programme");
  ASSERT_TRUE(fichier_ecrire_atomique(cible, "nouveau programme", 0755).ok());
  EXPECT_EQ(lire(cible), "nouveau programme");
  EXPECT_EQ(mode(cible), 0755u);
  EXPECT_FALSE(fs::exists(fichier_chemin_temporaire(cible)));
  // Set-id bits never come through.
  ASSERT_TRUE(fichier_ecrire_atomique(cible, "encore", 04755).ok());
  struct stat st {};
  ASSERT_EQ(::stat(cible.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Dossier, EchecsLaissentLaCibleIntacte) {
  // The move fails: the target is a folder with content. Nothing of the
  // write stays.
  auto dossier_cible = racine / "cible.json";
  fs::create_directory(dossier_cible);
  ecrire(dossier_cible / "dedans", "garde");
  auto r = fichier_ecrire_atomique(dossier_cible, "nouveau");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.erreur().empty());
  EXPECT_EQ(lire(dossier_cible / "dedans"), "garde");
  EXPECT_FALSE(fs::exists(fichier_chemin_temporaire(dossier_cible)));

  // The temporary file cannot be opened: the target keeps its content.
  auto cible = racine / "config.json";
  ecrire(cible, "ancien");
  fs::create_directory(fichier_chemin_temporaire(cible));
  ASSERT_FALSE(fichier_ecrire_atomique(cible, "nouveau").ok());
  EXPECT_EQ(lire(cible), "ancien");

  // The folder does not exist.
  EXPECT_FALSE(fichier_ecrire_atomique(racine / "absent" / "x.json", "y").ok());
}

TEST_F(Dossier, UnRenommageQuiNAtteintPasLeDisqueEstUnEchec) {
  // Until the folder is flushed, a power cut may bring the old content back:
  // the write is not reported as landed.
  auto cible = racine / "bureau-ordres.json";
  ecrire(cible, "ancien");
  Resultat<void> r;
  {
    DossierNonSynchronise eio(EIO);
    r = fichier_ecrire_atomique(cible, "nouveau");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "dossier non synchronisé (Input/output error)");
  EXPECT_TRUE(fichier_ecrire_atomique(cible, "nouveau").ok());
}

TEST_F(Dossier, UnDossierSansSynchronisationNEstPasUnEchec) {
  // Folders of some shared and network file systems have no flush of their
  // own: the rename is all there is, and the write succeeds. A disk that
  // fails stays a failure.
  struct Cas {
    int e;
    bool reussi;
  };
  std::vector<Cas> cas{{EINVAL, true}, {ENOTSUP, true}, {EIO, false}, {EROFS, false}, {EBADF, false}};
  if (EOPNOTSUPP != ENOTSUP) cas.push_back({EOPNOTSUPP, true});
  auto cible = racine / "bureau-evenements.json";
  for (const auto& c : cas) {
    SCOPED_TRACE(std::strerror(c.e));
    ecrire(cible, "ancien");
    Resultat<void> r;
    {
      DossierNonSynchronise sans(c.e);
      r = fichier_ecrire_atomique(cible, "nouveau");
    }
    EXPECT_EQ(r.ok(), c.reussi);
    if (!r.ok()) {
      EXPECT_EQ(r.erreur(), "dossier non synchronisé (" + std::string(std::strerror(c.e)) + ")");
    }
    // Renamed either way.
    EXPECT_EQ(lire(cible), "nouveau");
    EXPECT_FALSE(fs::exists(fichier_chemin_temporaire(cible)));
  }
}

TEST_F(Dossier, UnDossierQuiNePeutEtreOuvertEnLectureNEstPasUnEchec) {
  // A folder that may be written but not read (mode 0300): its flush cannot
  // be asked for. Root reads every folder, so a child process writes as an
  // ordinary user.
  char modele[] = "/tmp/kaldo-illisible-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const fs::path dossier = modele;
  const bool racine_systeme = ::geteuid() == 0;
  constexpr uid_t PERSONNE = 65534;
  if (racine_systeme) {
    ASSERT_EQ(::chown(dossier.c_str(), PERSONNE, PERSONNE), 0);
  }
  ASSERT_EQ(::chmod(dossier.c_str(), 0300), 0);
  auto ecrire_dans = [&] {
    auto r = fichier_ecrire_atomique(dossier / "config.json", "{}");
    if (!r.ok()) std::fprintf(stderr, "%s\n", r.erreur().c_str());
    return r.ok();
  };
  bool reussi = false;
  if (racine_systeme) {
    pid_t fils = ::fork();
    ASSERT_GE(fils, 0);
    if (fils == 0) {
      if (::setgid(PERSONNE) != 0 || ::setuid(PERSONNE) != 0) ::_exit(77);
      ::_exit(ecrire_dans() ? 0 : 1);
    }
    int etat = 0;
    ASSERT_EQ(::waitpid(fils, &etat, 0), fils);
    ASSERT_TRUE(WIFEXITED(etat));
    if (WEXITSTATUS(etat) == 77) {
      fs::remove_all(dossier);
      GTEST_SKIP() << "pas d'utilisateur ordinaire pour écrire";
    }
    reussi = WEXITSTATUS(etat) == 0;
  } else {
    reussi = ecrire_dans();
  }
  ::chmod(dossier.c_str(), 0700);
  EXPECT_TRUE(reussi);
  EXPECT_EQ(lire(dossier / "config.json"), "{}");
  fs::remove_all(dossier);
}

TEST_F(Dossier, EcrituresConcurrentesDuMemeFichierRestentEntieres) {
  auto cible = racine / "file.json";
  std::vector<std::thread> fils;
  std::vector<std::string> contenus;
  for (int i = 0; i < 8; ++i) contenus.push_back(std::string(20000 + i, static_cast<char>('a' + i)));
  for (int i = 0; i < 8; ++i)
    fils.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(fichier_ecrire_atomique(cible, contenus[i]).ok());
    });
  for (auto& f : fils) f.join();
  auto fin = lire(cible);
  EXPECT_NE(std::find(contenus.begin(), contenus.end(), fin), contenus.end());
}

TEST_F(Dossier, CreationDesDossiersEn0700) {
  auto profond = racine / "a" / "b" / "c";
  ASSERT_TRUE(dossier_creer(profond).ok());
  EXPECT_TRUE(fs::is_directory(profond));
  EXPECT_EQ(mode(racine / "a"), 0700u);
  EXPECT_EQ(mode(profond), 0700u);
  EXPECT_TRUE(dossier_creer(profond).ok());  // existing: fine
  ecrire(racine / "fichier", "x");
  EXPECT_FALSE(dossier_creer(racine / "fichier" / "sous").ok());
}

TEST_F(Dossier, DossiersXdgOuDossierPersonnel) {
  const char* xdg_c = std::getenv("XDG_CONFIG_HOME");
  const char* xdg_d = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string sauve_c = xdg_c ? xdg_c : "", sauve_d = xdg_d ? xdg_d : "", sauve_h = home ? home : "";

  ::setenv("HOME", racine.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (racine / "conf").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relatif", 1);  // not absolute: ignored
  EXPECT_EQ(*dossier_configuration_localiser("app.id"), racine / "conf" / "app.id");
  EXPECT_EQ(*dossier_donnees_localiser("app.id"), racine / ".local/share" / "app.id");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*dossier_configuration_localiser("app.id"), racine / ".config" / "app.id");

  auto restaurer = [](const char* n, const char* avant, const std::string& v) {
    if (avant) ::setenv(n, v.c_str(), 1); else ::unsetenv(n);
  };
  restaurer("XDG_CONFIG_HOME", xdg_c, sauve_c);
  restaurer("XDG_DATA_HOME", xdg_d, sauve_d);
  restaurer("HOME", home, sauve_h);
  EXPECT_FALSE(dossier_temporaire().empty());
}

TEST_F(Dossier, DeuxCiblesDeMemeNomNeSeMelangentPas) {
  // a.json and a.txt differ only by their extension: each file always ends
  // with one whole content of its own.
  const std::string gros_json(100'000, 'j'), gros_txt(150'000, 't');
  std::thread un([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fichier_ecrire_atomique(racine / "a.json", gros_json).ok());
  });
  std::thread deux([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fichier_ecrire_atomique(racine / "a.txt", gros_txt).ok());
  });
  un.join();
  deux.join();
  EXPECT_EQ(lire(racine / "a.json"), gros_json);
  EXPECT_EQ(lire(racine / "a.txt"), gros_txt);
}

TEST_F(Dossier, DeuxProcessusQuiEcriventLeMemeFichierNeLeDechirentPas) {
  // A restart's two programs overlapping: each process has its own lock, so
  // only their temporary files keep them apart.
  auto cible = racine / "bureau-ordres.json";
  const std::string du_pere(300'000, 'p'), du_fils(200'000, 'f');
  ASSERT_TRUE(fichier_ecrire_atomique(cible, du_pere).ok());
  pid_t fils = ::fork();
  ASSERT_GE(fils, 0);
  if (fils == 0) {
    for (int i = 0; i < 40; ++i) {
      if (!fichier_ecrire_atomique(cible, du_fils).ok()) ::_exit(1);
    }
    ::_exit(0);
  }
  int dechirures = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(fichier_ecrire_atomique(cible, du_pere).ok());
    auto lu = lire(cible);
    if (lu != du_pere && lu != du_fils) ++dechirures;
  }
  int etat = 0;
  ASSERT_EQ(::waitpid(fils, &etat, 0), fils);
  EXPECT_TRUE(WIFEXITED(etat) && WEXITSTATUS(etat) == 0);
  EXPECT_EQ(dechirures, 0);
  auto fin = lire(cible);
  EXPECT_TRUE(fin == du_pere || fin == du_fils);
}

// A restart's old program: a write asked while the writes are suspended is
// refused at once (its caller says it was not saved; nothing hangs), except
// on a thread that waits out suspensions, whose write lands once they are
// resumed; a deletion waits too. The one write that passes the suspension
// (the restart's mark) lands at once, and only while its pass lasts.
TEST_F(Dossier, EcrituresSuspenduesRefuseesSaufPourQuiAttendLaReprise) {
  auto cible = racine / "config.json";
  auto differee = racine / "bureau.json";
  auto ancien = racine / "bureau-ordres.json";
  ASSERT_TRUE(fichier_ecrire_atomique(ancien, "avant").ok());
  ASSERT_TRUE(fichiers_ecritures_suspendre(std::chrono::milliseconds(0)));
  EXPECT_TRUE(fichiers_ecritures_suspendues());
  auto refusee = std::async(std::launch::async, [&] { return fichier_ecrire_atomique(cible, "apres"); });
  // A bound for a hang only: the answer comes at once.
  ASSERT_EQ(refusee.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = refusee.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), ECRITURE_SUSPENDUE);
  EXPECT_FALSE(fs::exists(cible));
  const auto marque = racine / "mises-a-jour.json";
  {
    PassageSuspension passage;
    EXPECT_TRUE(fichier_ecrire_atomique(marque, "essai").ok());
    EXPECT_TRUE(fichiers_ecritures_suspendues());
  }
  EXPECT_EQ(lire(marque), "essai");
  const auto apres_passage = fichier_ecrire_atomique(marque, "encore");
  ASSERT_FALSE(apres_passage.ok());
  EXPECT_EQ(apres_passage.erreur(), ECRITURE_SUSPENDUE);
  EXPECT_EQ(lire(marque), "essai");

  auto patiente = std::async(std::launch::async, [&] {
    fichiers_suspension_attendre_sur_ce_fil();
    return fichier_ecrire_atomique(differee, "apres").ok();
  });
  auto effacement = std::async(std::launch::async, [&] { fichier_effacer(ancien); });
  EXPECT_EQ(patiente.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(effacement.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(differee));
  EXPECT_EQ(lire(ancien), "avant");
  // A write that waits is not under way.
  EXPECT_TRUE(fichiers_ecritures_suspendre(std::chrono::milliseconds(0)));
  fichiers_ecritures_reprendre();
  EXPECT_TRUE(patiente.get());
  effacement.get();
  EXPECT_FALSE(fichiers_ecritures_suspendues());
  EXPECT_EQ(lire(differee), "apres");
  EXPECT_FALSE(fs::exists(ancien));
  EXPECT_TRUE(fichier_ecrire_atomique(cible, "apres").ok());
}

// An ending that stops waiting for a write (an install past its bound): its
// temporary file goes at once, the target keeps its content, and no later
// write of that target starts; the other targets are not concerned.
TEST_F(Dossier, UneEcritureAbandonneeNeLaisseRienACoteDeSaCible) {
  auto cible = racine / "kaldo";
  auto autre = racine / "config.json";
  ecrire(cible, "ancien programme");
  essai::FsyncRetenu retenu((racine / "kaldo.").string());
  auto ecriture = std::async(std::launch::async, [&] { return fichier_ecrire_atomique(cible, "nouveau programme"); });
  retenu.attendre_tenu();
  auto temporaires = [&] {
    std::vector<std::string> t;
    for (const auto& e : fs::directory_iterator(racine))
      if (e.path().extension() == ".tmp") t.push_back(e.path().filename().string());
    return t;
  };
  ASSERT_EQ(temporaires().size(), 1u);

  fichier_ecriture_abandonner(cible);
  EXPECT_TRUE(temporaires().empty());
  retenu.liberer();
  EXPECT_FALSE(ecriture.get().ok());
  EXPECT_EQ(lire(cible), "ancien programme");
  EXPECT_FALSE(fichier_ecrire_atomique(cible, "encore").ok());
  EXPECT_TRUE(temporaires().empty());
  EXPECT_EQ(lire(cible), "ancien programme");
  EXPECT_TRUE(fichier_ecrire_atomique(autre, "{}").ok());
}

// The cheap look before a room's try: taken for granted only with four times
// the file grown by what it may need left, and never under the floor; false
// when the room cannot be read.
TEST_F(Dossier, LaPlaceNEstAssureeQueLoinDuPlein) {
  auto libre = dossier_place_libre(racine);
  ASSERT_TRUE(libre.ok()) << libre.erreur();
  EXPECT_GT(*libre, 0u);
  EXPECT_FALSE(dossier_place_libre(racine / "absent").ok());

  const auto cible = racine / "registre.json";
  struct Cas {
    const char* nom;
    std::optional<size_t> taille;  // none: no file yet
    size_t croissance;
    size_t place;
    bool assuree;
  };
  constexpr size_t PLANCHER = PLACE_ASSUREE_PLANCHER;
  constexpr size_t QUATRE_FOIS = 4 * (300'000 + 4096);
  for (const Cas& c : {Cas{"pas encore de fichier, au plancher", std::nullopt, 4096, PLANCHER, true},
                       Cas{"pas encore de fichier, un octet sous le plancher", std::nullopt, 0, PLANCHER - 1, false},
                       Cas{"petit fichier au plancher", 200, 4096, PLANCHER, true},
                       Cas{"grand fichier, quatre fois sa taille", 300'000, 4096, QUATRE_FOIS, true},
                       Cas{"grand fichier, un octet de moins", 300'000, 4096, QUATRE_FOIS - 1, false}}) {
    SCOPED_TRACE(c.nom);
    fs::remove(cible);
    if (c.taille) ecrire(cible, std::string(*c.taille, 'a'));
    essai::DisqueBorne disque(racine.string() + "/", c.place);
    EXPECT_EQ(fichier_place_assuree(cible, c.croissance), c.assuree);
  }
  EXPECT_FALSE(fichier_place_assuree(racine / "absent" / "registre.json", 0));
}
