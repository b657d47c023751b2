/*
 * Checks how a secret is sealed into text and opened again with a key file kept in a folder, and
 * how the computer's identity is read. secret_proteger creates the folder and key at first use;
 * secret_deproteger only reads the key and returns an error when text, key or identity does not
 * fit. A text bound to an identity starts with PREFIXE_PROTEGE, one sealed under the key file
 * alone with PREFIXE_PROTEGE_V1. Each test works in its own temporary folder, so no key passes
 * between them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "plateforme/machine.h"
#include "plateforme/protection.h"

using namespace kaldo;
namespace fs = std::filesystem;

namespace {

class Protection : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char modele[] = "/tmp/kaldo-protection-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    racine = modele;
  }
  void TearDown() override { fs::remove_all(racine); }
  fs::path racine;
};

}  // namespace

TEST_F(Protection, AllerRetourAvecUneCleCreeAuPremierUsage) {
  const fs::path dossier = racine / "donnees" / "kaldo";
  const std::string jeton = "jeton-secret-é-0123456789";
  auto protege = secret_proteger(dossier, jeton);
  ASSERT_TRUE(protege.ok()) << protege.erreur();
  EXPECT_TRUE(texte_protege(*protege));
  EXPECT_EQ(protege->find(jeton), std::string::npos);
  EXPECT_EQ(protege->find("jeton-secret"), std::string::npos);

  struct stat st {};
  // The key sits in a file of 32 bytes that its owner alone can read and write; the mask drops the
  // file-type bits of st_mode before the comparison.
  ASSERT_EQ(::stat(cle_protection_chemin(dossier).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto ouvert = secret_deproteger(dossier, *protege);
  ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
  EXPECT_EQ(*ouvert, jeton);
  // A second protection uses the same key and a fresh nonce.
  auto encore = secret_proteger(dossier, jeton);
  ASSERT_TRUE(encore.ok());
  EXPECT_NE(*encore, *protege);
  EXPECT_EQ(*secret_deproteger(dossier, *encore), jeton);
}

TEST_F(Protection, CeQuiNeSOuvrePas) {
  const fs::path a = racine / "a", b = racine / "b";
  auto protege = secret_proteger(a, "jeton");
  ASSERT_TRUE(protege.ok());
  ASSERT_TRUE(secret_proteger(b, "autre").ok());  // b gets a key of its own

  std::string abime = *protege;
  // Base64 ends with at most two '=' signs, so the third character from the end is a real one.
  // Swapping it for another letter of the alphabet keeps the text decodable: the refusal comes
  // from opening the bytes, not from decoding them.
  abime[abime.size() - 3] = abime[abime.size() - 3] == 'A' ? 'B' : 'A';
  // Two of the messages look alike: a text that cannot be decoded or is too short (AAAA gives
  // three bytes) is damaged, while a well-formed one that does not open may also belong to another
  // key.
  struct Cas {
    const char* nom;
    fs::path dossier;
    std::string texte;
    std::string erreur;
  } cas[] = {
      {"autre clé", b, *protege, "texte protégé sous une autre clé ou endommagé"},
      {"octets changés", a, abime, "texte protégé sous une autre clé ou endommagé"},
      {"pas du Base64", a, std::string(PREFIXE_PROTEGE) + "pas*base64", "texte protégé endommagé"},
      {"trop court", a, std::string(PREFIXE_PROTEGE) + "AAAA", "texte protégé endommagé"},
      {"texte en clair", a, "jeton", "texte non protégé"},
      {"aucune clé", racine / "c", *protege, "clé de protection illisible : No such file or directory"},
  };
  for (const auto& c : cas) {
    auto r = secret_deproteger(c.dossier, c.texte);
    ASSERT_FALSE(r.ok()) << c.nom;
    EXPECT_EQ(r.erreur(), c.erreur) << c.nom;
  }
  // Opening never makes a key.
  EXPECT_FALSE(fs::exists(cle_protection_chemin(racine / "c")));
}

TEST_F(Protection, CleImpossibleACreerOuEndommagee) {
  // A folder in the key's place: the key can be neither read nor created.
  fs::create_directories(cle_protection_chemin(racine / "a"));
  auto r = secret_proteger(racine / "a", "jeton");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "clé de protection illisible : Is a directory");

  // A key file of the wrong length is not replaced (it may be what opens
  // older texts): protection fails.
  fs::create_directories(racine / "b");
  { std::ofstream(cle_protection_chemin(racine / "b")) << "court"; }
  r = secret_proteger(racine / "b", "jeton");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erreur(), "clé de protection endommagée");

  // A parent that is a file: the folder cannot be made.
  { std::ofstream(racine / "fichier") << "x"; }
  r = secret_proteger(racine / "fichier" / "kaldo", "jeton");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests the start of the message only; what follows the colon is left
  // open.
  EXPECT_EQ(r.erreur().rfind("clé de protection non créée : ", 0), 0u) << r.erreur();
}

TEST_F(Protection, PremiersUsagesSimultanesPartagentUneCle) {
  const fs::path dossier = racine / "d";
  // Sized before the threads start, so each one writes an element of its own and the vector never
  // reallocates; no lock is needed.
  std::vector<std::string> textes(8);
  std::vector<std::thread> fils;
  for (size_t i = 0; i < textes.size(); ++i)
    fils.emplace_back([&, i] { textes[i] = secret_proteger(dossier, "jeton").valeur(); });
  for (auto& f : fils) f.join();
  // Each text must open with the one key left on disk: a thread that had sealed with a different
  // key, since lost, would fail here.
  for (const auto& t : textes) EXPECT_EQ(secret_deproteger(dossier, t).valeur(), "jeton");
  size_t fichiers = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dossier)) ++fichiers;
  EXPECT_EQ(fichiers, 1u);  // no temporary key file left behind
}

TEST_F(Protection, LieeAuPosteQuiLAEcrite) {
  const std::string ici(32, 'a'), ailleurs = "0123456789abcdef0123456789abcdef";
  const fs::path dossier = racine / "donnees";
  auto lie = secret_proteger(dossier, "jeton", ici);
  ASSERT_TRUE(lie.ok()) << lie.erreur();
  EXPECT_TRUE(lie->starts_with(PREFIXE_PROTEGE));
  EXPECT_TRUE(texte_protege(*lie));
  EXPECT_EQ(secret_deproteger(dossier, *lie, ici).valeur(), "jeton");

  // The same files (key and text) copied to another folder, then opened
  // under another computer's identity.
  const fs::path copie = racine / "copie";
  fs::create_directories(copie);
  fs::copy_file(cle_protection_chemin(dossier), cle_protection_chemin(copie));
  // The folder's path is not part of the binding: the copy opens as long as key and identity
  // match.
  EXPECT_EQ(secret_deproteger(copie, *lie, ici).valeur(), "jeton");
  auto autre = secret_deproteger(copie, *lie, ailleurs);
  ASSERT_FALSE(autre.ok());
  EXPECT_EQ(autre.erreur(), "texte protégé sous une autre clé ou endommagé");
  auto sans = secret_deproteger(copie, *lie, std::nullopt);
  ASSERT_FALSE(sans.ok());
  EXPECT_EQ(sans.erreur(), "identité de ce poste introuvable");

  // Without an identity the text is of the key file alone: it opens
  // whatever the computer, and asks to be sealed again once one is known.
  auto seul = secret_proteger(dossier, "jeton", std::nullopt);
  ASSERT_TRUE(seul.ok());
  EXPECT_TRUE(seul->starts_with(PREFIXE_PROTEGE_V1));
  EXPECT_TRUE(texte_protege(*seul));
  for (const auto& machine : {std::optional<std::string>(ici), std::optional<std::string>(ailleurs),
                              std::optional<std::string>()})
    EXPECT_EQ(secret_deproteger(copie, *seul, machine).valeur(), "jeton");

  // The two kinds never open as one another.
  const std::string v1_dit_v2 = std::string(PREFIXE_PROTEGE) + seul->substr(PREFIXE_PROTEGE_V1.size());
  const std::string v2_dit_v1 = std::string(PREFIXE_PROTEGE_V1) + lie->substr(PREFIXE_PROTEGE.size());
  // Exchanging the prefixes presents each body as the other kind; both must fail even though the
  // key file and the identity are the right ones.
  EXPECT_FALSE(secret_deproteger(dossier, v1_dit_v2, ici).ok());
  EXPECT_FALSE(secret_deproteger(dossier, v2_dit_v1, ici).ok());

  // Only the unbound text, met where an identity is known, asks for renewal; clear text does not,
  // as it was never protected.
  struct Cas {
    std::string texte;
    std::optional<std::string> machine;
    bool renouveler;
  } cas[] = {
      {*seul, ici, true}, {*seul, std::nullopt, false}, {*lie, ici, false}, {"jeton", ici, false}};
  for (const auto& c : cas)
    EXPECT_EQ(protection_a_renouveler(c.texte, c.machine), c.renouveler) << c.texte.substr(0, 17);

  // The two-argument forms bind to this computer's own identity.
  auto ici_reel = secret_proteger(dossier, "jeton");
  ASSERT_TRUE(ici_reel.ok());
  // Where id_machine() finds no identity, sealing falls back to the form of the key file alone, so
  // the expected prefix follows it and the test holds on either kind of computer.
  EXPECT_TRUE(ici_reel->starts_with(id_machine() ? PREFIXE_PROTEGE : PREFIXE_PROTEGE_V1));
  EXPECT_EQ(secret_deproteger(dossier, *ici_reel, id_machine()).valeur(), "jeton");
}

TEST_F(Protection, IdentiteDuPosteSelonSesSources) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  auto fichier = [&](const std::string& nom, const std::string& contenu) {
    fs::path p = racine / nom;
    std::ofstream(p, std::ios::binary) << contenu;
    return p;
  };
  const fs::path bon = fichier("bon", id + "\n"), sans_fin = fichier("sans-fin", id),
                 majuscules = fichier("maj", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n"),
                 neuf = fichier("neuf", "uninitialized\n"), vide = fichier("vide", ""),
                 long_ = fichier("long", id + "00\n"), pas_hexa = fichier("hexa", std::string(32, 'g') + "\n"),
                 absent = racine / "absent";
  // Sources are tried in order and one without a valid identity is passed over, so {neuf, bon}
  // gives the id held in bon. A valid one has exactly 32 hexadecimal digits, with or without a
  // line end, and is returned in lower case; long_ has 34 and is refused, not cut.
  struct Cas {
    const char* nom;
    std::vector<fs::path> sources;
    std::optional<std::string> attendu;
  } cas[] = {
      {"la première", {bon, absent}, id},
      {"sans fin de ligne", {sans_fin}, id},
      {"en majuscules", {majuscules}, id},
      {"première absente", {absent, bon}, id},
      {"première pas encore faite", {neuf, bon}, id},
      {"première vide", {vide, bon}, id},
      {"trop longue", {long_}, std::nullopt},
      {"pas hexadécimale", {pas_hexa}, std::nullopt},
      {"un dossier", {racine}, std::nullopt},
      {"aucune", {absent, vide}, std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(id_machine_lire(c.sources), c.attendu) << c.nom;
}
