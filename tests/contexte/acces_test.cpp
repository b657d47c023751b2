/*
 * Checks which commands a page may call, given the label of its view, the label of its window and
 * the address it was loaded from. Most calls go to one access table, taken from an application
 * context that is built on first use and then shared by the tests that need it. The first tests
 * put whole calls to that table, for a yes or no answer and for the list of entries that accept.
 * The later ones take the parts separately: the local page check, label patterns, address
 * patterns, and the resolving of rules against the manifests, where malformed input must give an
 * error instead of a table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "contexte/contexte.h"
#include "contexte/operations.h"

using namespace kaldo;

namespace {

// The function-local static is built on the first call and lives until the program ends, so the
// references handed out here and by table() stay valid across tests. Tests must treat it as
// read-only, since they share the one instance.
const ContexteApplication& contexte() {
  static const auto c = contexte_construire(pages_incorporees());
  return *c;
}
const TableAcces& table() { return contexte().acces.table; }

std::string web(std::string_view avant, std::string_view apres = "/") {
  // Each part becomes a std::string first because a std::string_view such as avant cannot be
  // joined to a string with +.
  return std::string(avant) + std::string(domaine_web) + std::string(apres);
}
std::string editeur(std::string_view avant, std::string_view apres = "/") {
  return std::string(avant) + std::string(domaine_editeur) + std::string(apres);
}
std::string whatsapp(std::string_view avant, std::string_view apres = "/") {
  return std::string(avant) + std::string(hote_whatsapp) + std::string(apres);
}

// One call and the answer expected for it. The rows fill it by position, and the first four fields
// have the same type, so swapping the view and window labels compiles without complaint and tests
// another case.
struct Appel {
  std::string commande, vue, fenetre, adresse;
  bool accepte;
};

}  // namespace

// Every rule, every origin kind, and the tricks that must not pass.
TEST(Acces, TableDesAppels) {
  const std::string locale = "kaldo://localhost/index.html";
  const std::string barre = "kaldo://localhost/onglets.html";
  // Carries a path, a query and a fragment on purpose: the rows that accept it also show that
  // these parts play no role in matching the origin.
  const std::string boutique = web("https://boutique.", "/caisse?x=1#haut");
  // The rows need std::string values, so keys used several times are converted once here and those
  // used rarely are converted in place.
  const std::string titre(cles::window_title), poser_titre(cles::window_set_title);
  const std::string ecouter(cles::event_listen);

  const Appel appels[] = {
      // pages-locales: local origin, "barre", "onglet*" or window "principale".
      {"barre_calibre", "barre", "principale", barre, true},
      {"barre_calibre", "onglet3", "autre", locale, true},
      {"barre_calibre", "autre", "principale", locale, true},
      {"barre_calibre", "autre", "autre", locale, false},
      {"barre_calibre", "barre", "principale", boutique, false},
      {"get_shop_config", "onglet1", "principale", "kaldo://localhost/", true},
      {"wa_etat", "onglet4", "principale", "kaldo://localhost/whatsapp-test.html", true},
      {"plugin:autostart|enable", "onglet1", "principale", locale, true},
      {"plugin:autostart|is_enabled", "onglet1", "principale", boutique, false},
      {"bureau_appairer", "onglet1", "principale", locale, false},
      {"wa_evenement", "barre", "principale", barre, false},
      // Only kaldo://localhost is local: loopback servers are remote pages.
      {"get_shop_config", "onglet1", "principale", "http://localhost/index.html", false},
      {"get_shop_config", "onglet1", "principale", "https://localhost/index.html", false},
      {"get_shop_config", "onglet1", "principale", "http://kaldo.localhost/index.html", false},
      {"get_shop_config", "onglet1", "principale", "http://127.0.0.1/", false},
      {"get_shop_config", "onglet1", "principale", "kaldo://LOCALHOST/index.html", false},
      {"get_shop_config", "onglet1", "principale", "kaldo://localhost:8080/index.html", false},
      {"get_shop_config", "onglet1", "principale", "kaldo://x@localhost/index.html", false},
      {"get_shop_config", "onglet1", "principale", "kaldo://autre/index.html", false},
      {"get_shop_config", "onglet1", "principale", "kaldo:index.html", false},
      {"get_shop_config", "onglet1", "principale", "file:///index.html", false},
      // onglets-site: the four tab commands from the shop's pages.
      {"onglet_titre", "onglet2", "principale", boutique, true},
      {"onglet_ouvrir_url", "onglet2", "principale", web("https://a.b.", ":8443/x/y?z#w"), true},
      {"onglet_nouveau", "onglet2", "principale", web("https://"), true},
      {"onglet_fermer_actif", "onglet2", "principale", editeur("https://www."), true},
      {"onglet_titre", "onglet2", "principale", editeur("https://"), false},
      {"onglet_titre", "onglet2", "principale", web("http://boutique."), false},
      {"onglet_titre", "onglet2", "principale", web("http://"), false},
      {"onglet_titre", "onglet2", "principale", editeur("http://www."), false},
      {"onglet_titre", "onglet2", "principale", web("wss://boutique."), false},
      {"onglet_activer", "onglet2", "principale", boutique, false},
      {"onglets_etat", "onglet2", "principale", web("https://"), false},
      {"onglet_titre", "onglet1", "principale", "https://boutique.autre-domaine.test/", false},
      // Look-alike hosts and user information.
      {"onglet_titre", "onglet1", "principale", web("https://evil"), false},
      {"onglet_titre", "onglet1", "principale", web("https://x.", ".evil.test/"), false},
      {"onglet_titre", "onglet1", "principale", web("https://", "@evil.test/"), false},
      {"onglet_titre", "onglet1", "principale", web("https://boutique.", ":x@evil.test/"), false},
      {"onglet_titre", "onglet1", "principale", web("https://evil.test/?h="), false},
      {"onglet_titre", "onglet1", "principale", web("https://evil.test/#."), false},
      {"onglet_titre", "onglet1", "principale", web("https://evil.test\\@boutique."), false},
      {"onglet_titre", "onglet1", "principale", web("https://boutique.", "./"), false},
      {"onglet_titre", "onglet1", "principale", web("https://.", "/"), false},
      {"onglet_titre", "onglet1", "principale", web("https://anne:pw@boutique."), true},
      {"onglet_titre", "onglet1", "principale", web("HTTPS://BOUTIQUE.", "/"), true},
      {"onglet_titre", "onglet1", "principale", web("https:\\\\boutique.", "\\a"), true},
      // Labels: whole label, case counts; either label may accept.
      {"onglet_titre", "onglet", "autre", boutique, true},
      {"onglet_titre", "onglet12", "", boutique, true},
      {"onglet_titre", "Onglet2", "autre", boutique, false},
      {"onglet_titre", "ONGLET2", "PRINCIPALE", boutique, false},
      {"onglet_titre", "xonglet2", "principales", boutique, false},
      {"onglet_titre", "Onglet2", "principale", boutique, true},
      {"barre_calibre", "Barre", "Principale", barre, false},
      {"barre_calibre", "barre2", "fenetre", barre, false},
      // bureau-site: subdomains of the web domain, in a tab only.
      {"bureau_appairer", "onglet1", "principale", boutique, true},
      {"bureau_whatsapp", "onglet7", "", web("https://a.b."), true},
      {"bureau_appairer", "onglet1", "principale", web("https://"), false},
      {"bureau_whatsapp", "onglet1", "principale", editeur("https://www."), false},
      {"bureau_appairer", "onglet1", "principale", web("http://boutique."), false},
      {"bureau_appairer", "barre", "principale", boutique, false},
      {"bureau_appairer", "autre", "principale", boutique, false},
      // page-whatsapp: the WhatsApp view on the WhatsApp Web host only.
      {"wa_evenement", "whatsapp", "principale", whatsapp("https://"), true},
      {"wa_evenement", "whatsapp", "", whatsapp("https://", ":443/?a#b"), true},
      {"wa_evenement", "whatsapp", "principale", whatsapp("http://"), false},
      {"wa_evenement", "whatsapp", "principale", whatsapp("https://x."), false},
      {"wa_evenement", "onglet1", "principale", whatsapp("https://"), false},
      {"wa_evenement", "whatsapp", "principale", boutique, false},
      {"wa_etat", "whatsapp", "principale", whatsapp("https://"), false},
      {ecouter, "whatsapp", "principale", whatsapp("https://"), false},
      {"onglet_titre", "whatsapp", "principale", whatsapp("https://"), false},
      // Shell operations: the default interface to both rules; creation and
      // title setting to local pages; printing to tabs.
      {ecouter, "barre", "principale", barre, true},
      {ecouter, "onglet2", "principale", boutique, true},
      {std::string(cles::event_unlisten), "onglet2", "principale", editeur("https://a."), true},
      {titre, "onglet2", "principale", boutique, true},
      {std::string(cles::window_inner_size), "onglet2", "principale", web("https://"), true},
      {poser_titre, "onglet1", "principale", locale, true},
      {poser_titre, "onglet1", "principale", boutique, false},
      {std::string(cles::window_create), "barre", "principale", barre, true},
      {std::string(cles::window_create), "onglet1", "principale", boutique, false},
      {std::string(cles::webview_create_webview), "onglet1", "principale", web("https://"), false},
      {std::string(cles::webview_create_webview_window), "onglet1", "principale", locale, true},
      {std::string(cles::webview_print), "onglet1", "principale", boutique, true},
      {std::string(cles::webview_print), "onglet1", "principale", locale, true},
      {std::string(cles::webview_print), "barre", "principale", barre, true},
      {std::string(cles::webview_print), "barre", "autre", barre, false},
      {ecouter, "onglet1", "principale", "https://boutique.autre-domaine.test/", false},
      // Operations without a key are refused everywhere, local pages included.
      {std::string(cles::window_close), "barre", "principale", barre, false},
      {std::string(cles::window_set_size), "onglet1", "principale", locale, false},
      {std::string(cles::webview_webview_hide), "onglet1", "principale", locale, false},
      {std::string(cles::app_default_window_icon), "onglet1", "principale", locale, false},
      {std::string(cles::dialog_message), "onglet1", "principale", locale, false},
      {std::string(cles::updater_check), "barre", "principale", barre, false},
      // Unknown names and odd spellings.
      {"inconnue", "barre", "principale", barre, false},
      {"", "barre", "principale", barre, false},
      {"BARRE_CALIBRE", "barre", "principale", barre, false},
      {"barre_calibre ", "barre", "principale", barre, false},
      {"plugin:window|TITLE", "onglet1", "principale", locale, false},
      {"plugin:window|title|x", "onglet1", "principale", locale, false},
      // Addresses that do not parse or carry no host: no origin matches.
      {"onglet_titre", "onglet1", "principale", "", false},
      {"onglet_titre", "onglet1", "principale", "pas une adresse", false},
      {"onglet_titre", "onglet1", "principale", "about:blank", false},
      {"onglet_titre", "onglet1", "principale", "data:text/html,x", false},
      {"onglet_titre", "onglet1", "principale", web("blob:https://boutique.", "/1f2e"), false},
  };
  for (const auto& a : appels) {
    // EXPECT_EQ alone would print only two booleans; the trace adds the whole call, so the failing
    // row can be found. The loop goes on after a failure and reports each wrong row.
    SCOPED_TRACE(a.commande + " / " + a.vue + " / " + a.fenetre + " / " + a.adresse);
    EXPECT_EQ(table().autorise(a.commande, a.vue, a.fenetre, a.adresse), a.accepte);
  }
}

TEST(Acces, EntreesAcceptantesDansL_OrdreDeLaTable) {
  // Reduces the entries to their rule names in the order returned, so comparing vectors checks the
  // order as well as the content.
  auto regles = [](const std::vector<const AutorisationCommande*>& v) {
    std::vector<std::string> r;
    for (auto* a : v) r.push_back(a->regle);
    return r;
  };
  // A local page in a tab: pages-locales and the local entry of onglets-site.
  auto deux = table().autorisations("onglet_titre", "onglet1", "principale",
                                    "kaldo://localhost/index.html");
  EXPECT_EQ(regles(deux), (std::vector<std::string>{"pages-locales", "onglets-site"}));
  // Stops the test before the indexing below, which would read past the end if fewer entries came
  // back.
  ASSERT_EQ(deux.size(), 2u);
  EXPECT_TRUE(deux[0]->locale());
  EXPECT_TRUE(deux[1]->locale());
  // A shop page: the one remote entry whose pattern names its host.
  auto une = table().autorisations("onglet_titre", "onglet1", "principale", web("https://b."));
  // The tab commands are also open to the editor domain, yet one entry is expected: each origin
  // has its own entry, and only those whose origin matches the address are returned.
  ASSERT_EQ(une.size(), 1u);
  // Must come before the std::get below, which throws when the origin does not hold an address
  // pattern.
  ASSERT_FALSE(une[0]->locale());
  EXPECT_EQ(std::get<MotifAdresse>(une[0]->origine).texte(),
            "https://*." + std::string(domaine_web));
  // The address still matches here, but neither "x" nor "y" fits a label pattern, and an origin
  // alone grants nothing.
  EXPECT_TRUE(table().autorisations("onglet_titre", "x", "y", web("https://b.")).empty());
  // The refusal text is compared word for word, with the command key inserted unchanged.
  EXPECT_EQ(texte_refus("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// Both scheme and host must match: localhost under https or http is not local, and neither is
// another host under kaldo. The scheme may be in capitals because parsing lowers it, and the path
// may be missing altogether.
TEST(Acces, PageLocaleSeulementKaldoLocalhost) {
  struct {
    const char* adresse;
    bool locale;
  } cas[] = {
      {"kaldo://localhost/index.html", true},
      {"kaldo://localhost", true},
      {"kaldo://localhost/a?b#c", true},
      {"KALDO://localhost/", true},
      {"kaldo://localhost.evil.test/", false},
      {"kaldo://evil.test/", false},
      {"https://localhost/", false},
      {"http://localhost:1420/", false},
      {"http://kaldo.localhost/", false},
      {"http://[::1]/", false},
      {"https://kaldo.localhost/", false},
  };
  for (auto& c : cas) {
    auto u = url_analyser(c.adresse);
    // Guards the dereference of u below. An ASSERT leaves the whole test, so the remaining rows
    // are not tried once an address fails to parse.
    ASSERT_TRUE(u.ok()) << c.adresse;
    EXPECT_EQ(page_locale(*u), c.locale) << c.adresse;
  }
}

// A star stands for any run of characters, the empty one included, so "onglet*" accepts "onglet"
// and "*" accepts "". The rest must match exactly, from the first character to the last and with
// the same case.
TEST(Acces, MotifsDEtiquettes) {
  struct {
    const char* motif;
    const char* etiquette;
    bool correspond;
  } cas[] = {
      {"onglet*", "onglet", true},     {"onglet*", "onglet1", true},
      {"onglet*", "onglet12", true},   {"onglet*", "Onglet1", false},
      {"onglet*", "xonglet1", false},  {"onglet*", "", false},
      {"principale", "principale", true}, {"principale", "principale2", false},
      {"principale", "Principale", false}, {"principale", "", false},
      {"*", "", true},                 {"*", "quoi", true},
      {"*-vue", "a-vue", true},        {"*-vue", "-vue", true},
      {"*-vue", "a-vue-b", false},     {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},      {"a*b*c", "acb", false},
      {"a*a", "a", false},             {"a*a", "aa", true},
  };
  // The literal pieces must appear in order without sharing characters. With "a*b*c", "acb" fails
  // because nothing follows the b to serve as c; with "a*a", "a" fails because one letter cannot
  // be both ends, while "aa" passes with an empty star.
  for (auto& c : cas) {
    auto m = MotifEtiquette::analyser(c.motif);
    ASSERT_TRUE(m.ok()) << c.motif;
    EXPECT_EQ(m->correspond(c.etiquette), c.correspond) << c.motif << " ~ " << c.etiquette;
  }
  // The star is the only wildcard. Other glob signs and the backslash are errors rather than
  // literal characters, so a rule written with them fails to load instead of silently matching
  // nothing.
  for (const char* mauvais : {"", "onglet?", "onglet[0-9]", "{a,b}", "a\\*"})
    EXPECT_FALSE(MotifEtiquette::analyser(mauvais).ok()) << mauvais;
}

TEST(Acces, MotifsDAdressesLusParParties) {
  auto m = MotifAdresse::analyser("https://*.kaldo.test");
  ASSERT_TRUE(m.ok());
  // The leading "*." does not stay in the domain: it is removed and kept as the sous_domaines()
  // flag, so domaine() returns the same text for both patterns of this test.
  EXPECT_EQ(m->schema(), "https");
  EXPECT_EQ(m->domaine(), "kaldo.test");
  EXPECT_TRUE(m->sous_domaines());
  // A single trailing slash is allowed, unlike the longer path "/chemin" in the refused list
  // below.
  auto exact = MotifAdresse::analyser("https://kaldo.test/");
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->sous_domaines());
  // sous is the answer expected from the wildcard pattern, seul the one from the exact pattern. No
  // row has both true: "*." requires at least one label before the domain, so covering a site and
  // its subdomains takes two patterns.
  struct {
    const char* adresse;
    bool sous, seul;
  } cas[] = {
      {"https://a.kaldo.test/", true, false},
      {"https://a.b.c.kaldo.test:9/p?q#f", true, false},
      {"https://kaldo.test/", false, true},
      {"https://kaldo.test:8443/x", false, true},
      {"https://u:p@kaldo.test/", false, true},
      {"https://akaldo.test/", false, false},
      {"https://a.kaldo.test.evil/", false, false},
      {"http://a.kaldo.test/", false, false},
      {"wss://a.kaldo.test/", false, false},
      {"https://a.kaldo.testx/", false, false},
  };
  for (auto& c : cas) {
    auto u = url_analyser(c.adresse);
    ASSERT_TRUE(u.ok()) << c.adresse;
    // Only scheme and host count; port, path, query and user information are ignored.
    // "akaldo.test" ends in "kaldo.test" but has no dot before it, so it is not a subdomain.
    EXPECT_EQ(m->correspond(*u), c.sous) << c.adresse;
    EXPECT_EQ(exact->correspond(*u), c.seul) << c.adresse;
  }
  // A pattern may hold only a scheme, an optional "*." and a lowercase domain. Ports, paths and
  // queries are refused rather than ignored, so a rule cannot appear narrower than what it really
  // matches.
  for (const char* mauvais :
       {"", "kaldo.test", "https://", "://kaldo.test", "https://*kaldo.test", "https://*.*.kaldo.test",
        "https://kaldo.test/chemin", "https://kaldo.test:443", "https://kaldo.test?q",
        "HTTPS://kaldo.test", "https://Kaldo.test", "https://kal do.test", "https://kaldo..test",
        "https://*", "https://*.", "1http://kaldo.test"})
    EXPECT_FALSE(MotifAdresse::analyser(mauvais).ok()) << mauvais;
}

TEST(Acces, RegleOuPermissionMalFormeeEstUneErreur) {
  auto manifestes = manifestes_construire();
  RegleAcces base{"essai", "", {"principale"}, {"onglet*"}, {"locale"}, {"allow-barre-calibre"}};
  // The unchanged rule has to resolve first; otherwise the refusals below could pass for a reason
  // unrelated to the field each one alters.
  ASSERT_TRUE(TableAcces::resoudre({base}, manifestes).ok());
  // Works on a copy, so every case starts from the valid rule and differs from it by one field
  // only.
  auto avec = [&](auto modifier) {
    RegleAcces r = base;
    modifier(r);
    return TableAcces::resoudre({r}, manifestes);
  };
  EXPECT_FALSE(avec([](RegleAcces& r) { r.vues = {"onglet?"}; }).ok());
  EXPECT_FALSE(avec([](RegleAcces& r) { r.fenetres = {""}; }).ok());
  EXPECT_FALSE(avec([](RegleAcces& r) { r.origines = {"https://*kaldo.test"}; }).ok());
  // An empty origin list is an error, not a rule that applies everywhere or nowhere.
  EXPECT_FALSE(avec([](RegleAcces& r) { r.origines = {}; }).ok());
  EXPECT_FALSE(avec([](RegleAcces& r) { r.permissions = {"allow-inexistante"}; }).ok());
  EXPECT_FALSE(avec([](RegleAcces& r) { r.permissions = {"core:fenetre:default"}; }).ok());
  EXPECT_FALSE(avec([](RegleAcces& r) { r.permissions = {"default"}; }).ok());  // own: no set
  EXPECT_FALSE(regles_lire({"{"}).ok());
  // This text is valid JSON, unlike the one above, but origines is a bare string where the rule
  // holds a list.
  EXPECT_FALSE(regles_lire({R"({"identifiant": "x", "origines": "locale", "permissions": []})"}).ok());

  // A deny permission goes to the refusals, which win over any grant.
  RegleAcces refus = base;
  // Keeps the labels and origin of base, so the grant and the refusal cover exactly the same
  // calls.
  refus.identifiant = "refus";
  refus.permissions = {"deny-barre-calibre"};
  auto t = TableAcces::resoudre({base, refus}, manifestes);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->refus().size(), 1u);
  // base grants this very call, since command, labels and local origin all fit, so the false
  // answer can come only from the refusal.
  EXPECT_FALSE(t->autorise("barre_calibre", "onglet1", "principale", "kaldo://localhost/"));
}
