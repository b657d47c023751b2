/*
 * Finds, downloads, checks and installs a release. Creation validates the options and builds two
 * HTTP clients. The feed check yields a release whose signature is decoded but not yet verified;
 * the download step returns the package bytes only if paquet_verifier accepts them. The functions
 * that write to disk take bytes and check nothing themselves, so they rely on their caller to pass
 * verified ones.
 */
#include "plateforme/mise_a_jour.h"

#include <sys/stat.h>
#include <unistd.h>

#include "plateforme/base64.h"
#include "plateforme/enregistrement.h"
#include "plateforme/fichiers.h"
#include "plateforme/url.h"

namespace kaldo {

namespace {

struct EntreeFlux {
  std::string url;
  std::string signature;
  static auto champs_json() {
    return std::tuple{champ("url", &EntreeFlux::url), champ("signature", &EntreeFlux::signature)};
  }
};

struct Flux {
  std::string version;
  Json platforms;
  static auto champs_json() {
    return std::tuple{champ("version", &Flux::version), champ("platforms", &Flux::platforms)};
  }
};

bool est_https(std::string_view adresse) {
  auto u = url_analyser(adresse);
  return u.ok() && u->schema == "https" && !u->hote.empty();
}

Resultat<ReponseHttp> obtenir(const ClientHttp& client, const std::string& adresse, size_t taille_max) {
  auto requete = RequeteHttp::get(adresse);
  requete.taille_max = taille_max;
  auto r = client.executer(requete);
  if (!r.ok()) return r;
  // Only status 200 passes: a 204 or a 206 is an error too, so a partial answer is not taken for
  // the whole file.
  if (r->statut != 200) return erreur("réponse HTTP " + std::to_string(r->statut));
  return r;
}

// The word "version:…" of a trusted comment (words split by spaces and tabs).
std::optional<std::string_view> version_signee(std::string_view commentaire) {
  // Only a word that starts with the prefix counts, and the first one wins: "timestamp:5
  // version:1.2.0" gives "1.2.0". The result is a view into the comment, whose string must outlive
  // it.
  constexpr std::string_view prefixe = "version:";
  while (!commentaire.empty()) {
    auto debut = commentaire.find_first_not_of(" \t");
    if (debut == std::string_view::npos) break;
    commentaire.remove_prefix(debut);
    auto fin = commentaire.find_first_of(" \t");
    auto mot = commentaire.substr(0, fin);
    if (mot.substr(0, prefixe.size()) == prefixe) return mot.substr(prefixe.size());
    if (fin == std::string_view::npos) break;
    commentaire.remove_prefix(fin);
  }
  return std::nullopt;
}

}  // namespace

Resultat<Actualiseur> Actualiseur::creer(const OptionsActualiseur& options) {
  if (!est_https(options.flux)) return erreur("adresse du flux non https (" + options.flux + ")");
  auto cle = minisign_cle_lire(options.cle_publique);
  if (!cle.ok()) return erreur(cle.erreur());
  auto version = semver_analyser(options.version_courante);
  if (!version.ok()) return erreur("version courante illisible (" + version.erreur() + ")");
  // The time limit is set when a client is created, hence one for each use: by default 30 s for
  // the feed and 10 minutes for the package.
  auto flux = ClientHttp::creer({.delai_total_ms = options.delai_flux_ms, .ancre_pem = options.ancre_pem});
  if (!flux.ok()) return erreur(flux.erreur());
  auto paquet = ClientHttp::creer({.delai_total_ms = options.delai_paquet_ms, .ancre_pem = options.ancre_pem});
  if (!paquet.ok()) return erreur(paquet.erreur());
  return Actualiseur(options, *cle, std::move(*version), std::move(*flux), std::move(*paquet));
}

Resultat<std::optional<MiseAJour>> Actualiseur::verifier() const {
  auto reponse = obtenir(client_flux_, options_.flux, options_.taille_max_flux);
  if (!reponse.ok()) return erreur(reponse.erreur());
  auto flux = enregistrement_lire<Flux>(reponse->corps);
  if (!flux.ok()) return erreur("flux illisible (" + flux.erreur() + ")");
  auto version = semver_analyser(flux->version);
  if (!version.ok()) return erreur("version du flux illisible (" + version.erreur() + ")");
  if (!flux->platforms.is_object()) return erreur(std::string("flux illisible (platforms n'est pas un objet)"));
  // An equal or older version gives an empty optional, which is a success with nothing to offer.
  // This comes before the platform entry is read, so a faulty entry in a release that is not newer
  // raises no error.
  if (semver_comparer(*version, version_) != std::strong_ordering::greater) return std::optional<MiseAJour>{};
  auto entree_json = flux->platforms.find(PLATEFORME_MAJ);
  if (entree_json == flux->platforms.end()) return std::optional<MiseAJour>{};
  auto entree = enregistrement_depuis_json<EntreeFlux>(*entree_json);
  if (!entree.ok()) return erreur(std::string("flux illisible (") + PLATEFORME_MAJ + " : " + entree.erreur() + ")");
  if (!est_https(entree->url)) return erreur("adresse du paquet non https (" + entree->url + ")");
  auto signature = base64_decoder(entree->signature);
  if (!signature.ok()) return erreur("signature illisible (" + signature.erreur() + ")");
  // The version is kept as the feed's own text, because paquet_verifier later compares it
  // character by character with the signed one.
  return std::optional<MiseAJour>(
      MiseAJour{flux->version, entree->url, std::string(signature->begin(), signature->end())});
}

Resultat<std::string> Actualiseur::telecharger(const MiseAJour& maj) const {
  auto reponse = obtenir(client_paquet_, maj.url, options_.taille_max_paquet);
  if (!reponse.ok()) return erreur(reponse.erreur());
  if (auto v = paquet_verifier(cle_, maj.signature, reponse->corps, maj.version); !v.ok()) {
    return erreur(v.erreur());
  }
  return std::move(reponse->corps);
}

Resultat<void> paquet_verifier(const CleMinisign& cle, std::string_view signature, std::string_view paquet,
                               std::string_view version) {
  auto s = minisign_signature_lire(signature);
  if (!s.ok()) return erreur(s.erreur());
  auto commentaire = minisign_verifier(cle, *s, paquet);
  if (!commentaire.ok()) return erreur(commentaire.erreur());
  auto signee = version_signee(*commentaire);
  if (!signee) return erreur(std::string("version absente de la signature"));
  // Compared as text, not by semver order: "1.2.0+a" and "1.2.0" differ here.
  if (*signee != version) {
    return erreur("version signée " + std::string(*signee) + " au lieu de " + std::string(version));
  }
  return {};
}

namespace {

unsigned mode_executable(const std::filesystem::path& executable) {
  // The new file keeps the old one's permissions, and its owner may run it.
  struct stat st {};
  // Only the nine permission bits are kept, so a set-uid bit is dropped, and the owner gets full
  // rights: 0644 becomes 0744. When stat fails, as on a first install, 0755 applies.
  if (::stat(executable.c_str(), &st) == 0) return (st.st_mode & 0777) | 0700;
  return 0755;
}

}  // namespace

Resultat<void> paquet_installer(const std::filesystem::path& executable, std::string_view paquet) {
  return fichier_ecrire_atomique(executable, paquet, mode_executable(executable));
}

std::filesystem::path nouveau_chemin(const std::filesystem::path& executable) {
  auto p = executable;
  // += extends the file name itself, where /= would add a folder level: "/opt/k" gives
  // "/opt/k.nouveau", in the same folder, so a later rename stays on one file system.
  p += ".nouveau";
  return p;
}

Resultat<void> paquet_poser(const std::filesystem::path& executable, std::string_view paquet) {
  // The mode is taken from the executable, not from a .nouveau file left by an earlier attempt.
  return fichier_ecrire_atomique(nouveau_chemin(executable), paquet, mode_executable(executable));
}

// The result of unlink is ignored: a missing file is no failure, and no other error is reported
// either.
void nouveau_retirer(const std::filesystem::path& executable) { ::unlink(nouveau_chemin(executable).c_str()); }

}  // namespace kaldo
