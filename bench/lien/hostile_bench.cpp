// What a hostile gateway can make the desk link do, through the test gateway:
//   1. a burst of "message.send" that admission refuses as malformed (number
//      "12"), 44-byte attemptIds;
//   2. the same with 10 KB attemptIds;
//   3. one "sync.request" of 400,000 message ids against 500 orders.
// For each: the time until the link has handled it all (a "sync.request"
// sent last is answered), the size of bureau-ordres.json afterwards, and the
// longest wait of a thread that takes the registry lock meanwhile (as the
// main thread does when a page answers): the longest hold of that lock.
// Run by hand: build/bench/lien/bench_lien_hostile [sends] [long sends] [ids].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bureau/fichiers_bureau.h"
#include "lien/banc_lien.h"

using namespace kaldo;
using namespace kaldo::essai;
using Horloge_ = std::chrono::steady_clock;

namespace {

double ms_depuis(Horloge_::time_point t0) {
  return std::chrono::duration<double, std::milli>(Horloge_::now() - t0).count();
}

// Takes the registry lock over and over; the longest wait for it.
class Sonde {
 public:
  explicit Sonde(LienBureau& lien)
      : fil_([this, &lien] {
          while (!fin_.load()) {
            auto t0 = Horloge_::now();
            { std::lock_guard v(lien.registre_verrou); }
            max_ms_ = std::max(max_ms_.load(), ms_depuis(t0));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  double arreter() {
    fin_ = true;
    fil_.join();
    return max_ms_.load();
  }

 private:
  std::atomic<bool> fin_{false};
  std::atomic<double> max_ms_{0};
  std::thread fil_;
};

uintmax_t taille(const std::filesystem::path& p) {
  std::error_code e;
  auto t = std::filesystem::file_size(p, e);
  return e ? 0 : t;
}

// Waits until the link has handled every event sent before: an empty
// "sync.request" is answered in order.
bool traites(PasserelleNode& p) {
  p.commander({{"emettre", "sync.request"}, {"donnee", nlohmann::json::object()}});
  return !p.recu_nomme("sync.response", 600'000).is_null();
}

void rafale(const char* nom, int n, size_t longueur_id) {
  PasserelleNode p;
  BancLien b;
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    std::exit(1);
  }
  Sonde sonde(*lien);
  auto t0 = Horloge_::now();
  std::string prefixe(longueur_id > 5 ? longueur_id - 5 : 0, 'a');  // "R" + 4 digits
  p.commander({{"rafale", n}, {"numero", "12"}, {"prefixe", prefixe}});
  bool ok = traites(p);
  double duree = ms_depuis(t0);
  double tenue = sonde.arreter();
  fichiers_bureau_attendre();
  size_t ordres;
  {
    std::lock_guard v(lien->registre_verrou);
    ordres = lien->registre.size();
  }
  std::printf("%s: %d envois, %s en %.0f ms; registre %zu ordres, bureau-ordres.json %ju octets; "
              "verrou du registre tenu au plus %.1f ms\n",
              nom, n, ok ? "traités" : "NON TRAITÉS", duree, ordres, taille(b.donnees / FICHIER_ORDRES), tenue);
  b.arreter_tout();
}

void demande_de_statuts(int ordres, int ids) {
  PasserelleNode p;
  BancLien b;
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    std::exit(1);
  }
  {
    std::lock_guard v(lien->registre_verrou);
    for (int i = 0; i < ordres; ++i)
      lien->registre["A" + std::to_string(i)] =
          Ordre{std::to_string(i * 800), EtatOrdre::envoye, "w", std::nullopt, std::nullopt, true, 5, std::nullopt};
  }
  nlohmann::json liste = nlohmann::json::array();
  for (int i = 0; i < ids; ++i) liste.push_back(std::to_string(i));
  nlohmann::json demande = {{"messageIds", std::move(liste)}};
  size_t octets = demande.dump().size();
  Sonde sonde(*lien);
  auto t0 = Horloge_::now();
  p.commander({{"emettre", "sync.request"}, {"donnee", demande}});
  auto r = p.recu_nomme("sync.response", 600'000);
  double duree = ms_depuis(t0);
  double tenue = sonde.arreter();
  std::printf("sync.request: %d ids (%zu octets) contre %d ordres, réponse de %zu items en %.0f ms; "
              "verrou du registre tenu au plus %.1f ms\n",
              ids, octets, ordres, r.is_null() ? 0 : r["items"].size(), duree, tenue);
  b.arreter_tout();
}

}  // namespace

int main(int argc, char** argv) {
  int envois = argc > 1 ? std::atoi(argv[1]) : 5000;
  int longs = argc > 2 ? std::atoi(argv[2]) : 1000;
  int ids = argc > 3 ? std::atoi(argv[3]) : 400'000;
  diagnostic_observer([](std::string_view) {});
  rafale("envois malformés, ids de 44 octets", envois, 44);
  if (longs > 0) rafale("envois malformés, ids de 10 Ko", longs, 10'000);
  demande_de_statuts(500, ids);
  return 0;
}
