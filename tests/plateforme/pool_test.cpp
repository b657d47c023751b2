// The worker pool: tasks run at the same time on named threads, and a
// stopping pool lets its queued tasks end within the delay it is given.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "plateforme/http.h"
#include "plateforme/pool.h"

namespace kaldo {
namespace {

using namespace std::chrono_literals;

TEST(Pool, TachesSimultaneesSurDesFilsNommes) {
  Pool pool(3, "essai");
  std::mutex m;
  std::condition_variable cv;
  int arrivees = 0;
  std::set<std::string> noms;
  // Three tasks that wait for each other: they only end if they run at once.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.soumettre([&] {
      char nom[16] = {};
      pthread_getname_np(pthread_self(), nom, sizeof nom);
      std::unique_lock<std::mutex> l(m);
      noms.insert(nom);
      ++arrivees;
      cv.notify_all();
      cv.wait_for(l, 5s, [&] { return arrivees == 3; });
    }));
  }
  ASSERT_TRUE(pool.attendre_inactif(10s));
  EXPECT_EQ(arrivees, 3);
  EXPECT_EQ(noms, (std::set<std::string>{"essai-1", "essai-2", "essai-3"}));
  EXPECT_FALSE(sur_pool_partage());
}

TEST(Pool, ArretBorneLaissantFinirLesTachesEnFile) {
  std::atomic<int> faites{0};
  Pool pool(1, "arret");
  for (int i = 0; i < 5; ++i) pool.soumettre([&] { ++faites; });
  EXPECT_TRUE(pool.arreter(10s));
  EXPECT_EQ(faites.load(), 5);
  EXPECT_FALSE(pool.soumettre([&] { ++faites; }));

  // A task that outlives the delay: the stop gives up in time, and the
  // task still ends later without touching the destroyed pool.
  auto bloque = std::make_shared<std::atomic<bool>>(true);
  {
    Pool lent(1, "lent");
    lent.soumettre([bloque] {
      while (bloque->load()) std::this_thread::yield();
    });
    auto debut = std::chrono::steady_clock::now();
    EXPECT_FALSE(lent.arreter(50ms));
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 5s);
  }
  bloque->store(false);
}

TEST(Pool, PoolPartage) {
  std::atomic<bool> dessus{false};
  pool_partage().soumettre([&] { dessus = sur_pool_partage(); });
  ASSERT_TRUE(pool_partage().attendre_inactif(10s));
  EXPECT_TRUE(dessus.load());
}

}  // namespace
// Where the system gives no thread, the pool and the loop of asynchronous
// requests refuse their work as a value (the task not taken, the request
// ended at once), never as an exception that ends the process. Each runs in
// a child that the system lets start no thread (as "nobody" when root,
// whose limit the system does not apply).
TEST(Pool, SansFilLeTravailEstRefuseSansArreterLeProcessus) {
  struct Cas {
    const char* nom;
    std::function<bool()> refuse;
  } cas[] = {
      {"pool", [] {
         Pool pool(2, "sans-fil");
         return !pool.soumettre([] {});
       }},
      {"boucle HTTP", [] {
         BoucleHttp boucle("sans-fil");
         auto client = ClientHttp::creer(OptionsHttp{});
         if (!client.ok()) return false;
         std::optional<std::string> fin;
         client->executer_async(std::make_shared<const RequeteHttp>(RequeteHttp::get("http://127.0.0.1:9/")), boucle,
                                [&](Resultat<ReponseHttp> r) { fin = r.ok() ? "" : r.erreur(); });
         return fin && !fin->empty();
       }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
        ::_exit(100);
      const rlimit aucun{0, 0};
      if (::setrlimit(RLIMIT_NPROC, &aucun) != 0) ::_exit(101);
      // What nothing in the program would catch ends the child as it would
      // end the program.
      try {
        ::_exit(c.refuse() ? 0 : 1);
      } catch (...) {
        std::abort();
      }
    }
    ASSERT_GT(pid, 0);
    int statut = 0;
    ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
    EXPECT_TRUE(WIFEXITED(statut)) << "arrêté par le signal " << WTERMSIG(statut);
    EXPECT_EQ(WEXITSTATUS(statut), 0);
  }
}

}  // namespace kaldo
