// Census of the manifests and of the access table, with the expected shapes
// derived from the manifests' default sets rather than written out again.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "contexte/contexte.h"
#include "contexte/operations.h"

using namespace kaldo;

namespace {

// Built on first use and kept until the program ends, so the references that manifestes() and
// entrees() hand out stay valid and the tests share one read-only context.
const ContexteApplication& contexte() {
  static const auto c = contexte_construire(pages_incorporees());
  return *c;
}
const auto& manifestes() { return contexte().acces.manifestes; }
const auto& entrees() { return contexte().acces.table.entrees(); }

// Command keys of the operations in a manifest's default set (families only).
std::set<std::string> cles_par_defaut(const std::string& manifeste) {
  // A set, because several permissions may allow one operation, as the dialogs do with message.
  // The manifest must have a default set, which "__kaldo__" lacks, and its members must be
  // permissions; those of "core" name other sets, so at() would throw.
  std::set<std::string> r;
  const auto& m = manifestes().at(manifeste);
  for (const auto& membre : m.defaut->membres)
    for (const auto& op : m.permissions.at(membre).permises) r.insert(cle_commande(manifeste, op));
  return r;
}

// Keeps the table's order and its repeats, since a rule adds one entry for each origin it covers
// and the tests compare both.
std::vector<std::string> regles_de(const std::string& cle) {
  std::vector<std::string> r;
  for (const auto& a : entrees().at(cle)) r.push_back(a.regle);
  return r;
}

}  // namespace

TEST(Recensement, Manifestes) {
  std::vector<std::string> cles;
  for (const auto& [k, m] : manifestes()) cles.push_back(k);
  EXPECT_EQ(cles, (std::vector<std::string>{"__kaldo__", "autostart", "core", "core:app",
                                            "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview",
                                            "core:window", "dialog", "updater"}));
  // Permissions per manifest, and the size of each default set.
  const std::map<std::string, std::pair<size_t, int>> attendu = {
      {"__kaldo__", {44, -1}},   {"autostart", {6, 3}},     {"core", {0, 9}},
      {"core:app", {30, 8}},     {"core:event", {8, 4}},    {"core:image", {10, 5}},
      {"core:menu", {44, 22}},   {"core:path", {16, 8}},    {"core:resources", {2, 1}},
      {"core:tray", {24, 12}},   {"core:webview", {36, 4}}, {"core:window", {156, 28}},
      {"dialog", {10, 3}},       {"updater", {8, 4}}};
  size_t total = 0;
  for (const auto& [cle, m] : manifestes()) {
    SCOPED_TRACE(cle);
    EXPECT_EQ(m.permissions.size(), attendu.at(cle).first);
    // -1 stands for no default set at all, as for the own manifest, which differs from a set that
    // is empty.
    EXPECT_EQ(m.defaut ? int(m.defaut->membres.size()) : -1, attendu.at(cle).second);
    EXPECT_TRUE(m.jeux.empty());
    EXPECT_FALSE(m.schema_portee.has_value());
    if (m.defaut) {
      EXPECT_EQ(m.defaut->identifiant, "default");
      EXPECT_EQ(m.defaut->description, "");
      for (const auto& membre : m.defaut->membres) {
        // The members of core are names such as "core:app:default", not permissions of core, which
        // has none; they are checked further down.
        if (cle != "core") {
          EXPECT_TRUE(m.permissions.count(membre)) << membre;
        }
      }
    }
    total += m.permissions.size();
    // Stock pattern: one operation each, allow and deny twins.
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifiant, id);
      EXPECT_FALSE(p.description || p.portee || p.plateformes || p.version);
      if (id.starts_with("allow-")) {
        ASSERT_EQ(p.permises.size(), 1u);
        EXPECT_TRUE(p.refusees.empty());
        // Cuts the six characters of "allow-" and looks for the twin: "allow-ask" needs
        // "deny-ask", which must refuse the same operation and allow nothing.
        auto jumelle = m.permissions.find("deny-" + id.substr(6));
        ASSERT_NE(jumelle, m.permissions.end());
        EXPECT_EQ(jumelle->second.refusees, p.permises);
        EXPECT_TRUE(jumelle->second.permises.empty());
      } else {
        ASSERT_TRUE(id.starts_with("deny-"));
        ASSERT_EQ(p.refusees.size(), 1u);
        // The way back, so no deny permission stands alone and the permissions come in pairs.
        EXPECT_TRUE(m.permissions.count("allow-" + id.substr(5)));
      }
    }
  }
  // 394 permissions are 197 allow and deny pairs over thirteen manifests, core adding none.
  EXPECT_EQ(total, 394u);

  // The own manifest: every command, the allow permissions first.
  const auto& propre = manifestes().at("__kaldo__");
  // The map is sorted, so its first and last keys show the two blocks: allow names before deny
  // names.
  EXPECT_EQ(propre.permissions.begin()->first, "allow-barre-calibre");
  EXPECT_EQ(propre.permissions.rbegin()->first, "deny-wa-reprendre");
  for (auto c : commandes_propres)
    EXPECT_EQ(propre.permissions.at(permission_autoriser(c)).permises,
              std::vector<std::string>{std::string(c)});
  // The core set gathers the nine family sets; dialogs name the message
  // operation three times.
  for (const auto& membre : manifestes().at("core").defaut->membres) {
    EXPECT_TRUE(membre.starts_with("core:") && membre.ends_with(":default")) << membre;
    // 8 is the length of ":default": "core:app:default" leaves "core:app", which must be a
    // manifest key.
    EXPECT_TRUE(manifestes().count(membre.substr(0, membre.size() - 8))) << membre;
  }
  const auto& dialogue = manifestes().at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialogue.permissions.at(id).permises, std::vector<std::string>{"message"});
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialogue.permissions.at(id).refusees, std::vector<std::string>{"message"});
}

