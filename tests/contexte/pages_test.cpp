/*
 * Checks the table of embedded web pages, from request path to decompressed bytes. The expected
 * text comes from the files of dist/ with the host names filled in, and is compared with what
 * page_lire and servir return. page_lire takes an exact key, while servir turns a path into a key,
 * tries several forms of it and falls back to /index.html. Damaged and large streams are made here
 * with the Brotli encoder.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "contexte/constantes.h"
#include "contexte/pages.h"

using namespace kaldo;

namespace {

// Read in binary so no line ending changes. A file that cannot be opened gives an empty string,
// not an error.
std::string fichier_lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void remplacer(std::string& texte, const std::string& quoi, std::string_view par) {
  // The search resumes after the inserted text, so a replacement that contains the marker cannot
  // loop forever.
  for (auto p = texte.find(quoi); p != std::string::npos; p = texte.find(quoi, p + par.size()))
    texte.replace(p, quoi.size(), par);
}

// A page as the build embeds it: the file of dist/ with the build's host names.
std::string source(const std::string& page) {
  std::string texte = fichier_lire(std::string(KALDO_SOURCES) + "/dist/" + page);
  remplacer(texte, "@KALDO_DOMAINE_WEB@", domaine_web);
  remplacer(texte, "@KALDO_DOMAINE_EDITEUR@", domaine_editeur);
  remplacer(texte, "@KALDO_HOTE_WHATSAPP@", hote_whatsapp);
  remplacer(texte, "@KALDO_HOTE_PASSERELLE@", hote_passerelle);
  return texte;
}

std::string compresser(const std::string& octets) {
  std::string sortie(BrotliEncoderMaxCompressedSize(octets.size()), '\0');
  // taille goes in as the room available, here Brotli's worst case, and comes back as the bytes
  // written, to which the string is then cut.
  size_t taille = sortie.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, octets.size(),
                                    reinterpret_cast<const uint8_t*>(octets.data()), &taille,
                                    reinterpret_cast<uint8_t*>(sortie.data())));
  sortie.resize(taille);
  return sortie;
}

}  // namespace

TEST(Pages, QuatrePagesCompresseesDansL_Ordre) {
  auto table = pages_incorporees();
  auto pages = table.pages_lister();
  ASSERT_EQ(pages.size(), 4u);
  const char* cles[] = {"/demarrage-auto.html", "/index.html", "/onglets.html", "/whatsapp-test.html"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(cles[i]);
    EXPECT_EQ(pages[i].cle, cles[i]);
    std::string attendu = source(std::string(cles[i]).substr(1));
    ASSERT_FALSE(attendu.empty());
    EXPECT_NE(pages[i].flux, attendu);  // stored compressed
    // Both results are held at once; if the first were freed, the second could reuse its address
    // and the pointer check would mean nothing.
    auto a = table.page_lire(cles[i]);
    auto b = table.page_lire(cles[i]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, attendu);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(a->data(), b->data());  // decompressed anew each time
    EXPECT_TRUE(table.empreintes_lire(cles[i]).empty());
  }
  // Direct reads need the exact key: the leading slash and the case both count, and there is no
  // fallback page.
  EXPECT_FALSE(table.page_lire("index.html"));
  EXPECT_FALSE(table.page_lire("/Index.html"));
  EXPECT_FALSE(table.page_lire(""));
  EXPECT_TRUE(table.empreintes_lire("/inconnue").empty());
}

TEST(Pages, CheminDeLAdresseVersLaPageServie) {
  auto table = pages_incorporees();
  const std::string index = source("index.html"), onglets = source("onglets.html"),
                    test = source("whatsapp-test.html"), aide = source("demarrage-auto.html");
  // page refers to one of the strings above, which outlive the array. One trailing slash is
  // dropped and a missing .html is added, but wrong case, a second trailing slash or dot segments
  // end on the index page.
  struct {
    const char* chemin;
    const std::string& page;
  } cas[] = {
      {"/", index},
      {"", index},
      {"/index.html", index},
      {"/onglets.html", onglets},
      {"/onglets", onglets},
      {"/onglets/", onglets},
      {"/onglets.html/", onglets},
      {"/whatsapp-test.html/", test},
      {"/demarrage-auto", aide},
      {"/%6Fnglets.html", onglets},
      {"/%6fnglets", onglets},
      {"/onglets%2Ehtml", onglets},
      {"onglets.html", onglets},
      {"/ONGLETS.HTML", index},
      {"/Onglets", index},
      {"/onglets.html//", index},
      {"/./onglets.html", index},
      {"/x/../onglets.html", index},
      {"/inconnue", index},
      {"/%FF", index},
      {"/\\onglets.html", index},
  };
  for (auto& c : cas) {
    auto r = table.servir(c.chemin);
    ASSERT_TRUE(r) << c.chemin;
    EXPECT_EQ(*r, c.page) << c.chemin;
  }
}

TEST(Pages, CleDuChemin) {
  // The expected keys fix the order of the steps. One trailing slash goes before percent-decoding,
  // so "/%2F" becomes "//" and keeps both; a leading slash is added before backslashes turn into
  // slashes, so "\a" becomes "//a". Broken UTF-8 becomes U+FFFD, just one for the cut sequence E2
  // 82, and a lone percent sign stays.
  struct {
    const char* chemin;
    const char* cle;
  } cas[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/"},
      {"/a/", "/a"},
      {"/a//", "/a/"},
      {"/a\\b", "/a/b"},
      {"\\a", "//a"},
      {"/./a/../b", "/./a/../b"},
      {"/%C3%A9t%C3%A9", "/été"},
      {"/%FF%41", "/\xEF\xBF\xBD" "A"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%5C", "//"},
      {"/%2F", "//"},
      {"/100%", "/100%"},
  };
  for (auto& c : cas) EXPECT_EQ(TablePages::cle_pour_chemin(c.chemin), c.cle) << c.chemin;
}

TEST(Pages, DossierAvecIndexEtRepliSurLaPageDeChoix) {
  auto incorporees = pages_incorporees();
  // Borrows the compressed stream of an embedded page, so the new table can hold it under another
  // key; an unknown key gives an empty view.
  auto flux = [&](const char* cle) {
    for (const auto& p : incorporees.pages_lister())
      if (p.cle == cle) return p.flux;
    return std::string_view{};
  };
  TablePages table({{"/aide/index.html", flux("/demarrage-auto.html")},
                    {"/index.html", flux("/index.html")}});
  EXPECT_EQ(table.servir("/aide"), source("demarrage-auto.html"));
  EXPECT_EQ(table.servir("/aide/"), source("demarrage-auto.html"));
  EXPECT_EQ(table.servir("/autre"), source("index.html"));
  EXPECT_FALSE(TablePages().servir("/"));
  EXPECT_FALSE(TablePages().page_lire("/index.html"));
}

TEST(Pages, FluxCorrompuNeDonneRien) {
  const std::string page = source("onglets.html");
  const std::string bon = compresser(page);
  std::string abime = bon;
  abime[abime.size() / 2] ^= 0x5A;
  abime[abime.size() / 2 + 1] ^= 0x33;
  const std::string tronque = bon.substr(0, bon.size() / 2);
  const std::string queue = bon + "xyz";
  const std::string bruit = "ceci n'est pas un flux brotli";
  const std::string index_bon = compresser("<p>choix</p>");

  // The table takes views of these strings, so they are declared first and outlive it.
  TablePages table({{"/a.html", abime},
                    {"/b.html", tronque},
                    {"/c.html", queue},
                    {"/d.html", bruit},
                    {"/e.html", std::string_view{}},
                    {"/index.html", index_bon}});
  for (const char* cle : {"/a.html", "/b.html", "/c.html", "/d.html", "/e.html"}) {
    EXPECT_FALSE(table.page_lire(cle)) << cle;
    // The shell falls through to the shop-choice page.
    EXPECT_EQ(table.servir(cle), "<p>choix</p>") << cle;
  }
  // With the fallback page itself damaged there is nothing left to serve.
  TablePages sans_repli({{"/index.html", bruit}});
  EXPECT_FALSE(sans_repli.servir("/"));
  EXPECT_FALSE(sans_repli.servir("/onglets"));
}

TEST(Pages, GrandePageDecompresseeParMorceaux) {
  // Incompressible bytes: the stream is larger than one 4,096-byte piece and
  // the output outgrows the first buffer of the stored length.
  std::mt19937 alea(7);
  // One byte in three is random, 100,000 in all, and the rest follow a short letter pattern, so
  // the stream is larger than three pieces yet smaller than the page. The fixed seed repeats the
  // same bytes on each run.
  std::string page(300000, '\0');
  for (size_t i = 0; i < page.size(); ++i)
    page[i] = i % 3 == 0 ? char(alea()) : char('a' + i % 7);
  const std::string flux = compresser(page);
  ASSERT_GT(flux.size(), 3 * 4096u);
  ASSERT_LT(flux.size(), page.size());
  TablePages table({{"/index.html", flux}});
  EXPECT_EQ(table.page_lire("/index.html"), page);
}
