/*
 * Seals short secrets into prefixed Base64 text and opens them again. Both directions follow the
 * same path: the prefix selects the form, cle_lire fetches the key file's bytes, cle_deriver turns
 * them into the secretbox key, and libsodium seals or opens. Only sealing may create the key file,
 * through cle_creer; opening just reads it. The state shared between calls is that file on disk,
 * so concurrent threads and processes must all end up using the one key that got its final name
 * first. Each public operation that encrypts or decrypts first checks that libsodium is
 * initialised.
 */
#include "plateforme/protection.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "plateforme/base64.h"
#include "plateforme/dossiers.h"
#include "plateforme/machine.h"

namespace kaldo {

namespace {

using Cle = std::vector<unsigned char>;

std::string erreur_systeme(int code) { return std::system_category().message(code); }

bool sodium_pret() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, hence >= 0 and not == 0.
  static const bool pret = sodium_init() >= 0;
  return pret;
}

Resultat<Cle> cle_lire(const std::filesystem::path& chemin) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the key's own name is a symbolic link; links in parent
    // directories are still followed.
    fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return erreur("clé de protection illisible : " + erreur_systeme(errno));
  // One byte more than a key, so that an overlong file shows: with 32-byte keys, a 40-byte file
  // fills all 33 bytes and fails the exact length test below, instead of passing as its first 32.
  Cle cle(crypto_secretbox_KEYBYTES + 1);
  size_t lu = 0;
  while (lu < cle.size()) {
    ssize_t n = ::read(fd, cle.data() + lu, cle.size() - lu);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return erreur("clé de protection illisible : " + erreur_systeme(e));
    }
    if (n == 0) break;
    lu += static_cast<size_t>(n);
  }
  ::close(fd);
  if (lu != crypto_secretbox_KEYBYTES) return erreur("clé de protection endommagée");
  cle.resize(lu);
  return cle;
}