TEST(Recensement, TableDerivedDesManifestes) {
  // What each rule opens, from the manifests.
  std::set<std::string> defaut_coquille;
  // Nine family sets merged into one. The 92 keys below are the sum of the set sizes in the
  // census, 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28, so no key is lost as a duplicate.
  for (const auto& membre : manifestes().at("core").defaut->membres) {
    auto c = cles_par_defaut(membre.substr(0, membre.size() - 8));
    defaut_coquille.insert(c.begin(), c.end());
  }
  EXPECT_EQ(defaut_coquille.size(), 92u);
  // Operations opened to the local pages outside the default sets; were one in both, the 97 shell
  // keys counted below (92 + 4 + 1) would not add up.
  const std::set<std::string> locales_seules = {
      std::string(cles::window_create), std::string(cles::window_set_title),
      std::string(cles::webview_create_webview), std::string(cles::webview_create_webview_window)};
  const std::set<std::string> onglets_seuls = {std::string(cles::webview_print)};
  const std::set<std::string> commandes_onglets = {"onglet_fermer_actif", "onglet_nouveau",
                                                   "onglet_ouvrir_url", "onglet_titre"};
  const auto demarrage = cles_par_defaut("autostart");

  size_t total = 0, propres = 0, entrees_propres = 0, coquille = 0, entrees_coquille = 0;
  // The rule names expected for a key, in table order. onglets-site stands there four times, once
  // per origin it covers.
  std::map<std::string, std::vector<std::string>> attendu;
  for (auto c : commandes_propres) {
    std::string cle(c);
    // Two commands for the tabs, one for the WhatsApp page; a command that no branch names is
    // expected for local pages alone.
    if (cle == "bureau_appairer" || cle == "bureau_whatsapp") attendu[cle] = {"bureau-site"};
    else if (cle == "wa_evenement") attendu[cle] = {"page-whatsapp"};
    else if (commandes_onglets.count(cle))
      attendu[cle] = {"pages-locales", "onglets-site", "onglets-site", "onglets-site", "onglets-site"};
    else attendu[cle] = {"pages-locales"};
  }
  for (const auto& c : demarrage) attendu[c] = {"pages-locales"};
  for (const auto& c : defaut_coquille)
    attendu[c] = {"pages-locales", "onglets-site", "onglets-site", "onglets-site", "onglets-site"};
  for (const auto& c : locales_seules) attendu[c] = {"pages-locales"};
  for (const auto& c : onglets_seuls)
    attendu[c] = {"onglets-site", "onglets-site", "onglets-site", "onglets-site"};

  std::vector<std::string> cles_table;
  for (const auto& [cle, liste] : entrees()) {
    cles_table.push_back(cle);
    total += liste.size();
    // Sorts keys by prefix into shell operations and own commands. The three autostart keys fall
    // in neither count: 97 + 22 + 3 = 122.
    if (cle.starts_with("plugin:") && !cle.starts_with("plugin:autostart|")) {
      ++coquille;
      entrees_coquille += liste.size();
    } else if (!cle.starts_with("plugin:")) {
      ++propres;
      entrees_propres += liste.size();
    }
    // Catches a key too many before at() could throw; the size comparison after the loop catches a
    // missing one, so table and expectation hold the same keys.
    ASSERT_TRUE(attendu.count(cle)) << "clé en trop : " << cle;
    EXPECT_EQ(regles_de(cle), attendu.at(cle)) << cle;
    for (const auto& a : liste) EXPECT_FALSE(a.portee.has_value());
  }
  EXPECT_EQ(cles_table.size(), attendu.size());
  EXPECT_TRUE(std::is_sorted(cles_table.begin(), cles_table.end()));
  EXPECT_EQ(entrees().size(), 122u);
  // 509 = 38 for the own commands (4 with five entries, 18 with one) + 3 for autostart + 468 for
  // the shell, which is 92 * 5 + 4 * 1 + 1 * 4.
  EXPECT_EQ(total, 509u);
  EXPECT_EQ(propres, 22u);
  EXPECT_EQ(entrees_propres, 38u);
  EXPECT_EQ(demarrage.size(), 3u);
  EXPECT_EQ(coquille, 97u);
  EXPECT_EQ(entrees_coquille, 468u);
  EXPECT_TRUE(contexte().acces.table.refus().empty());
  EXPECT_TRUE(contexte().acces.commandes_propres_controlees);

  // No key for any operation outside the open ones, nor for the dialog and
  // update components.
  for (const auto& o : operations_coquille) {
    std::string cle = cle_operation(o.famille, o.nom);
    // Checked both ways: an open operation must have its key and a closed one must not.
    EXPECT_EQ(entrees().count(cle) == 1,
              o.par_defaut || locales_seules.count(cle) || onglets_seuls.count(cle))
        << cle;
  }
  for (const auto& o : operations_composants)
    EXPECT_EQ(entrees().count(cle_operation(o.famille, o.nom)), o.famille == "autostart" ? 1u : 0u);
}

