// The link-rate estimate, fed with looks at a simulated kernel: what it says
// of a link is what the link carried while it set the pace, not an average
// over time or over what the peer acknowledged.
#include "plateforme/socketio/debit_lien.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace kaldo::sio;
using namespace std::chrono_literals;

namespace {

// A simulated link seen every 50 ms, as the WebSocket transport looks at it
// while it writes.
struct Lien {
  DebitLien debit;
  DebitLien::Stable::time_point t{};
  uint64_t acquittes = 0;

  // `duree` of a link carrying `octets_s` with bytes waiting in the kernel
  // (busy), or with nothing waiting (idle); `rafale`: bytes acknowledged at
  // once at the first look, on top.
  void passer(std::chrono::milliseconds duree, uint64_t octets_s, bool occupe = true, uint64_t rafale = 0) {
    for (auto fait = 0ms; fait < duree; fait += 50ms) {
      t += 50ms;
      acquittes += octets_s / 20 + rafale;
      rafale = 0;
      debit.noter(t, FileNoyau{acquittes, occupe ? 64'000u : 0u, occupe ? 60'000u : 0u});
    }
  }
};

TEST(DebitLien, CeQueLeLienPorteQuandIlDonneLaCadence) {
  struct Cas {
    const char* nom;
    std::function<void(Lien&)> derouler;
    uint64_t min, max;  // what the estimate is to say then
  };
  const Cas cas[] = {
      // A plain average over the run says some 8,000.
      {"des accusés en rafale (les tampons du chemin qui se vident d'un coup) ne relèvent qu'une tranche",
       [](Lien& l) {
         l.passer(2000ms, 2000);
         l.passer(50ms, 2000, true, 30'000);
         l.passer(3000ms, 2000);
       },
       1900, 2100},
      // A plain average over time says some 1,100.
      {"un lien au repos ne baisse pas : le temps où le noyau n'avait rien à envoyer ne compte pas",
       [](Lien& l) {
         l.passer(4000ms, 2000);
         l.passer(3000ms, 0, false);
       },
       1900, 2100},
      // So does a look that comes long after the last: what came meanwhile
      // is not told apart.
      {"des regards espacés ne comptent pas l'écart",
       [](Lien& l) {
         l.passer(4000ms, 2000);
         l.t += 2s;
         l.acquittes += 40'000;
         l.passer(1000ms, 2000);
       },
       1900, 2100},
      // A plain average says some 12,000.
      {"un lien qui accélère : le débit monte une fois les tranches lentes passées",
       [](Lien& l) {
         l.passer(4000ms, 2000);
         l.passer(5000ms, 20'000);
       },
       19'000, 21'000},
      {"un lien qui ralentit : le débit baisse dès la première tranche lente",
       [](Lien& l) {
         l.passer(4000ms, 20'000);
         l.passer(1100ms, 2000);
       },
       1900, 2100},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    Lien l;
    c.derouler(l);
    auto d = l.debit.debit();
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, c.min);
    EXPECT_LE(*d, c.max);
  }
}

// Until two slices of busy time are in, the link is not measured; nor once
// its slices are old (an idle while that outlasts them).
TEST(DebitLien, SansTranchesRecentesLeDebitNEstPasConnu) {
  Lien l;
  l.passer(1500ms, 2000);
  EXPECT_FALSE(l.debit.debit().has_value());
  l.passer(3000ms, 0, false);  // an idle link after one slice: still one
  EXPECT_FALSE(l.debit.debit().has_value());
  l.passer(1000ms, 2000);
  ASSERT_TRUE(l.debit.debit().has_value());
  l.passer(7000ms, 0, false);
  EXPECT_FALSE(l.debit.debit().has_value());
}

}  // namespace
