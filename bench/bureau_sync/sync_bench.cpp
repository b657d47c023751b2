// The shared inbox and a media through a running desk link and the test
// gateway (which acknowledges every batch):
// - a synchronisation of C chats x M messages handed over by a stand-in page
//   in exports of 100 items on "the main thread" (timed), as fast as the
//   waiting queue (5,000 items) has room, drained by the link
//   thread in "wa.lot" batches. The link's waits move a fake clock 20 times
//   faster than real time, so the drain is given both in real seconds and in
//   link seconds (the 2 s between batches make its floor);
// - a media of 16 MiB handed over in chunks of 300,000 Base64 characters on
//   "the main thread" (timed), assembled and handed to the upload task.
// For each: the longest main-thread hold and the peak memory added (VmHWM
// after a reset, minus the resident size before).
// build/bench/bureau_sync/bench_bureau_sync [chats] [messages per chat]
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lien/banc_lien.h"
#include "support/vue_whatsapp.h"
#include "support/base64_encoder.h"

using namespace kaldo;
using namespace kaldo::essai;
using Json = nlohmann::json;
using Montre = std::chrono::steady_clock;

namespace {

long kio_status(const char* cle) {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(cle, 0) == 0) return std::stol(l.substr(std::strlen(cle)));
  return -1;
}

// Resets the peak to the current resident size; returns that size (KiB).
long pic_remettre() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return kio_status("VmRSS:");
}

// CPU time of the calling thread, in ms.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms_depuis(Montre::time_point t0) {
  return std::chrono::duration<double, std::milli>(Montre::now() - t0).count();
}


}  // namespace

