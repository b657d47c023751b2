#pragma once
// The self-update service: the release feed, the signed package, and the
// replacement of the running program by it. Blocking calls, for the update
// thread and the install thread; any thread.
//
// The feed is a JSON manifest:
//   {"version": "1.2.0", "notes": …, "pub_date": …,
//    "platforms": {"linux-x86_64": {"url": "https://…",
//                                   "signature": "<Base64 of the .minisig file>"}}}
// The package is the program itself, one executable file. Its signature's
// trusted comment carries the version ("version:1.2.0" among its words, as
// outils/publier-maj.sh writes it), which must be the feed's: the feed is not
// signed, so this is what stops it from passing an older signed package off
// as a newer one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/http.h"
#include "plateforme/minisign.h"
#include "plateforme/resultat.h"
#include "plateforme/semver.h"

namespace kaldo {

// This build's entry in the feed.
inline constexpr const char* PLATEFORME_MAJ = "linux-x86_64";

struct OptionsActualiseur {
  std::string flux;              // https address of the feed
  std::string cle_publique;      // Base64 of the minisign .pub file
  std::string version_courante;  // the running program's version
  std::string ancre_pem;         // certificates to trust instead of the system's (tests)
  size_t taille_max_flux = 1u << 20;
  size_t taille_max_paquet = 256u << 20;
  uint32_t delai_flux_ms = 30'000;
  uint32_t delai_paquet_ms = 600'000;
};

// One release offered by the feed.
struct MiseAJour {
  std::string version;
  std::string url;        // of the package, https
  std::string signature;  // the .minisig file, decoded from the feed's Base64
};

class Actualiseur {
 public:
  // Errors: a feed address that is not https, an unreadable public key or
  // current version, an HTTP client that cannot be set up.
  static Resultat<Actualiseur> creer(const OptionsActualiseur& options);

  // Reads the feed: the release when its version is newer than the running
  // one and it has an entry for this platform; none otherwise.
  Resultat<std::optional<MiseAJour>> verifier() const;

  // Downloads the package and answers its bytes once the signature, the key
  // and the signed version are checked. Nothing is kept on any failure.
  Resultat<std::string> telecharger(const MiseAJour& maj) const;

