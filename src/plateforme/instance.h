#pragma once
// The one program of a user's profile, known by the real path of its local
// data folder (the same folder reached under two names is one profile). The
// program holds, for its whole life, a lock on a file of that folder and a
// listening local socket; a later start that finds the lock taken hands its
// request over on that socket and ends. The socket is a file in a folder
// that only the user can open: the user's runtime folder when it is the
// user's own and closed to everyone else, else a closed folder inside the
// data folder; nobody else can reach it or take its name. Each side checks
// all the same that the other runs as the same user, and a peer that does
// not is dropped unanswered.
//
// A restart hands the lock, and the socket when there is one, to its new
// program (`programme_demarrer` passes `instance_processus`'s, named in
// VARIABLE_INSTANCE_RELANCE): the lock belongs to the open file, so both
// programs hold it while the old one waits for the sign, and the last one
// alive keeps it.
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
  std::filesystem::path dossier;  // the local data folder's real path, where the lock file is
  std::filesystem::path verrou;   // "instance.verrou" in it
  std::string nom;                // the socket file's name, after that real path
  // The folders the socket may be in, in the order it is looked for: the
  // user's runtime folder ($XDG_RUNTIME_DIR, when set), then "instance.canal"
  // in the data folder (made when missing). A folder is used only when it is
  // the user's own and closed to everyone else.
  std::vector<std::filesystem::path> canaux;
};
LieuInstance instance_lieu(const std::filesystem::path& donnees);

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
  // Takes the lock without waiting, then listens on the socket (a socket
  // file of this user left there by a program that has ended is replaced;
  // anything else is left alone). None: another process holds the lock.
  // Error: the folder or the lock file cannot be had. A socket that cannot
  // be listened on costs one line: the lock is held all the same, and later
  // starts find nobody to hand over to.
  static Resultat<std::unique_ptr<Instance>> prendre(const LieuInstance& lieu);
  // Takes over the descriptors a restart handed over, once they are checked:
  // the lock file of `lieu`, locked by its open file, and the socket of
  // `lieu`, listening. A socket that is not the place's (-1 when the old
  // program had none, or one of an older program's kind) is closed, and this
  // one listens as `prendre` does. Error: the lock did not match (both are
  // closed then).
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
// descriptors of the lock and of the socket ("4 5"), or of the lock alone
// ("4") when the old program had no socket.
inline constexpr const char* VARIABLE_INSTANCE_RELANCE = "KALDO_INSTANCE_RELANCE";
inline constexpr int DESCRIPTEUR_VERROU_RELANCE = 4;
inline constexpr int DESCRIPTEUR_ECOUTE_RELANCE = 5;
// At start, before any thread: the descriptors a restart handed over, taken
// out of the environment, -1 for a socket it named none (none when it names
// no lock, or not one or two numbers).
std::optional<std::pair<int, int>> instance_relance_prendre();

// A later start's request to the program that holds the place: its answer
// within `limite`.
ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, std::chrono::milliseconds limite);

// Whether the file at `programme` is no longer the one this process runs
// (an install replaced it).
bool programme_remplace(const std::filesystem::path& programme);

}  // namespace kaldo
