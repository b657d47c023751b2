// What a hostile gateway can make the desk link do, through the test gateway:
//   1. a burst of "message.send" that admission refuses as malformed (number
//      "12"), 44-byte attemptIds;
//   2. the same with 10 KB attemptIds;
//   3. one "sync.request" of 400,000 message ids against 500 orders;
//   4. the flood: 100,000 malformed sends, 44-byte ids, each storing a failed
//      order and queueing its final report.
// For 1 to 3: the time until the link has handled it all (a "sync.request"
// sent last is answered), the size of bureau-ordres.json afterwards, and the
// longest wait of a thread that takes the registry lock meanwhile (as the
// main thread does when a page answers): the longest hold of that lock.
// For 4: the peak of the emission queue, the process's memory before, at the
// peak and after, how long the queue took to drain once the burst was read;
// then the same flood with the shop changed in its middle (the desk's part of
// save_shop_config, once config.json is written): the time it took.
// Run by hand: build/bench/lien/bench_lien_hostile [sends] [long sends] [ids] [flood].
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bureau/appairage.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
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

// Resident memory of this process, in MB.
double memoire_mo() {
  std::ifstream f("/proc/self/status");
  std::string ligne;
  while (std::getline(f, ligne))
    if (ligne.rfind("VmRSS:", 0) == 0) return std::atof(ligne.c_str() + 6) / 1024.0;
  return 0;
}

size_t en_file(LienBureau& lien) {
  std::lock_guard v(lien.a_emettre_verrou);
  return lien.a_emettre.size();
}

bool tient(LienBureau& lien, const std::string& id) {
  std::lock_guard v(lien.registre_verrou);
  return lien.registre.count(id) > 0;
}

template <class F>
bool attendre_que(F condition, int delai_ms) {
  auto fin = Horloge_::now() + std::chrono::milliseconds(delai_ms);
  while (!condition()) {
    if (Horloge_::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// `changer`: the shop changes once a third of the burst is read.
void flot(int n, bool changer) {
  PasserelleNode p;
  BancLien b;
  b.pret();
  // bureau.json as pairing writes it (the link itself goes to the test gateway).
  Identite ecrite = b.identite(p);
  ecrite.u = "https://" + hote_passerelle_configure();
  if (!identite_ecrire(b.donnees, ecrite).ok()) {
    std::fprintf(stderr, "bureau.json non écrit\n");
    std::exit(1);
  }
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    std::exit(1);
  }
  // The gateway's output is read all along (it stops when nobody reads).
  std::atomic<bool> fin{false};
  std::atomic<size_t> finals{0};
  std::thread lecteur([&] {
    while (!fin.load()) {
      auto r = p.recu(100);
      if (r.nom == "message.ack" && r.donnee.value("state", "") == "FAILED") ++finals;
    }
  });
  std::atomic<size_t> pic{0};
  std::atomic<double> memoire_pic{0}, memoire_max{0};
  std::thread sonde([&] {
    while (!fin.load()) {
      size_t k = en_file(*lien);
      double m = memoire_mo();
      if (k > pic.load()) {
        pic = k;
        memoire_pic = m;
      }
      memoire_max = std::max(memoire_max.load(), m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double avant = memoire_mo();
  std::string prefixe(39, 'a');  // "R" + 4 digits: 44 bytes
  auto id = [&](int i) { return prefixe + "R" + std::to_string(i); };
  auto t0 = Horloge_::now();
  p.envoyer({{"rafale", n}, {"numero", "12"}, {"prefixe", prefixe}});
  if (changer) {
    if (!attendre_que([&] { return tient(*lien, id(n / 3)); }, 600'000)) std::fprintf(stderr, "rafale non lue\n");
    auto t = Horloge_::now();
    bureau_magasin_enregistre(b.app(), b.donnees, std::string("autre.kaldo.test"));
    std::printf("flot de %d envois malformés: magasin changé après %.0f ms de rafale, réponse en %.0f ms "
                "(lien arrêté: %s)\n",
                n, std::chrono::duration<double, std::milli>(t - t0).count(), ms_depuis(t),
                lien->arret.load() ? "oui" : "non");
  } else {
    bool lu = attendre_que([&] { return tient(*lien, id(n - 1)); }, 600'000);
    double lecture = ms_depuis(t0);
    size_t restants = en_file(*lien);
    auto t_lu = Horloge_::now();
    bool vide = attendre_que([&] { return en_file(*lien) == 0; }, 600'000);
    double vidage = ms_depuis(t_lu);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double apres = memoire_mo();
    malloc_trim(0);
    std::printf("flot de %d envois malformés: rafale %s en %.0f ms; file d'émission au plus %zu (borne des "
                "rapports finals %zu), %zu à la fin de la lecture, vidée %s %.0f ms après; %zu rapports "
                "FAILED reçus par la passerelle; mémoire %.1f Mo avant, %.1f Mo au pic de la file, %.1f Mo au "
                "plus, %.1f Mo après (%.1f Mo une fois la mémoire libre rendue au système)\n",
                n, lu ? "lue" : "NON LUE", lecture, pic.load(), FINAUX_A_EMETTRE_MAX, restants,
                vide ? "" : "NON", vidage, finals.load(), avant, memoire_pic.load(), memoire_max.load(),
                apres, memoire_mo());
  }
  fin = true;
  lecteur.join();
  sonde.join();
  b.arreter_tout();
}

}  // namespace

int main(int argc, char** argv) {
  int envois = argc > 1 ? std::atoi(argv[1]) : 5000;
  int longs = argc > 2 ? std::atoi(argv[2]) : 1000;
  int ids = argc > 3 ? std::atoi(argv[3]) : 400'000;
  int flood = argc > 4 ? std::atoi(argv[4]) : 100'000;
  diagnostic_observer([](std::string_view) {});
  if (envois > 0) rafale("envois malformés, ids de 44 octets", envois, 44);
  if (longs > 0) rafale("envois malformés, ids de 10 Ko", longs, 10'000);
  if (ids > 0) demande_de_statuts(500, ids);
  if (flood > 0) {
    flot(flood, false);
    flot(flood, true);
  }
  return 0;
}
