// What the server is known to have read, from what the session learns of a
// connection: only the server's own answers say it; what was written says
// nothing of it.
#include "plateforme/socketio/suivi_remise.h"

#include <gtest/gtest.h>

#include <functional>

using kaldo::sio::SuiviRemise;

namespace {

TEST(SuiviRemise, SeuleLaReponseDuServeurDitCeQuIlALu) {
  struct Cas {
    const char* nom;
    std::function<void(SuiviRemise&)> derouler;
    uint64_t lus;
  };
  const Cas cas[] = {
      {"écrites jusqu'à la dernière, sans réponse : rien n'est lu",
       [](SuiviRemise& s) { s.ecrit(5); }, 0},
      {"la réponse à la troisième dit lues les trois premières",
       [](SuiviRemise& s) {
         s.ecrit(5);
         s.lu(3);
       },
       3},
      {"une réponse plus ancienne venue après ne recule pas",
       [](SuiviRemise& s) {
         s.lu(4);
         EXPECT_FALSE(s.lu(2));
       },
       4},
      {"une réponse au-delà de ce qui a été confié n'en dit pas plus",
       [](SuiviRemise& s) { s.lu(9); }, 5},
      {"la réponse à notre fermeture dit lu ce qui était écrit, pas ce qui n'est jamais parti",
       [](SuiviRemise& s) {
         s.ecrit(3);
         EXPECT_TRUE(s.fermeture_repondue());
       },
       3},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    SuiviRemise s;
    for (uint64_t n = 1; n <= 5; ++n) EXPECT_EQ(s.confier(), n);
    c.derouler(s);
    EXPECT_EQ(s.lus(), c.lus);
    EXPECT_EQ(s.confies(), 5u);
  }
}

}  // namespace