// Makes the key file: a fresh random key written to a temporary file of its
// own, then linked under the final name, which fails when another writer got
// there first (its key is then the one used). A crash leaves either no key
// file or a whole one.
Resultat<Cle> cle_creer(const std::filesystem::path& chemin) {
  if (auto d = dossier_creer(chemin.parent_path()); !d)
    return erreur("clé de protection non créée : " + d.erreur());
  // The temporary name sits in the same directory as the final one because link cannot cross file
  // systems.
  std::string modele = chemin.string() + ".XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> nom(modele.begin(), modele.end());
  nom.push_back('\0');
  int fd = ::mkostemp(nom.data(), O_CLOEXEC);
  if (fd < 0) return erreur("clé de protection non créée : " + erreur_systeme(errno));
  const std::string temporaire(nom.data());
  // Takes the error code by value, so the caller's errno is read before close and unlink can
  // change it.
  auto echec = [&](int e) -> Resultat<Cle> {
    ::close(fd);
    ::unlink(temporaire.c_str());
    return erreur("clé de protection non créée : " + erreur_systeme(e));
  };
  if (::fchmod(fd, 0600) != 0) return echec(errno);
  Cle cle(crypto_secretbox_KEYBYTES);
  crypto_secretbox_keygen(cle.data());
  size_t fait = 0;
  while (fait < cle.size()) {
    ssize_t n = ::write(fd, cle.data() + fait, cle.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return echec(errno);
    fait += static_cast<size_t>(n);
  }
  // The bytes must reach the disk before the final name exists; otherwise a crash could leave that
  // name on an incomplete key.
  if (::fsync(fd) != 0) return echec(errno);
  ::close(fd);
  int lien = ::link(temporaire.c_str(), chemin.c_str());
  int e = errno;
  ::unlink(temporaire.c_str());
  if (lien != 0) {
    // Another writer won: its key replaces the one generated here, which nothing has used yet.
    if (e == EEXIST) return cle_lire(chemin);
    return erreur("clé de protection non créée : " + erreur_systeme(e));
  }
  // Syncs the directory so that the new name itself survives a crash. This is best effort: the key
  // is already in place and usable, so a failure here is ignored.
  int fdd = ::open(chemin.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdd >= 0) {
    (void)::fsync(fdd);
    ::close(fdd);
  }
  return cle;
}

// The secretbox key of a text: the key file's bytes alone for the older
// form; for the bound form, a keyed hash (BLAKE2b, keyed with the key file's
// bytes) of a fixed label and the computer's identity.
Cle cle_deriver(Cle fichier, std::string_view prefixe, const std::optional<std::string>& machine) {
  if (prefixe == PREFIXE_PROTEGE_V1) return fichier;
  // secret_proteger picks the bound form only with an identity, and secret_deproteger refuses that
  // form without one, so neither reaches the fallback. Changing the label or the order of its
  // parts would make existing bound texts impossible to open.
  std::string entree = "kaldo-protege:v2 cle du poste:" + machine.value_or("");
  Cle cle(crypto_secretbox_KEYBYTES);
  crypto_generichash(cle.data(), cle.size(), reinterpret_cast<const unsigned char*>(entree.data()),
                     entree.size(), fichier.data(), fichier.size());
  // Callers move their key in, so this wipes the buffer that cle_lire or cle_creer filled. The
  // older form returns that buffer as the key, and the caller wipes it after use.
  sodium_memzero(fichier.data(), fichier.size());
  return cle;
}

std::string_view prefixe_de(std::string_view texte) {
  // substr stops at the end of a short text, so any length is accepted. The view returned is the
  // constant's own and does not depend on the lifetime of `texte`.
  for (std::string_view p : {PREFIXE_PROTEGE, PREFIXE_PROTEGE_V1})
    if (texte.substr(0, p.size()) == p) return p;
  return {};
}

std::string base64_ecrire(const std::vector<unsigned char>& octets) {
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes: 45 bytes need 61
  // characters here, cut to 60 below.
  std::string s(sodium_base64_encoded_len(octets.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(s.data(), s.size(), octets.data(), octets.size(), sodium_base64_VARIANT_ORIGINAL);
  s.resize(s.size() - 1);  // the final NUL
  return s;
}

}  // namespace

std::filesystem::path cle_protection_chemin(const std::filesystem::path& dossier) {
  return dossier / "cle-protection.bin";
}

bool texte_protege(std::string_view texte) { return !prefixe_de(texte).empty(); }

bool protection_a_renouveler(std::string_view protege, const std::optional<std::string>& machine) {
  return machine.has_value() && prefixe_de(protege) == PREFIXE_PROTEGE_V1;
}

Resultat<std::string> secret_proteger(const std::filesystem::path& dossier, std::string_view secret,
                                      const std::optional<std::string>& machine) {
  if (!sodium_pret()) return erreur("bibliothèque de chiffrement indisponible");
  const auto chemin = cle_protection_chemin(dossier);
  auto fichier = cle_lire(chemin);
  if (!fichier) {
    // The file may have appeared since the read: another thread or process
    // created it, and its key is the one to use.
    struct stat st {};
    // A file that exists but cannot be read, or is damaged, yields an error and is never replaced:
    // a new key could not open what the old one sealed. lstat also counts a dangling link as
    // present.
    if (::lstat(chemin.c_str(), &st) == 0) fichier = cle_lire(chemin);
    else fichier = cle_creer(chemin);
    if (!fichier) return erreur(fichier.erreur());
  }
  const std::string_view prefixe = machine ? PREFIXE_PROTEGE : PREFIXE_PROTEGE_V1;
  Cle cle = cle_deriver(std::move(*fichier), prefixe, machine);
  // Layout: 24-byte nonce, 16-byte authentication tag, then as many encrypted bytes as the secret
  // has. A 5-byte secret gives 45 bytes.
  std::vector<unsigned char> scelle(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
  // A nonce must not be reused under one key, so each call draws a new one; sealing the same
  // secret twice gives different texts.
  randombytes_buf(scelle.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(scelle.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                        scelle.data(), cle.data());
  sodium_memzero(cle.data(), cle.size());
  return std::string(prefixe) + base64_ecrire(scelle);
}

Resultat<std::string> secret_proteger(const std::filesystem::path& dossier, std::string_view secret) {
  return secret_proteger(dossier, secret, id_machine());
}

Resultat<std::string> secret_deproteger(const std::filesystem::path& dossier, std::string_view protege,
                                        const std::optional<std::string>& machine) {
  if (!sodium_pret()) return erreur("bibliothèque de chiffrement indisponible");
  const std::string_view prefixe = prefixe_de(protege);
  if (prefixe.empty()) return erreur("texte non protégé");
  auto octets = base64_decoder(protege.substr(prefixe.size()));
  // This minimum of 40 bytes keeps the subtraction for `taille` from wrapping; exactly 40 is a
  // sealed empty secret.
  if (!octets || octets->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return erreur("texte protégé endommagé");
  if (prefixe == PREFIXE_PROTEGE && !machine) return erreur("identité de ce poste introuvable");
  auto fichier = cle_lire(cle_protection_chemin(dossier));
  if (!fichier) return erreur(fichier.erreur());
  Cle cle = cle_deriver(std::move(*fichier), prefixe, machine);
  const size_t taille = octets->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  std::string secret(taille, '\0');
  int r = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                     octets->data() + crypto_secretbox_NONCEBYTES,
                                     octets->size() - crypto_secretbox_NONCEBYTES,
                                     octets->data(), cle.data());
  sodium_memzero(cle.data(), cle.size());
  // The tag check fails alike for a wrong key, another computer's identity or altered bytes, so
  // the message cannot tell them apart.
  if (r != 0) return erreur("texte protégé sous une autre clé ou endommagé");
  return secret;
}

Resultat<std::string> secret_deproteger(const std::filesystem::path& dossier, std::string_view protege) {
  return secret_deproteger(dossier, protege, id_machine());
}

}  // namespace kaldo
