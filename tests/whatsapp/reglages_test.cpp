// Start-up reading of whatsapp.json and whatsapp-envois.json, the override,
// and the writers of both files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "banc_moteur.h"
#include "coquille/simulee/simulee.h"
#include "whatsapp/commandes_wa.h"
#include "plateforme/fichiers.h"

namespace kaldo::essai {
namespace {

// Binary mode puts the bytes on disk exactly as given, which the byte-for-byte comparisons below
// rely on.
void ecrire(const std::filesystem::path& p, const std::string& texte) {
  std::ofstream f(p, std::ios::binary);
  f << texte;
}

std::string lire(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Starts from the default settings, so an expected value spells out only the keys that differ.
Reglages avec(std::function<void(Reglages&)> f) {
  Reglages r;
  f(r);
  return r;
}

// These two are compared by address, not by text. A row of the table must use the constants
// themselves, since a literal with the same letters may not compare equal.
constexpr const char* LIGNE_REGLAGES = "réglages";
constexpr const char* LIGNE_HISTORIQUE = "historique";

// One start-up: what is on disk and in the variable, then the settings, history and diagnostics
// that must result.
struct CasDemarrage {
  const char* nom;
  std::optional<std::string> reglages;    // whatsapp.json (none: absent)
  std::optional<std::string> historique;  // whatsapp-envois.json; "@" stands for now
  // nullptr stands for an unset variable, "" for one set to nothing. Only the exact text "1"
  // changes anything: "01", " 1", "true" and "" leave the file's value, and "0" does not turn off
  // an actif of true.
  const char* kaldo_whatsapp;
  Reglages attendu;
  std::vector<int64_t> historique_attendu;  // offsets from now
  std::vector<const char*> lignes;          // kinds of diagnostic line expected
};

// "[@-10,@-90000]" -> "[1700000000-10,…]" evaluated.
std::string avec_maintenant(const std::string& t, int64_t maintenant) {
  // Copies the text and replaces each @, with its optional negative offset, by a number of
  // seconds. With now at 1700000000, "[@-10]" becomes "[1699999990]".
  std::string r;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '@') {
      r += t[i];
      continue;
    }
    size_t j = i + 1;
    int64_t decalage = 0;
    // For "@-10," j is on the minus and k stops on the comma, so the digits are the k - j - 1 = 2
    // characters after the minus. At least one digit must follow, or stoll throws.
    if (j < t.size() && t[j] == '-') {
      size_t k = j + 1;
      while (k < t.size() && isdigit(static_cast<unsigned char>(t[k]))) ++k;
      decalage = -std::stoll(t.substr(j + 1, k - j - 1));
      // Steps back by one because the loop's own ++i then lands on the first character after the
      // digits.
      i = k - 1;
    }
    r += std::to_string(maintenant + decalage);
  }
  return r;
}

TEST(Demarrage, ReglagesEtHistoriqueLusBridesEtDiagnostiques) {
  // Out-of-range numbers are brought to the nearest bound without a diagnostic, while a wrong
  // type, a negative, a fraction, a null, a repeated key or trailing text rejects the whole file
  // and gives the defaults plus one line. An hourly cap above the daily one raises the daily one:
  // 200 per hour gives 200 per day. The array form fills the settings by position. In the history,
  // entries aged 86400 s or more are dropped, and a single bad element discards the entire list.
  const std::vector<CasDemarrage> cas = {
      {"rien sur le disque", std::nullopt, std::nullopt, nullptr, {}, {}, {}},
      {"bornes basses et hautes",
       R"({"delai_min_s":0,"delai_max_s":3,"plafond_heure":0,"plafond_jour":0,"sync_discussions":0,"sync_messages":500,"sync_jours":1000})",
       std::nullopt, nullptr,
       avec([](Reglages& r) {
         // The minimum delay of 0 rises to 5, the maximum of 3 rises to 5 as well, and both caps
         // of 0 rise to 1.
         r.delai_min_s = 5, r.delai_max_s = 5, r.plafond_heure = 1, r.plafond_jour = 1;
         // One value is below its floor and two are above their ceilings: 0 becomes 1, 500 becomes
         // 100 and 1000 becomes 365.
         r.sync_discussions = 1, r.sync_messages = 100, r.sync_jours = 365;
       }),
       {}, {}},
      {"delai 2-3 devient 5-5", R"({"delai_min_s":2,"delai_max_s":3})", std::nullopt, nullptr,
       avec([](Reglages& r) { r.delai_min_s = 5, r.delai_max_s = 5; }), {}, {}},
      {"plafond_heure 40 garde le jour par defaut", R"({"plafond_heure":40})", std::nullopt,
       nullptr, avec([](Reglages& r) { r.plafond_heure = 40; }), {}, {}},
      {"plafond_heure 200 releve le jour", R"({"plafond_heure":200})", std::nullopt, nullptr,
       avec([](Reglages& r) { r.plafond_heure = 200, r.plafond_jour = 200; }), {}, {}},
      {"cle inconnue ignoree", R"({"actif":true,"autre":[1,{"x":2}]})", std::nullopt, nullptr,
       avec([](Reglages& r) { r.actif = true; }), {}, {}},
      {"forme tableau", "[true, 30]", std::nullopt, nullptr,
       avec([](Reglages& r) { r.actif = true, r.delai_min_s = 30; }), {}, {}},
      {"accolade seule", "{", std::nullopt, nullptr, {}, {}, {LIGNE_REGLAGES}},
      {"fichier vide", "", std::nullopt, nullptr, {}, {}, {LIGNE_REGLAGES}},
      {"actif texte", R"({"actif":"true"})", std::nullopt, nullptr, {}, {}, {LIGNE_REGLAGES}},
      {"delai negatif", R"({"delai_min_s":-1})", std::nullopt, nullptr, {}, {}, {LIGNE_REGLAGES}},
      {"plafond fractionnaire", R"({"plafond_heure":1.5})", std::nullopt, nullptr, {}, {},
       {LIGNE_REGLAGES}},
      {"plafond au-dela de 32 bits", R"({"plafond_jour":4294967296})", std::nullopt, nullptr, {},
       {}, {LIGNE_REGLAGES}},
      {"plafond null", R"({"plafond_jour":null})", std::nullopt, nullptr, {}, {}, {LIGNE_REGLAGES}},
      {"cle donnee deux fois", R"({"actif":true,"actif":true})", std::nullopt, nullptr, {}, {},
       {LIGNE_REGLAGES}},
      {"texte apres la valeur", R"({"actif":true} x)", std::nullopt, nullptr, {}, {},
       {LIGNE_REGLAGES}},
      {"KALDO_WHATSAPP=1 allume", R"({"actif":false})", std::nullopt, "1",
       avec([](Reglages& r) { r.actif = true; }), {}, {}},
      {"KALDO_WHATSAPP=1 sur un fichier illisible", "{", std::nullopt, "1",
       avec([](Reglages& r) { r.actif = true; }), {}, {LIGNE_REGLAGES}},
      {"KALDO_WHATSAPP=true", std::nullopt, std::nullopt, "true", {}, {}, {}},
      {"KALDO_WHATSAPP=01", std::nullopt, std::nullopt, "01", {}, {}, {}},
      {"KALDO_WHATSAPP=' 1'", std::nullopt, std::nullopt, " 1", {}, {}, {}},
      {"KALDO_WHATSAPP vide", std::nullopt, std::nullopt, "", {}, {}, {}},
      {"KALDO_WHATSAPP=0 n'eteint pas", R"({"actif":true})", std::nullopt, "0",
       avec([](Reglages& r) { r.actif = true; }), {}, {}},
      {"historique trie par age", std::nullopt, "[@-10,@-90000,@-100]", nullptr, {}, {-10, -100},
       {}},
      {"historique a 86400 s tout juste ecarte", std::nullopt, "[@-86400,@-86399]", nullptr, {},
       {-86399}, {}},
      {"historique vide avec espaces", std::nullopt, " [ ]\n", nullptr, {}, {}, {}},
      {"historique texte vide", std::nullopt, "", nullptr, {}, {}, {LIGNE_HISTORIQUE}},
      {"historique objet", std::nullopt, "{}", nullptr, {}, {}, {LIGNE_HISTORIQUE}},
      {"historique avec un texte", std::nullopt, "[@-5,\"x\"]", nullptr, {}, {},
       {LIGNE_HISTORIQUE}},
      {"historique fractionnaire", std::nullopt, "[1.5]", nullptr, {}, {}, {LIGNE_HISTORIQUE}},
      {"historique hors 64 bits signes", std::nullopt, "[9223372036854775808]", nullptr, {}, {},
       {LIGNE_HISTORIQUE}},
      {"les deux illisibles", "[", "[", nullptr, {}, {}, {LIGNE_REGLAGES, LIGNE_HISTORIQUE}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // A new folder per case, so no file from one row is found by the next.
    DossierTemporaire dossier;
    auto horloge = std::make_shared<HorlogeFactice>();
    // Taken from the fake clock, which the engine also receives, so ages at the 86400 s limit come
    // out exact.
    const int64_t maintenant = static_cast<int64_t>(horloge->secondes_unix());
    const auto fichier_reglages = dossier.chemin / "whatsapp.json";
    // No value means no file is created, which is silent. An empty string creates an empty file,
    // which counts as unreadable.
    if (c.reglages) ecrire(fichier_reglages, *c.reglages);
    if (c.historique)
      ecrire(dossier.chemin / "whatsapp-envois.json", avec_maintenant(*c.historique, maintenant));
    // Has to exist before the engine is built, since the lines under test are emitted during
    // construction.
    Diagnostics diag;
    auto moteur = moteur_construire(dossier.chemin, c.kaldo_whatsapp, horloge,
                                    std::make_shared<AleatoireGraine>(1));

    EXPECT_EQ(moteur->reglages, c.attendu);
    // The live switch starts from the settings once the variable has been applied, not from the
    // raw file.
    EXPECT_EQ(moteur->actif.load(), c.attendu.actif);
    std::vector<int64_t> attendu;
    // The order is checked too: survivors keep the file's order, so -10 stays before -100.
    for (int64_t d : c.historique_attendu) attendu.push_back(maintenant + d);
    auto historique = moteur->donnees.historique;
    EXPECT_EQ(std::vector<int64_t>(historique.begin(), historique.end()), attendu);
    // The path is set even when there is no history file yet, so that later sends can be saved.
    EXPECT_EQ(moteur->historique_chemin, dossier.chemin / "whatsapp-envois.json");

    auto lignes = diag.lignes();
    // ASSERT, because the loop below indexes the expected kinds with the same i. When both files
    // are unreadable, the settings line comes first.
    ASSERT_EQ(lignes.size(), c.lignes.size());
    for (size_t i = 0; i < lignes.size(); ++i) {
      const std::string& l = lignes[i];
      if (c.lignes[i] == LIGNE_REGLAGES) {
        const std::string debut = "WhatsApp : " + fichier_reglages.string() + " illisible (";
        // rfind from position 0 can only match at the start, which makes it a prefix test.
        EXPECT_EQ(l.rfind(debut, 0), 0u) << l;
        EXPECT_TRUE(l.ends_with("), réglages par défaut")) << l;
        // Longer than the fixed opening and ending together, so some reason must stand between the
        // parentheses.
        EXPECT_GT(l.size(), debut.size() + std::string("), réglages par défaut").size()) << l;
      } else {
        EXPECT_EQ(l.rfind("WhatsApp : historique d'envois illisible (", 0), 0u) << l;
        EXPECT_TRUE(l.ends_with("), repart de zéro")) << l;
      }
    }
    // Reading never writes.
    if (c.reglages) {
      // Holds for clamped and unreadable files alike: the corrected values live in memory only.
      EXPECT_EQ(lire(fichier_reglages), *c.reglages);
    }
  }
}

// Without a configuration folder the variable still applies, on top of the defaults.
TEST(Demarrage, SansDossierDeConfigurationNiLectureNiEcriture) {
  Diagnostics diag;
  auto horloge = std::make_shared<HorlogeFactice>();
  auto moteur = moteur_construire(std::nullopt, "1", horloge, std::make_shared<AleatoireGraine>(1));
  EXPECT_TRUE(moteur->reglages.actif);
  EXPECT_FALSE(moteur->historique_chemin);
  moteur->historique_ecrire(historique_copier(moteur->donnees));  // skipped, silently
  EXPECT_TRUE(diag.lignes().empty());
}

TEST(Demarrage, LaPreparationEnregistreLeMoteurDepuisLeDossierDeConfiguration) {
  DossierTemporaire xdg;
  const char* avant = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string at once, because the pointer from getenv may stop being valid when setenv
  // changes the variable.
  std::optional<std::string> sauve = avant ? std::optional<std::string>(avant) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", xdg.chemin.c_str(), 1);
  ::unsetenv("KALDO_WHATSAPP");
  // An ofstream does not create missing folders, so the application's folder must exist before its
  // file is written.
  std::filesystem::create_directories(xdg.chemin / "fr.essai.kaldo");
  // 7 differs from the default hourly cap of 30, so finding it later proves this very file was
  // read.
  ecrire(xdg.chemin / "fr.essai.kaldo" / "whatsapp.json", R"({"actif":true,"plafond_heure":7})");

  CoquilleSimulee sim;
  ConstructionApplication c;
  c.description.identifiant = "fr.essai.kaldo";
  c.description.acces = [](const DemandeAcces&) { return true; };
  auto app = sim.construire(std::move(c));
  ASSERT_TRUE(app.ok());
  whatsapp_preparer(**app);
  // The engine is fetched from the application's state, where the preparation has to have
  // registered it.
  auto moteur = (*app)->etat<MoteurWa>();
  ASSERT_TRUE(moteur);
  EXPECT_EQ(moteur->reglages.plafond_heure, 7u);
  EXPECT_TRUE(wa_actif(**app));
  EXPECT_EQ(moteur->historique_chemin, xdg.chemin / "fr.essai.kaldo" / "whatsapp-envois.json");
  EXPECT_EQ(wa_resume_app(**app), (ResumeWa{true, false, false}));

  // Puts the variable back for the tests that run later in the same process, unsetting it if it
  // was not set before.
  if (sauve) {
    ::setenv("XDG_CONFIG_HOME", sauve->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(ReglagesEcrire, ChangeActifSeulementEtRemplaceLeFichierEntier) {
  DossierTemporaire dossier;
  const auto f = dossier.chemin / "whatsapp.json";
  // The 2 and the 0 lie below the floors of 5 and 1 applied at start-up, so a writer that clamped
  // would show in the text compared below.
  ecrire(f, R"({"delai_min_s":2,"actif":true,"inconnue":[1],"plafond_jour":0})");
  ASSERT_TRUE(reglages_ecrire(dossier.chemin, false).ok());
  // Not clamped, unknown key dropped, declared order, two-space indent, no final newline.
  EXPECT_EQ(lire(f),
            "{\n  \"actif\": false,\n  \"delai_min_s\": 2,\n  \"delai_max_s\": 60,\n"
            "  \"plafond_heure\": 30,\n  \"plafond_jour\": 0,\n  \"sync_discussions\": 50,\n"
            "  \"sync_messages\": 30,\n  \"sync_jours\": 30\n}");
  // The temporary file must not stay behind next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(fichier_chemin_temporaire(f)));

  // An unreadable file gives the defaults for the other keys, silently.
  ecrire(f, "{");
  Diagnostics diag;
  ASSERT_TRUE(reglages_ecrire(dossier.chemin, true).ok());
  // Read back through the real reader, so what was written is also shown to be acceptable at the
  // next start.
  EXPECT_EQ(*reglages_lire(lire(f)), avec([](Reglages& r) { r.actif = true; }));
  EXPECT_TRUE(diag.lignes().empty());

  EXPECT_EQ(reglages_ecrire(std::nullopt, true).erreur(), "dossier de configuration introuvable");
  // A regular file in place of the folder makes the write fail, and the failure must come back as
  // an error result.
  ecrire(dossier.chemin / "pas-un-dossier", "x");
  EXPECT_FALSE(reglages_ecrire(dossier.chemin / "pas-un-dossier", true).ok());
}

// Copies are taken under one order and written in another; the order in which they were taken
// decides what ends up on disk.
TEST(HistoriqueEcrire, CompactEtLaCopieLaPlusRecenteGagne) {
  DossierTemporaire dossier;
  const auto f = dossier.chemin / "whatsapp-envois.json";
  BancMoteur b({}, {}, f);
  CopieHistorique ancienne, recente;
  b.donnees([&](DonneesMoteur& d) {
    d.historique = {10, 20};
    ancienne = historique_copier(d);
    d.historique.push_back(30);
    recente = historique_copier(d);
    return 0;
  });
  // The newer copy reaches the writer first; the older one must not land after it.
  b.moteur->historique_ecrire(recente);
  // This stale copy holds only 10 and 20. Writing it would lose the send at 30.
  b.moteur->historique_ecrire(ancienne);
  EXPECT_EQ(lire(f), "[10,20,30]");
  EXPECT_FALSE(std::filesystem::exists(fichier_chemin_temporaire(f)));

  // The new copy is shorter but more recent, so it must win: recency decides, not length. An
  // emptied history is written as an empty list and does not leave the former content in place.
  b.donnees([&](DonneesMoteur& d) {
    d.historique.clear();
    ancienne = historique_copier(d);
    return 0;
  });
  b.moteur->historique_ecrire(ancienne);
  EXPECT_EQ(lire(f), "[]");
}

// The parent of the history path is a regular file, so the file cannot be created there.
TEST(HistoriqueEcrire, EchecSignaleSansRienChangerDAutre) {
  DossierTemporaire dossier;
  ecrire(dossier.chemin / "fichier", "x");
  BancMoteur b({}, {}, dossier.chemin / "fichier" / "whatsapp-envois.json");
  Diagnostics diag;
  // The copy is taken inside the data callback and handed out, so the disk write happens after the
  // callback has returned. The failure is observed through the diagnostics: exactly one line, with
  // a reason in parentheses.
  b.moteur->historique_ecrire(b.donnees([](DonneesMoteur& d) { return historique_copier(d); }));
  auto lignes = diag.lignes();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].rfind("WhatsApp : historique d'envois non sauvegardé (", 0), 0u) << lignes[0];
  EXPECT_TRUE(lignes[0].ends_with(")"));
}

}  // namespace
}  // namespace kaldo::essai
