#pragma once
// The one program of a user's profile, known by its local data folder (the
// same folder reached under two names, through a link or a bind mount, is
// one profile). The program holds, for its whole life, a lock on a file of
// that folder and listens on local sockets; a later start that finds the
// lock taken hands its request over on one of them and ends. Each socket is
// a file in a folder that only the user can open: one in the user's runtime
// folder, when it is the user's own and closed to everyone else, named after
// the data folder's real path; one in a closed folder inside the data
// folder itself, so that a start finds it whatever its own runtime folder is
// and whatever path reaches the data folder. Nobody else can reach them or
// take their names. Each side checks all the same that the other runs as
// the same user, and a peer that does not is dropped unanswered.
//
// The running program keeps its sockets where they are looked for: one
// whose file is removed (the runtime folder emptied, the data folder
// deleted) is made again. A socket of this user found at a name, where
// someone listens, is the running program's: a start that takes a fresh
// lock (its data folder was deleted and made again) hands over to it too.
//
// A restart hands the lock, and the sockets, to its new program
// (`programme_demarrer` passes `instance_processus`'s, named in
// VARIABLE_INSTANCE_RELANCE): the lock belongs to the open file, so both
// programs hold it while the old one waits for the sign, and the last one
// alive keeps it.
//
// Threads: `prendre`, `adopter` and `instance_demander` at start, before
// anything else; the requests are taken, and the sockets kept, on the thread
// "instance"; the rest from any thread.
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

// A socket's place: its folder, used only when it is the user's own and
// closed to everyone else, and its name there.
struct CanalInstance {
  std::filesystem::path dossier;
  std::string nom;
  bool prive = false;  // "instance.canal" in the data folder, made when missing
};

// Where the program of a profile is found.
struct LieuInstance {
  std::filesystem::path dossier;  // the local data folder's real path, where the lock file is
  std::filesystem::path verrou;   // "instance.verrou" in it
  std::string nom;                // the socket's name in the runtime folder, after that real path
  // In the order they are looked at: the user's runtime folder
  // ($XDG_RUNTIME_DIR, when set), then "instance.canal" in the data folder
  // (NOM_PRISE_DONNEES).
  std::vector<CanalInstance> canaux;
};
inline constexpr const char* DOSSIER_PRISE_DONNEES = "instance.canal";
inline constexpr const char* NOM_PRISE_DONNEES = "prise";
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
  // Takes the lock without waiting, then listens on the sockets (a socket
  // file of this user that nobody listens on, left by a program that has
  // ended, is replaced; anything else is left alone). None: another process
  // holds the lock, or listens at one of the names (the running program,
  // whose data folder was deleted and made again). Error: the folder or the
  // lock file cannot be had. No socket at all costs one line: the lock is
  // held all the same, and later starts find nobody to hand over to until a
  // folder takes one.
  static Resultat<std::unique_ptr<Instance>> prendre(const LieuInstance& lieu);
  // Takes over the descriptors a restart handed over, once they are checked:
  // the lock file of `lieu`, locked by its open file, and the sockets of
  // `lieu`, listening. A socket that is not the place's (one of an older
  // program's kind) is closed; where none is handed over, this one listens
  // as `prendre` does, over whatever is at the name (the old program waits
  // for the sign and takes nothing). Error: the lock did not match (all are
  // closed then).
  static Resultat<std::unique_ptr<Instance>> adopter(const LieuInstance& lieu, int verrou, std::vector<int> ecoutes);

  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Who handles the requests from now on, on the thread "instance"; those
  // taken before are handed to it here, on the calling thread.
  void traiter(TraiterInstance traiter);
  // While a restart's new program starts: no request is taken here and no
  // socket made again, the new program does it; false takes them here again.
  void suspendre(bool suspendue);

  // Copies of the lock and of the listening sockets, close-on-exec, numbered
  // from `plancher` (-1 and none where a copy could not be made): what a
  // restart hands over.
  struct Descripteurs {
    int verrou = -1;
    std::vector<int> ecoutes;
  };
  Descripteurs dupliquer(int plancher) const;
  // The descriptors themselves (tests); a socket made again replaces its own.
  int verrou() const;
  std::vector<int> ecoutes() const;

 private:
  // A socket of the place, and the file it is bound to (-1: none now).
  struct Ecoute {
    CanalInstance canal;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  Instance(LieuInstance lieu, int verrou, std::vector<Ecoute> ecoutes);
  void demarrer();
  void boucle();
  void livrer(DemandeInstance demande, RepondreInstance repondre);
  // Each socket checked against its file, and made again where it is gone;
  // the data folder's (and the lock's file with it) only with `donnees`.
  // True when one is still missing.
  bool entretenir(bool donnees);
  void veiller();

  const LieuInstance lieu_;
  mutable std::mutex m_;
  int verrou_ = -1;
  std::vector<Ecoute> ecoutes_;
  int reveil_ = -1;
  int veille_ = -1;  // inotify: the sockets' folders and the data folder
  std::thread fil_;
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
// descriptors of the lock and of its sockets ("4 5 6", "4 5"), or of the
// lock alone ("4") when the old program had no socket.
inline constexpr const char* VARIABLE_INSTANCE_RELANCE = "KALDO_INSTANCE_RELANCE";
inline constexpr int DESCRIPTEUR_VERROU_RELANCE = 4;
inline constexpr int DESCRIPTEUR_ECOUTE_RELANCE = 5;  // the first socket's; the next ones follow
inline constexpr size_t ECOUTES_RELANCE_MAX = 2;
// At start, before any thread: the descriptors a restart handed over, taken
// out of the environment (none when it names no lock, or not one to three
// distinct numbers).
struct DescripteursRelance {
  int verrou = -1;
  std::vector<int> ecoutes;
};
std::optional<DescripteursRelance> instance_relance_prendre();

// A later start's request to the program that holds the place, on the
// first of the place's sockets where someone listens: its answer within
// `limite`.
ReponseInstance instance_demander(const LieuInstance& lieu, DemandeInstance demande, std::chrono::milliseconds limite);

// Whether the file at `programme` is no longer the one this process runs
// (an install replaced it).
bool programme_remplace(const std::filesystem::path& programme);

}  // namespace kaldo