int main(int argc, char** argv) {
  const int chats = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int messages = argc > 2 ? std::atoi(argv[2]) : 30;
  diagnostic_observer([](std::string_view) {});
  PasserelleNode p;
  BancLien b;
  vue_whatsapp_creer(b.coquille);
  b.pret();
  auto lien = b.lien_lancer(b.identite(p));
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    return 1;
  }
  p.commander({{"emettre", "wa.sync.request"}, {"donnee", Json::object()}});
  if (!b.attendre_que([&] {
        std::lock_guard g(lien->boite_verrou);
        return lien->boite.active;
      })) {
    std::fprintf(stderr, "synchronisation non demandée\n");
    return 1;
  }

  // The export, built beforehand as the page would send it.
  std::vector<std::vector<Json>> exports;
  std::vector<Json> courant;
  const int64_t t0 = 1'700'000'000;
  auto ajouter = [&](Json item) {
    courant.push_back(std::move(item));
    if (courant.size() == 100) exports.push_back(std::exchange(courant, {}));
  };
  for (int c = 0; c < chats; ++c) {
    std::string chat = std::to_string(33'600'000'000LL + c) + "@c.us";
    ajouter({{"type", "discussion"}, {"chatId", chat}, {"nom", "Client " + std::to_string(c)}, {"t", t0 + c}});
    for (int m = 0; m < messages; ++m) {
      ajouter({{"type", "message"},
                         {"id", "false_" + chat + "_" + std::to_string(c) + "M" + std::to_string(m)},
                         {"chatId", chat},
                         {"fromMe", m % 3 == 0},
                         {"t", t0 + c * 100 + m},
                         {"typeContenu", "chat"},
                         {"texte", "Bonjour, votre commande n°" + std::to_string(m) + " est prête au magasin."},
                         {"ack", 2}});
    }
  }
  if (!courant.empty()) exports.push_back(std::move(courant));
  const size_t total = static_cast<size_t>(chats) * (messages + 1);

  long rss_avant = pic_remettre();
  auto debut = Montre::now();
  uint64_t debut_lien = b.horloge->monotone_ms();
  double tenue_max = 0, tenue_totale = 0, cpu_max = 0;
  for (auto& e : exports) {
    auto t = Montre::now();
    double c0 = cpu_ms();
    lien->sync_recevoir("initial", std::move(e));
    double d = ms_depuis(t);
    cpu_max = std::max(cpu_max, cpu_ms() - c0);
    tenue_max = std::max(tenue_max, d);
    tenue_totale += d;
    // The page exports at most `max` messages per synchronisation; here it
    // waits for room instead, so that the whole inbox goes through.
    b.attendre_que(
        [&] {
          std::lock_guard g(lien->boite_verrou);
          return lien->boite.en_attente.size() + 100 <= SYNC_EN_ATTENTE_MAX;
        },
        600'000);
  }
  size_t lots = 0;
  bool fini = b.attendre_que(
      [&] {
        std::lock_guard g(lien->boite_verrou);
        lots = lien->boite.curseur.seq;
        return lien->boite.en_attente.empty() && lien->boite.lots.empty();
      },
      600'000);
  double drain_ms = ms_depuis(debut);
  double drain_lien_s = (b.horloge->monotone_ms() - debut_lien) / 1000.0;
  long pic_sync = kio_status("VmHWM:") - rss_avant;
  CurseurSync c;
  {
    std::lock_guard g(lien->boite_verrou);
    c = lien->boite.curseur;
  }
  std::printf("synchronisation : %d discussions x %d messages = %zu items, %zu exports de la page\n", chats,
              messages, total, exports.size());
  std::printf("  %s en %.1f s réelles (%.0f s du lien), %zu lots ; curseur : %zu discussions, %zu ids\n",
              fini ? "écoulée" : "NON écoulée", drain_ms / 1000, drain_lien_s, lots, c.chats.size(), c.vus.size());
  std::printf("  fil principal : tenue max %.2f ms (dont calcul au plus %.2f ms), totale %.1f ms ; "
              "mémoire ajoutée au pic %.1f Mio\n",
              tenue_max, cpu_max, tenue_totale, pic_sync / 1024.0);

  // A media of 16 MiB.
  const size_t taille = 16u << 20;
  std::string contenu(taille, '\0');
  for (size_t i = 0; i < taille; ++i) contenu[i] = static_cast<char>((i * 2654435761u) >> 13);
  const size_t n_morceaux = (taille + 224'999) / 225'000;
  {
    std::lock_guard g(lien->acces_verrou);
    lien->acces.reset();  // the upload ends at once: the assembly is what is measured
  }
  {
    std::lock_guard g(lien->medias->verrou);
    lien->medias->etat.attente.push_back({"bench", "false_33612345678@c.us_3EB0", b.horloge->monotone_ms()});
  }
  media_lancer(b.app(), *lien);
  rss_avant = pic_remettre();
  tenue_max = 0;
  cpu_max = 0;
  debut = Montre::now();
  auto mesurer = [&](EvenementMedia e) {
    auto t = Montre::now();
    double c0 = cpu_ms();
    media_evenement_recevoir(*lien, std::move(e));
    tenue_max = std::max(tenue_max, ms_depuis(t));
    cpu_max = std::max(cpu_max, cpu_ms() - c0);
  };
  mesurer(media::Debut{"bench", std::string("photo.jpg"), std::string("image/jpeg"), taille});
  // Each chunk is encoded just before it is handed over, as the page's
  // message would be decoded just before: one chunk of text at a time.
  for (size_t i = 0; i < n_morceaux; ++i)
    mesurer(media::Morceau{"bench", i, base64_encoder(std::string_view(contenu).substr(i * 225'000, 225'000))});
  mesurer(media::Fin{"bench"});
  bool libere = b.attendre_que([&] {
    std::lock_guard g(lien->medias->verrou);
    return !lien->medias->etat.en_cours;
  });
  double media_ms = ms_depuis(debut);
  long pic_media = kio_status("VmHWM:") - rss_avant;
  std::printf("média de 16 Mio en %zu morceaux : %s en %.1f ms ; fil principal : tenue max %.2f ms "
              "(dont calcul au plus %.2f ms) ; mémoire ajoutée au pic %.1f Mio\n",
              n_morceaux, libere ? "assemblé et remis" : "NON terminé", media_ms, tenue_max, cpu_max,
              pic_media / 1024.0);
  b.arreter_tout();
  return fini && libere ? 0 : 1;
}
