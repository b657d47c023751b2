#pragma once
// The writer of a desk link's files: the threads that change a record (the
// socket client's receiving thread, the main thread, "wa-moteur") hand it a
// copy to write and go on, so none of them waits for the disk. One thread
// writes, file by file; a newer copy of a file replaces the one still
// waiting, so a burst of changes costs one write per file. The link thread
// empties it before every emission, so the gateway never hears of a change
// that is not on disk yet; the stop empties it too, and nothing is written
// once it is closed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kaldo {

class EcrivainBureau {
 public:
  EcrivainBureau();
  ~EcrivainBureau();
  EcrivainBureau(const EcrivainBureau&) = delete;
  EcrivainBureau& operator=(const EcrivainBureau&) = delete;

  // The latest write of `fichier`, called with that record's lock held so
  // that copies arrive in the order of the changes. Without a writing thread
  // (it could not be started) the write runs at once. Closed: dropped.
  void deposer(std::string_view fichier, std::function<void()> ecriture);

  // Waits until every write handed over before the call is done.
  void vider();

  // vider, then every later write is dropped.
  void fermer();

 private:
  struct Etat {
    std::mutex verrou;
    std::condition_variable cv;
    std::map<std::string, std::function<void()>, std::less<>> attente;
    uint64_t deposes = 0;
    uint64_t ecrits = 0;
    bool fin = false;
    bool ferme = false;
    bool fil = false;
    bool sans_fil = false;
  };
  static void boucler(std::shared_ptr<Etat> e);
  std::shared_ptr<Etat> e_;
};

}  // namespace kaldo
