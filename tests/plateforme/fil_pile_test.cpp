#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <thread>

#include "plateforme/fil_pile.h"

using namespace kaldo;

TEST(FilPile, TravailSurUnAutreFilAvecLaPileDemandee) {
  std::thread::id appelant = std::this_thread::get_id(), executant;
  size_t pile = 0;
  bool fini = false;
  auto r = fil_executer_et_attendre(size_t(8) << 20, [&] {
    executant = std::this_thread::get_id();
    pthread_attr_t a;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &a), 0);
    pthread_attr_getstacksize(&a, &pile);
    pthread_attr_destroy(&a);
    // Deep use of the stack that a default-sized thread would also survive,
    // but well past the 64 KiB guard of small stacks.
    volatile char tampon[4 << 20];
    tampon[0] = 1;
    tampon[sizeof tampon - 1] = 2;
    fini = tampon[0] + tampon[sizeof tampon - 1] == 3;
  });
  ASSERT_TRUE(r.ok()) << r.erreur();
  EXPECT_TRUE(fini);  // waited for
  EXPECT_NE(executant, appelant);
  EXPECT_GE(pile, size_t(8) << 20);
}

TEST(FilPile, FilImpossibleRendLaRaisonDuSysteme) {
  bool lance = false;
  auto r = fil_executer_et_attendre(SIZE_MAX / 2, [&] { lance = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(lance);
  EXPECT_NE(r.erreur().find("code"), std::string::npos) << r.erreur();
}