TEST(Recensement, FormeDesListes) {
  const std::string sous_web = "https://*." + std::string(domaine_web);
  const std::string seul_web = "https://" + std::string(domaine_web);
  const std::string sous_editeur = "https://*." + std::string(domaine_editeur);
  // std::get throws when the origin holds no address pattern, so the local case is answered first.
  auto origine = [](const AutorisationCommande& a) {
    return a.locale() ? std::string("locale") : std::get<MotifAdresse>(a.origine).texte();
  };
  auto textes = [](const std::vector<MotifEtiquette>& v) {
    std::vector<std::string> r;
    for (const auto& m : v) r.push_back(m.texte());
    return r;
  };
  using V = std::vector<std::string>;
  // Every five-entry list: pages-locales, then onglets-site at its four origins.
  for (const auto& [cle, liste] : entrees()) {
    if (liste.size() != 5) continue;
    SCOPED_TRACE(cle);
    EXPECT_EQ(origine(liste[0]), "locale");
    EXPECT_EQ(textes(liste[0].fenetres), V{"principale"});
    EXPECT_EQ(textes(liste[0].vues), (V{"barre", "onglet*"}));
    V origines;
    // Entry 0 belongs to the local pages; 1 to 4 are the tab rule, whose first origin is local
    // too, so a tab showing an embedded page keeps these commands.
    for (size_t i = 1; i < 5; ++i) {
      origines.push_back(origine(liste[i]));
      EXPECT_EQ(textes(liste[i].fenetres), V{"principale"});
      EXPECT_EQ(textes(liste[i].vues), V{"onglet*"});
    }
    EXPECT_EQ(origines, (V{"locale", sous_web, seul_web, sous_editeur}));
  }
  const auto& impression = entrees().at(std::string(cles::webview_print));
  ASSERT_EQ(impression.size(), 4u);
  for (const auto& a : impression) EXPECT_EQ(a.regle, "onglets-site");
  for (auto cle : {cles::window_create, cles::window_set_title, cles::webview_create_webview,
                   cles::webview_create_webview_window}) {
    const auto& liste = entrees().at(std::string(cle));
    ASSERT_EQ(liste.size(), 1u) << cle;
    EXPECT_EQ(liste[0].regle, "pages-locales");
  }
  const auto& bureau = entrees().at("bureau_appairer");
  ASSERT_EQ(bureau.size(), 1u);
  // An empty window list: this rule names webviews only, here the tabs, and the bare domain is not
  // among its origins.
  EXPECT_TRUE(bureau[0].fenetres.empty());
  EXPECT_EQ(textes(bureau[0].vues), V{"onglet*"});
  EXPECT_EQ(origine(bureau[0]), sous_web);
  const auto& wa = entrees().at("wa_evenement");
  ASSERT_EQ(wa.size(), 1u);
  EXPECT_TRUE(wa[0].fenetres.empty());
  EXPECT_EQ(textes(wa[0].vues), V{"whatsapp"});
  EXPECT_EQ(origine(wa[0]), "https://" + std::string(hote_whatsapp));
}
