// One client run: round trips of an event with an acknowledgement, then a
// burst of plain emits closed by one acknowledged event; prints one JSON line.
//   bench_socketio <address> <CA file> [round trips] [burst]
// Or the memory of emissions whose acknowledgements the server withholds: n
// emissions asking for one (60 s time-out), then one answered round trip that
// proves they have all left; the process's memory before, after and at peak,
// and the heap still held then (the waits).
//   bench_socketio <address> <CA file> retenus [n]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plateforme/socketio/client_socketio.h"

using namespace kaldo;
using Chrono = std::chrono::steady_clock;

namespace {
long champ_kio(const std::string& fichier, const std::string& cle) {
  std::ifstream f(fichier);
  std::string ligne;
  while (std::getline(f, ligne))
    if (ligne.rfind(cle, 0) == 0) return std::stol(ligne.substr(cle.size()));
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_socketio <adresse> <fichier CA> [allers-retours] [rafale]\n";
    return 2;
  }
  std::string adresse = argv[1];
  std::stringstream ca;
  ca << std::ifstream(argv[2]).rdbuf();
  bool retenus = argc > 3 && std::string(argv[3]) == "retenus";
  int n = retenus ? (argc > 4 ? std::stoi(argv[4]) : 200'000) : argc > 3 ? std::stoi(argv[3]) : 5000;
  int rafale = argc > 4 ? std::stoi(argv[4]) : 10000;

  std::mutex m;
  std::condition_variable cv;
  bool connecte = false;
  auto client = ConstructeurSocketIo(adresse)
                    .ancre_pem(ca.str())
                    .authentification({{"token", "banc"}})
                    .sur_connexion([&](const Charge&, ClientSocketIo&) {
                      std::lock_guard<std::mutex> g(m);
                      connecte = true;
                      cv.notify_all();
                    })
                    .connecter();
  if (!client.ok()) {
    std::cerr << client.erreur() << "\n";
    return 1;
  }
  {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return connecte; })) return 1;
  }

  // An emission refused because the send queue is full is made again once
  // the transport has taken some; counts those refusals.
  long refus = 0;
  auto emettre_des_que_possible = [&](const char* evenement, const nlohmann::json& donnee, uint32_t delai_ms,
                                      RappelAccuse accuse) -> bool {
    for (;;) {
      auto r = accuse ? client->emettre_avec_accuse(evenement, donnee, delai_ms, accuse)
                      : client->emettre(evenement, donnee);
      if (r.ok()) return true;
      if (r.erreur().rfind("file d'envoi pleine", 0) != 0) {
        std::cerr << r.erreur() << "\n";
        return false;
      }
      ++refus;
      std::this_thread::yield();
    }
  };

  auto attendre_accuse = [&](const char* evenement, const nlohmann::json& donnee) -> nlohmann::json {
    bool fini = false;
    nlohmann::json reponse;
    bool emis = emettre_des_que_possible(evenement, donnee, 60'000, [&](const Charge& c) {
      std::lock_guard<std::mutex> g(m);
      reponse = c.premiere();
      fini = true;
      cv.notify_all();
    });
    if (!emis) return nullptr;
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(60), [&] { return fini; });
    return reponse;
  };

  nlohmann::json charge = {{"messageId", "M1"}, {"attemptId", "M1#1"}, {"state", "SENT"}};
  if (retenus) {
    long rss_avant = champ_kio("/proc/self/status", "VmRSS:");
    size_t tas_avant = mallinfo2().uordblks;
    std::atomic<long> rappels{0};
    auto t0 = Chrono::now();
    for (int i = 0; i < n; ++i)
      if (!emettre_des_que_possible("retenir", charge, 60'000, [&](const Charge&) { ++rappels; })) return 1;
    double ms = std::chrono::duration<double, std::milli>(Chrono::now() - t0).count();
    auto t1 = Chrono::now();
    auto echo = attendre_accuse("aller-retour", 1);
    double ms_vidage = std::chrono::duration<double, std::milli>(Chrono::now() - t1).count();
    long rss_apres = champ_kio("/proc/self/status", "VmRSS:");
    long hwm = champ_kio("/proc/self/status", "VmHWM:");
    // The heap held once the queue has drained: what the waits weigh.
    long tas = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(tas_avant);
    client->deconnecter();
    std::printf(
        "{\"client\":\"kaldo C++\",\"emissions_retenues\":%d,\"emission_ms\":%.1f,\"refus_file_pleine\":%ld,"
        "\"aller_retour\":%s,\"vidage_ms\":%.1f,\"rss_avant_kio\":%ld,\"rss_apres_kio\":%ld,\"rss_max_kio\":%ld,"
        "\"tas_retenu_kio\":%ld,\"rappels\":%ld}\n",
        n, ms, refus, echo.dump().c_str(), ms_vidage, rss_avant, rss_apres, hwm, tas / 1024, rappels.load());
    return 0;
  }
  for (int i = 0; i < 200; ++i) attendre_accuse("aller-retour", charge);  // warm-up
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Chrono::now();
    attendre_accuse("aller-retour", charge);
    us.push_back(std::chrono::duration<double, std::micro>(Chrono::now() - t0).count());
  }
  std::sort(us.begin(), us.end());

  auto t0 = Chrono::now();
  for (int i = 0; i < rafale; ++i) emettre_des_que_possible("rafale", charge, 0, nullptr);
  auto compte = attendre_accuse("fin-rafale", nullptr);
  double ms_rafale = std::chrono::duration<double, std::milli>(Chrono::now() - t0).count();

  long rss = champ_kio("/proc/self/status", "VmRSS:");
  long hwm = champ_kio("/proc/self/status", "VmHWM:");
  long pss = champ_kio("/proc/self/smaps_rollup", "Pss:");
  client->deconnecter();
  std::printf(
      "{\"client\":\"kaldo C++\",\"allers_retours\":%d,\"mediane_us\":%.1f,\"p99_us\":%.1f,"
      "\"rafale\":%d,\"recus\":%s,\"rafale_ms\":%.1f,\"rss_kio\":%ld,\"rss_max_kio\":%ld,\"pss_kio\":%ld}\n",
      n, us[us.size() / 2], us[us.size() * 99 / 100], rafale, compte.dump().c_str(), ms_rafale, rss, hwm, pss);
  return 0;
}
