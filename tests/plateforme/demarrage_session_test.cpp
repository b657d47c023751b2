// The XDG autostart entry: the Exec quoting rules, the exact file, and
// query, enable and disable in a HOME of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plateforme/demarrage_session.h"
#include "plateforme/fichiers.h"
#include "support/utilisateur_temporaire.h"

namespace kaldo {
namespace {

namespace fs = std::filesystem;

// Two layers of escaping are checked, and their order matters. In /a\b the quoting rule makes the
// backslash two, then the string value doubles both, so the file holds four. The newline case has
// a single backslash before its n, since that escape belongs to the string value alone. A percent
// sign is doubled without calling for quotes, and an empty argument becomes a pair of quotes so
// that it still counts as one.
TEST(DemarrageSession, ExecCiteSelonLesReglesDesEntreesDeBureau) {
  struct Cas {
    std::vector<std::string> commande;
    std::string exec;
  } cas[] = {
      {{"/opt/kaldo/kaldo-desktop", "--au-demarrage"}, "/opt/kaldo/kaldo-desktop --au-demarrage"},
      {{"/home/jo bar/kaldo", "--au-demarrage"}, "\"/home/jo bar/kaldo\" --au-demarrage"},
      // Inside quotes: " ` $ and \ take a backslash; then the string value
      // doubles every backslash.
      {{"/a/$b\"c`d"}, "\"/a/\\\\$b\\\\\"c\\\\`d\""},
      {{"/a\\b"}, "\"/a\\\\\\\\b\""},
      {{"/opt/100%/k"}, "/opt/100%%/k"},
      {{"/o;p/k&(x)"}, "\"/o;p/k&(x)\""},
      {{"/tmp/l'a"}, "\"/tmp/l'a\""},
      {{"/x", ""}, "/x \"\""},
      {{"/ligne\nbis"}, "\"/ligne\\nbis\""},
  };
  for (auto& c : cas) EXPECT_EQ(exec_desktop(c.commande), c.exec) << c.commande[0];
}

TEST(DemarrageSession, FichierActiveDesactive) {
  UtilisateurTemporaire u("autostart");
  EntreeDemarrage e{"fr.kaldo.desktop", "KALDO", {"/opt/KALDO Desktop/kaldo-desktop", "--au-demarrage"}};
  // The identifier already ends in "desktop" and the extension is added to it, hence the repeated
  // suffix.
  fs::path fichier = u.racine / "config" / "autostart" / "fr.kaldo.desktop.desktop";
  ASSERT_EQ(*entree_demarrage_chemin(e.identifiant), fichier);

  // With no file there, the answer is a plain false and not an error: the result is dereferenced
  // unchecked.
  EXPECT_FALSE(*entree_demarrage_active(e));
  ASSERT_TRUE(entree_demarrage_activer(e).ok());
  // Compared whole, so the order of the keys and the last newline count too. Only the path, which
  // holds a space, is quoted.
  EXPECT_EQ(*fichier_lire(fichier),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=KALDO\n"
            "Exec=\"/opt/KALDO Desktop/kaldo-desktop\" --au-demarrage\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat s {};
  ASSERT_EQ(stat(fichier.c_str(), &s), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_TRUE(*entree_demarrage_active(e));
  ASSERT_TRUE(entree_demarrage_activer(e).ok());  // again: same file
  EXPECT_TRUE(*entree_demarrage_active(e));

  ASSERT_TRUE(entree_demarrage_desactiver(e).ok());
  EXPECT_FALSE(fs::exists(fichier));
  EXPECT_FALSE(*entree_demarrage_active(e));
  EXPECT_TRUE(entree_demarrage_desactiver(e).ok());  // already gone

  // XDG_CONFIG_HOME unset: under HOME.
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(entree_demarrage_activer(e).ok());
  EXPECT_TRUE(fs::exists(u.racine / ".config" / "autostart" / "fr.kaldo.desktop.desktop"));
}

// The Exec value must match the whole command, arguments included, and only keys of the [Desktop
// Entry] group count: Hidden=true under another group changes nothing. Spaces around the equals
// sign and a carriage return at the line's end are tolerated.
TEST(DemarrageSession, CeQuiCompteCommeActive) {
  UtilisateurTemporaire u("autostart");
  EntreeDemarrage e{"fr.kaldo.desktop", "KALDO", {"/opt/kaldo/kaldo-desktop", "--au-demarrage"}};
  fs::path fichier = u.racine / "config" / "autostart" / "fr.kaldo.desktop.desktop";
  // Leaves the group open, so that what a case appends still belongs to it.
  const std::string debut = "[Desktop Entry]\nType=Application\nName=KALDO\n";
  struct Cas {
    std::string texte;
    bool active;
  } cas[] = {
      {debut + "Exec=/opt/kaldo/kaldo-desktop --au-demarrage\n", true},
      {debut + "Exec = /opt/kaldo/kaldo-desktop --au-demarrage\r\n# fin\n", true},
      {debut + "Exec=/opt/kaldo/kaldo-desktop --au-demarrage\nHidden=true\n", false},
      {debut + "Exec=/opt/kaldo/kaldo-desktop --au-demarrage\nX-GNOME-Autostart-enabled=false\n", false},
      {debut + "Exec=/ancien/chemin/kaldo-desktop --au-demarrage\n", false},  // the program moved
      {debut + "Exec=/opt/kaldo/kaldo-desktop\n", false},
      {debut + "Exec=/opt/kaldo/kaldo-desktop --au-demarrage\n[Desktop Action x]\nHidden=true\n", true},
      {"[Autre]\nExec=/opt/kaldo/kaldo-desktop --au-demarrage\n", false},
  };
  // The cases are written directly, without the enabling call, so the folder must exist first.
  fs::create_directories(fichier.parent_path());
  for (auto& c : cas) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // query reads it.
    std::ofstream(fichier, std::ios::trunc) << c.texte;
    auto r = entree_demarrage_active(e);
    // An inactive entry is still a successful answer; only its value is false.
    ASSERT_TRUE(r.ok()) << r.erreur();
    EXPECT_EQ(*r, c.active) << c.texte;
  }
}

TEST(DemarrageSession, Erreurs) {
  UtilisateurTemporaire u("autostart");
  EntreeDemarrage e{"fr.kaldo.desktop", "KALDO", {"/opt/kaldo/kaldo-desktop", "--au-demarrage"}};
  // The autostart "folder" is a file.
  fs::create_directories(u.racine / "config");
  std::ofstream(u.racine / "config" / "autostart") << "x";
  auto r = entree_demarrage_activer(e);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, up to the parenthesis that opens the reason.
  EXPECT_EQ(r.erreur().rfind("création de " + (u.racine / "config" / "autostart").string() + " impossible (", 0), 0u)
      << r.erreur();
  // Our entry is a folder: it cannot be read, written or removed.
  fs::remove(u.racine / "config" / "autostart");
  // The inner "x" keeps the folder from being empty: an empty one could be removed like a file,
  // and disabling would then succeed.
  fs::create_directories(u.racine / "config" / "autostart" / "fr.kaldo.desktop.desktop" / "x");
  EXPECT_FALSE(entree_demarrage_active(e).ok());
  EXPECT_FALSE(entree_demarrage_activer(e).ok());
  auto d = entree_demarrage_desactiver(e);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.erreur().rfind("suppression de ", 0), 0u) << d.erreur();
}

}  // namespace
}  // namespace kaldo
