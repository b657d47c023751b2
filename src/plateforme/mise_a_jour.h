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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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


// Replaces `executable` by `paquet` (written beside it, with the run bit,
// then renamed over it). Nothing is started. Error: the system's text of the
// failed write; the executable is then untouched.
Resultat<void> paquet_installer(const std::filesystem::path& executable, std::string_view paquet);

// Starts `executable` with `arguments`, detached in a session of its own. It
// inherits no descriptor but 0, 1 and 2, no blocked signal and no signal
// disposition of ours. Error: the system's text.
Resultat<void> programme_demarrer(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace kaldo
