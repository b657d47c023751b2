// What a hostile gateway can make the desk link do, through the test gateway:
//   1. a burst of "message.send" that admission refuses as malformed (number
//      "12"), 44-byte attemptIds;
//   2. the same with 10 KB attemptIds;
//   3. one "sync.request" of 400,000 message ids against 500 orders;
//   4. the flood: 200,000 malformed sends, 44-byte ids, each storing a failed
//      order and queueing its final report, acknowledged at once;
//   5. the flood of 200,000 sends refused at once (channel "sms"), nothing
//      stored.
// For 1 to 3: the time until the link has handled it all (a "sync.request"
// sent last is answered), the size of bureau-ordres.json afterwards, and the
// longest wait of a thread that takes the registry lock meanwhile (as the
// main thread does when a page answers): the longest hold of that lock.
// For 4 and 5: how many orders the gateway heard an answer for (each must be
// answered once: a final report, or a refusal when the intake gave way) and
// how long it took, whether the connection stayed up, the peak of the
// emission queue, the process's memory before, at the peak and after; then
// flood 4 with the shop changed in its middle (the desk's part of
// save_shop_config, once config.json is written): the time it took.
// [ack delay]: the gateway gives each acknowledgement that many ms after its
// event (0: at once; 16000: past the socket's 15 s wait, as a slow gateway).
// Run by hand: build/bench/lien/bench_lien_hostile [sends] [long sends] [ids] [flood] [refused flood]
//   [ack delay ms].
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "bureau/appairage.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/identite.h"
#include "lien/banc_lien.h"

using namespace kaldo;
using namespace kaldo::essai;
using Horloge_ = std::chrono::steady_clock;