 private:
  Actualiseur(OptionsActualiseur o, CleMinisign cle, VersionSemantique v, ClientHttp flux, ClientHttp paquet)
      : options_(std::move(o)), cle_(cle), version_(std::move(v)), client_flux_(std::move(flux)),
        client_paquet_(std::move(paquet)) {}
  OptionsActualiseur options_;
  CleMinisign cle_;
  VersionSemantique version_;
  ClientHttp client_flux_;
  ClientHttp client_paquet_;
};

// Checks `paquet` (the package bytes) against the signature file text and
// the key, and that the trusted comment names `version`.
Resultat<void> paquet_verifier(const CleMinisign& cle, std::string_view signature,
                               std::string_view paquet, std::string_view version);


// How long a package is given to answer in its check mode (a program read
// from a cold disk for the first time takes seconds).
inline constexpr std::chrono::milliseconds DELAI_ESSAI_PAQUET{10000};
// The program's check mode: alone on the command line, the program builds
// its context, writes its version and a newline on standard output and ends
// with code 0, without opening a display or touching a file.
inline constexpr const char* ARGUMENT_VERIFIER = "--verifier";

// Runs `paquet` (the package bytes) in its check mode before it replaces
// anything: written to a private folder (0700, beside `programme` when that
// folder takes it, else in the system's temporary folder), started in a
// session of its own with a bare environment, no input and no descriptor
// but its output, and given `limite` to end with code 0 and answer exactly
// `version`. The check is over once it has ended and its outputs are
// closed; `limite` bounds the whole of it, a descendant left holding an
// output included. Its whole process group is stopped afterwards, and the
// file and folder removed. Error: why it was refused ("arrêté avec le code
// 127 : <its first line of errors>", "sans réponse après 10 s", "sortie
// coupée après 10 s" (it ended, but a descendant still held an output),
// "version 0.5.0 au lieu de 0.6.0", "lancement impossible (Exec format
// error)"…).
Resultat<void> paquet_essayer(std::string_view paquet, std::string_view version, std::chrono::milliseconds limite,
                              const std::filesystem::path& programme);

// Replaces `executable` by `paquet` (written beside it, with the run bit,
// then renamed over it). Nothing is started. Error: the system's text of the
// failed write; the executable is then untouched.
Resultat<void> paquet_installer(const std::filesystem::path& executable, std::string_view paquet);
// `<executable>.nouveau`: where a restart's new program runs from until it
// takes the executable's place.
std::filesystem::path nouveau_chemin(const std::filesystem::path& executable);
// Writes `paquet` as `nouveau_chemin(executable)`, runnable, the executable
// itself untouched. Error: the system's text of the failed write.
Resultat<void> paquet_poser(const std::filesystem::path& executable, std::string_view paquet);
// That file removed, if there is one.
void nouveau_retirer(const std::filesystem::path& executable);

// How long a restart waits for the new program's sign.
inline constexpr std::chrono::milliseconds DELAI_SIGNE_RELANCE{30000};
// The environment variable that gives a restarted program the descriptor
// of its sign.
inline constexpr const char* VARIABLE_SIGNE_RELANCE = "KALDO_SIGNE_RELANCE";
// The one that gives it the program's path, whose place it takes once it
// runs (it runs from `nouveau_chemin` of that path).
inline constexpr const char* VARIABLE_PLACE_RELANCE = "KALDO_PLACE_RELANCE";

// The end of a wait that another thread may bring forward: an exit that
// cannot wait as long as a restart would. Any thread.
class FinAttente {
 public:
  // From now on the wait ends at `fin` at the latest.
  void avancer(std::chrono::steady_clock::time_point fin);
  // The end brought forward, if it was.
  std::optional<std::chrono::steady_clock::time_point> avancee() const;
  // Waits until the end is brought forward or `jusqu_a` has come; true when
  // it was brought forward.
  bool attendre_avancee(std::chrono::steady_clock::time_point jusqu_a) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable change_;
  std::optional<std::chrono::steady_clock::time_point> fin_;
};

// Why a new program gave no sign, and the text that says it.
struct EchecDemarrage {
  enum class Cause {
    // It could not be started: nothing of it ran.
    non_lance,
    // It ended before its sign.
    arrete,
    // It ended with CODE_RELANCE_SANS_PLACE: the place of the profile's
    // program did not pass to it, and nothing of the release was tried.
    sans_place,
    // It stayed silent for the whole of its wait.
    muet,
    // Its wait was cut short (the end brought forward), before its own
    // bound: it may only have been slow.
    coupe,
  };
  Cause cause = Cause::non_lance;
  std::string texte;
};
using ResultatDemarrage = Resultat<void, EchecDemarrage>;
inline Erreur<EchecDemarrage> echec_demarrage(EchecDemarrage::Cause cause, std::string texte) {
  return {EchecDemarrage{cause, std::move(texte)}};
}

// Starts `programme` with `arguments`, detached in a session of its own,
// and waits at most `attente` (or until `fin`, once brought forward) for its
// sign (`relance_signaler`). It inherits no descriptor but 0, 1, 2 and 3,
// one end of a socket pair (its number in VARIABLE_SIGNE_RELANCE), and,
// when this process holds the place of the profile's one program
// (`instance_processus`), 4 and from 5 on, its lock and its sockets (named
// in VARIABLE_INSTANCE_RELANCE; 4 alone when it has no socket); no blocked
// signal and no signal disposition of ours. Given a `place`, it is told that path (VARIABLE_PLACE_RELANCE)
// and named after it (its argv[0]). Error: it did not start
// ("nouveau programme non lancé (…)"), ended before its sign (with
// CODE_RELANCE_SANS_PLACE: "la place du programme ne lui est pas passée"),
// stayed silent ("sans signe de vie après 30 s"), or its wait was
// cut ("à la fermeture"); in all but the first its process group is stopped and waited for (a
// few seconds at most) before the answer. `lance` is called once it runs
// (its program loaded), before the wait begins.
ResultatDemarrage programme_demarrer(const std::filesystem::path& programme, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds attente = DELAI_SIGNE_RELANCE,
                                  const FinAttente* fin = nullptr, const std::filesystem::path& place = {},
                                  const std::function<void()>& lance = {});

// In a program started by a restart, at the very start, before any thread:
// takes the sign's descriptor and the program's place out of the environment
// and marks the descriptor close-on-exec, so that nothing this program
// starts inherits them. With a place, `executable_courant` answers it from
// now on, and the process is named after it.
void relance_signe_prendre();
// Whether this run was started by a restart (its sign taken at start).
bool programme_relance();
// Once the start-up is done: the file this program runs from takes its
// place (renamed over it, the folder flushed), then the sign, written once;
// nothing when this run was not started by a restart. Error: the file could
// not take its place (no sign is given then). Any thread.
Resultat<void> relance_signaler();
// The exit code of a restart's new program that could not take the place of
// the profile's program over (its old program goes on, and its restart fails
// without its release being judged). A code, not a byte on the sign's
// socket: an older program takes any byte there for the sign.
inline constexpr int CODE_RELANCE_SANS_PLACE = 75;

}  // namespace kaldo
