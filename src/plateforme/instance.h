#pragma once
// The one program of a user's profile (its configuration and local data
// folders). The program holds, for its whole life, a lock on a file of the
// data folder and a listening local socket; a later start that finds the
// lock taken hands its request over on that socket and ends. The socket is
// in the abstract namespace (nothing on disk to go stale), named after the
// user and both folders; each side checks that the other runs as the same
// user, and a peer that does not is dropped unanswered.
//
// A restart hands both descriptors to its new program (`programme_demarrer`
// passes `instance_processus`'s, named in VARIABLE_INSTANCE_RELANCE): the
// lock belongs to the open file, so both programs hold it while the old one
// waits for the sign, and the last one alive keeps it.
//
// Threads: `prendre`, `adopter` and `instance_demander` at start, before
// anything else; the requests are taken on the thread "instance"; the rest
// from any thread.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plateforme/resultat.h"

namespace kaldo {

// Where the program of a profile is found.
struct LieuInstance {
  std::filesystem::path dossier;  // the local data folder, where the lock file is
  std::filesystem::path verrou;   // "instance.verrou" in it
  std::string prise;              // the socket's abstract name (without its leading zero byte)
};
LieuInstance instance_lieu(const std::filesystem::path& configuration, const std::filesystem::path& donnees);

// What a later start asks of the running program: its main window shown, or
// nothing shown (a start with the computer).
enum class DemandeInstance { montrer, cacher };

// How the running program answered a request.
enum class ReponseInstance {
  faite,      // its main loop ran the request
  en_fin,     // it is ending
  muette,     // no answer within the bound, or it takes no connection: hung
  absente,    // nobody listens, or the connection closed without an answer
  etrangere,  // the one listening runs as another user
};

// The answer the running program gives: true "faite", false "en_fin". At
// most once; dropping it unanswered closes the connection.
using RepondreInstance = std::function<void(bool faite)>;
using TraiterInstance = std::function<void(DemandeInstance, RepondreInstance)>;

// The place of the one program, held by this process.
class Instance {
 public:
  // Takes the lock without waiting, then listens on the socket. None: another
  // process holds the lock. Error: the folder or the lock file cannot be had.
  // A socket that cannot be listened on costs one line: the lock is held
  // all the same, and later starts find nobody to hand over to.
  static Resultat<std::unique_ptr<Instance>> prendre(const LieuInstance& lieu);
  // Takes over the descriptors a restart handed over, once they are checked:
  // the lock file of `lieu`, locked by its open file, and the socket of
  // `lieu`, listening. Error: what did not match (both are closed then).
  static Resultat<std::unique_ptr<Instance>> adopter(const LieuInstance& lieu, int verrou, int ecoute);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Who handles the requests from now on, on the thread "instance"; those
  // taken before are handed to it here, on the calling thread.
  void traiter(TraiterInstance traiter);
  // While a restart's new program starts: no request is taken here, the new
  // program takes them; false takes them here again.
  void suspendre(bool suspendue);

  int verrou() const { return verrou_; }
  int ecoute() const { return ecoute_; }

 private:
  Instance(int verrou, int ecoute);
  void demarrer();
  void boucle();
  void livrer(DemandeInstance demande, RepondreInstance repondre);

  int verrou_ = -1;
  int ecoute_ = -1;
  int reveil_ = -1;
  std::thread fil_;
  std::mutex m_;
  bool arret_ = false;
  bool suspendue_ = false;
  TraiterInstance traiter_;
  std::vector<std::pair<DemandeInstance, RepondreInstance>> en_attente_;
};

// The process's own place once it holds one (what a restart hands over);
// none in a process that holds none.
void instance_processus_regler(std::shared_ptr<Instance> instance);
std::shared_ptr<Instance> instance_processus();

// The environment variable that names, to a restart's new program, the
// descriptors of the lock and of the socket ("4 5").
inline constexpr const char* VARIABLE_INSTANCE_RELANCE = "KALDO_INSTANCE_RELANCE";
inline constexpr int DESCRIPTEUR_VERROU_RELANCE = 4;
inline constexpr int DESCRIPTEUR_ECOUTE_RELANCE = 5;
// At start, before any thread: the descriptors a restart handed over, taken
// out of the environment (none when it names none, or not two numbers).
std::optional<std::pair<int, int>> instance_relance_prendre();

// A later start's request to the program that holds the place: its answer
// within `limite`.
ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, std::chrono::milliseconds limite);

// Whether the file at `programme` is no longer the one this process runs
// (an install replaced it).
bool programme_remplace(const std::filesystem::path& programme);

}  // namespace kaldo