namespace {

// The test gateway's options: the delay of its acknowledgements.
nlohmann::json options_passerelle = nlohmann::json::object();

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

// The link on the process's own clock, as in the program: how long an answer
// has been awaited is real time, not the bench's fast rests.
std::shared_ptr<LienBureau> lien_lancer(BancLien& b, const PasserelleNode& p) {
  return b.lien_lancer(b.identite(p), std::make_shared<LienBureau>(b.donnees, b.moteur, horloge_systeme()));
}

void rafale(const char* nom, int n, size_t longueur_id) {
  PasserelleNode p(options_passerelle);
  BancLien b;
  b.pret();
  auto lien = lien_lancer(b, p);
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
  PasserelleNode p(options_passerelle);
  BancLien b;
  auto lien = lien_lancer(b, p);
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

template <class F>
bool attendre_que(F condition, int delai_ms) {
  auto fin = Horloge_::now() + std::chrono::milliseconds(delai_ms);
  while (!condition()) {
    if (Horloge_::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the gateway heard of each order of a flood: its answers (a final
// report or a refusal), read all along from the gateway's output (it stops
// when nobody reads), and the connections it saw.
class Ecoute {
 public:
  explicit Ecoute(PasserelleNode& p)
      : fil_([this, &p] {
          while (!fin_.load()) {
            auto l = p.attendre("", 100);
            if (l.rfind("CONNEXION ", 0) == 0) ++connexions;
            if (l.rfind("RECU ", 0) != 0) continue;
            auto r = l.substr(5);
            auto sp = r.find(' ');
            auto nom = r.substr(0, sp);
            if (nom != "message.ack" && nom != "message.refused") continue;
            auto d = nlohmann::json::parse(r.substr(sp + 1), nullptr, false);
            if (!d.is_object() || !d.contains("attemptId")) continue;
            auto etat = d.value("state", std::string());
            if (nom == "message.ack" && (etat == "DELIVERED" || etat == "READ")) continue;
            std::lock_guard g(m_);
            if (++reponses_[d["attemptId"].get<std::string>()] == 2) ++doubles;
          }
        }) {}
  ~Ecoute() {
    fin_ = true;
    fil_.join();
  }
  size_t repondus() {
    std::lock_guard g(m_);
    return reponses_.size();
  }
  std::atomic<size_t> connexions{0}, doubles{0};

 private:
  std::atomic<bool> fin_{false};
  std::mutex m_;
  std::unordered_map<std::string, int> reponses_;
  std::thread fil_;
};

enum class Flot { malformes, refuses };

// `changer`: the shop changes once a third of the burst is answered.
void flot(int n, Flot genre, bool changer) {
  PasserelleNode p(options_passerelle);
  BancLien b;
  b.pret();
  // bureau.json as pairing writes it (the link itself goes to the test gateway).
  Identite ecrite = b.identite(p);
  ecrite.u = "https://" + hote_passerelle_configure();
  if (!identite_ecrire(b.donnees, ecrite).ok()) {
    std::fprintf(stderr, "bureau.json non écrit\n");
    std::exit(1);
  }
  auto lien = lien_lancer(b, p);
  if (p.recu_nomme("device.state").is_null()) {
    std::fprintf(stderr, "pas de connexion\n");
    std::exit(1);
  }
  const char* nom = genre == Flot::malformes ? "malformés (chacun gardé en échec)" : "refusés (canal sms)";
  Ecoute ecoute(p);
  std::atomic<bool> fin{false};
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
  auto t0 = Horloge_::now();
  nlohmann::json commande = {{"rafale", n}, {"prefixe", prefixe}};
  if (genre == Flot::malformes) commande["numero"] = "12";
  else commande["canal"] = "sms";
  p.envoyer(commande);
  auto pertes = [&] {
    size_t k = 0;
    for (const auto& l : b.lignes_bureau())
      k += l.rfind("Bureau : connexion perdue", 0) == 0 || l.rfind("Bureau : trop de rapports dus", 0) == 0 ||
           l.rfind("Bureau : registre plein", 0) == 0;
    return k;
  };
  if (changer) {
    if (!attendre_que([&] { return ecoute.repondus() >= static_cast<size_t>(n / 3); }, 600'000))
      std::fprintf(stderr, "rafale non lue\n");
    auto t = Horloge_::now();
    bureau_magasin_enregistre(b.app(), b.donnees, std::string("autre.kaldo.test"));
    std::printf("flot de %d envois %s: magasin changé après %.0f ms de rafale, réponse en %.0f ms "
                "(lien arrêté: %s)\n",
                n, nom, std::chrono::duration<double, std::milli>(t - t0).count(), ms_depuis(t),
                lien->arret.load() ? "oui" : "non");
  } else {
    // Answered, or silent for a minute.
    size_t vu = 0;
    auto dernier = Horloge_::now();
    while (ecoute.repondus() < static_cast<size_t>(n)) {
      size_t k = ecoute.repondus();
      if (k != vu) {
        vu = k;
        dernier = Horloge_::now();
      } else if (ms_depuis(dernier) > 60'000) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double duree = ms_depuis(t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double apres = memoire_mo();
    malloc_trim(0);
    size_t refuses_file, non_acquittes = 0;
    {
      std::lock_guard v(lien->registre_verrou);
      refuses_file = lien->registre.size();
      for (const auto& [id, o] : lien->registre) non_acquittes += !o.ack_serveur;
    }
    std::printf("flot de %d envois %s: %zu ordres répondus en %.0f ms, %zu répondus deux fois; connexions "
                "nouvelles %zu, pertes ou coupures %zu; file d'émission au plus %zu; registre %zu ordres à la "
                "fin, %zu non acquittés; mémoire %.1f Mo avant, %.1f Mo au pic de la file, %.1f Mo au plus, %.1f Mo après (%.1f "
                "Mo une fois la mémoire libre rendue au système)\n",
                n, nom, ecoute.repondus(), duree, ecoute.doubles.load(), ecoute.connexions.load(), pertes(),
                pic.load(), refuses_file, non_acquittes, avant, memoire_pic.load(), memoire_max.load(), apres, memoire_mo());
    // The station takes orders again: a valid one, sent again each second
    // while refused, as the gateway does.
    auto t1 = Horloge_::now();
    bool admis = false;
    for (int k = 0; k < 60 && !admis; ++k) {
      p.envoyer({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", "APRES"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
      admis = attendre_que([&] {
        std::lock_guard v(lien->registre_verrou);
        return lien->registre.count("APRES") > 0;
      }, 1'000);
    }
    std::printf("  un ordre valide après le flot: %s après %.0f ms\n", admis ? "admis" : "TOUJOURS REFUSÉ",
                ms_depuis(t1));
  }
  fin = true;
  sonde.join();
  b.arreter_tout();
}

}  // namespace

int main(int argc, char** argv) {
  int envois = argc > 1 ? std::atoi(argv[1]) : 5000;
  int longs = argc > 2 ? std::atoi(argv[2]) : 1000;
  int ids = argc > 3 ? std::atoi(argv[3]) : 400'000;
  int flood = argc > 4 ? std::atoi(argv[4]) : 200'000;
  int refus = argc > 5 ? std::atoi(argv[5]) : 200'000;
  int delai_accuse = argc > 6 ? std::atoi(argv[6]) : 0;
  if (delai_accuse > 0) options_passerelle["delai_accuse_ms"] = delai_accuse;
  std::printf("accusés de la passerelle donnés %d ms après leur événement\n", delai_accuse);
  diagnostic_observer([](std::string_view) {});
  if (envois > 0) rafale("envois malformés, ids de 44 octets", envois, 44);
  if (longs > 0) rafale("envois malformés, ids de 10 Ko", longs, 10'000);
  if (ids > 0) demande_de_statuts(500, ids);
  if (flood > 0) {
    flot(flood, Flot::malformes, false);
    flot(flood, Flot::malformes, true);
  }
  if (refus > 0) flot(refus, Flot::refuses, false);
  return 0;
}
