// One medium uploaded as the desk uploads it (media_televerser: its request,
// its progress bound, its two attempts), for the media bench.
//   bench_medias_televerser <gateway base> <CA file> <file> <request id>
// Prints one JSON line on standard output when the upload has ended: its
// duration, its size, its rate and the lines it wrote (none for a success).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bureau/medias.h"
#include "plateforme/diagnostic.h"

using namespace kaldo;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage : bench_medias_televerser <base de la passerelle> <fichier CA> <fichier> <requestId>\n";
    return 2;
  }
  std::stringstream ca, contenu;
  ca << std::ifstream(argv[2]).rdbuf();
  contenu << std::ifstream(argv[3], std::ios::binary).rdbuf();
  std::string octets = contenu.str();
  std::mutex m;
  std::vector<std::string> lignes;
  diagnostic_observer([&](std::string_view l) {
    std::lock_guard g(m);
    lignes.emplace_back(l);
  });

  auto medias = std::make_shared<MediasPartages>();
  medias->services.http.ancre_pem = ca.str();
  MediaComplet media{argv[4], "application/octet-stream", std::nullopt, octets, nullptr};
  {
    // The transfer as the link has it once the page has handed the medium.
    std::lock_guard g(medias->verrou);
    transfert::Televersement t;
    media.annulation = t.annulation;
    medias->etat.en_cours = DemandeMedia{argv[4], "banc", 0};
    medias->etat.transfert = t;
  }
  const size_t taille = octets.size();
  auto debut = std::chrono::steady_clock::now();
  media_televerser(horloge_systeme(), AccesPasserelle{argv[1], "banc"}, std::move(media), medias);
  for (;;) {
    {
      std::lock_guard g(medias->verrou);
      if (!medias->etat.en_cours) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  std::lock_guard g(m);
  nlohmann::json bilan = {{"duree_s", duree},
                          {"octets", taille},
                          {"kbit_s", taille * 8 / 1000.0 / duree},
                          {"lignes", lignes}};
  std::printf("%s\n", bilan.dump().c_str());
  return 0;
}
