// The catch-up of incoming messages after a restart: the desk link built from
// its files hands the page an instruction that starts ten minutes before the
// newest acknowledged incoming message and skips the acknowledged ones, so
// the page reports only what is newer than the cursor.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/commandes.h"
#include "bureau/appairage.h"
#include "lien/banc_lien.h"
#include "support/vue_whatsapp.h"

using namespace kaldo;
using namespace kaldo::essai;
using Json = nlohmann::json;

namespace {

TEST(RattrapageEntrants, ApresRedemarrageSeulementPlusRecentQueLeCurseur) {
  BancLien b;
  vue_whatsapp_creer(b.coquille);

  const int64_t maintenant = static_cast<int64_t>(b.horloge->secondes_unix());
  const int64_t t = maintenant - 3'600;
  b.crochets->base_passerelle = "https://127.0.0.1:9";
  ASSERT_TRUE(identite_ecrire(b.donnees, Identite{"https://" + hote_passerelle_configure(), "jeton-1", "poste-1", "Caisse",
                                                   std::nullopt, b.magasin})
                  .ok());
  std::ofstream(b.donnees / "wa-entrants.json")
      << Json{{"t", t}, {"vus", {"false_33612345678@c.us_A", "false_33612345678@c.us_B"}}}.dump();
  bureau_demarrer(b.app(), b.moteur);
  ASSERT_NE(b.lien(), nullptr);

  // WhatsApp becomes ready: the page gets the catch-up instruction.
  ASSERT_TRUE(wa_evenement_traiter(b.app(), *b.moteur, Json{{"type", "etat"}, {"etat", "pret"}}).ok());
  b.coquille.executer_postes();
  const std::vector<std::string> scripts = b.coquille.vue("whatsapp")->evalues;
  ASSERT_FALSE(scripts.empty());
  const Json consigne = {{"depuis", t - 600},
                         {"fenetreS", 172'800},
                         {"max", 200},
                         {"vus", {"false_33612345678@c.us_A", "false_33612345678@c.us_B"}}};
  EXPECT_EQ(scripts.front(), "(function(){if(window.__kaldoWa&&window.__kaldoWa.rattraper){window.__kaldoWa.rattraper(" +
                                 consigne.dump() + ");}})();");
  b.arreter_tout();
}

}  // namespace
