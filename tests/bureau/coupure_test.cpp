// A process killed while it rewrites its files never leaves a torn one.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "bureau/dossier_bureau.h"
#include "bureau/fichiers_bureau.h"
#include "bureau/index_wa.h"
#include "bureau/ordres.h"

using namespace kaldo;

namespace {

using Coupure = DossierBureau;
constexpr int64_t T = 1'700'000'000;

// Rewrites the registry and the index forever; every version holds one `t`
// in all its records, and one byte goes to `signal` once each pair is on disk.
[[noreturn]] void reecrire_sans_fin(const std::filesystem::path& dossier, int signal) {
  for (int64_t version = 1;; ++version) {
    Registre r;
    for (int i = 0; i < 200; ++i)
      r["att-" + std::to_string(i)] = {"m", EtatOrdre::envoye, "w", std::nullopt, std::nullopt, false, T + version, "c"};
    registre_ecrire(dossier, r, T);
    IndexWa index;
    for (int i = 0; i < 1500; ++i) index["wa-" + std::to_string(i)] = {"att", "m", "c", T + version, 1};
    index_ecrire(index, dossier);
    fichiers_bureau_attendre();
    char octet = 1;
    if (::write(signal, &octet, 1) != 1) ::_exit(1);
  }
}

template <class Carte>
void une_seule_version(const Resultat<Carte>& lu, const char* nom) {
  ASSERT_TRUE(lu.ok()) << nom << " : " << lu.erreur();
  ASSERT_FALSE(lu->empty()) << nom;
  const int64_t t = lu->begin()->second.t;
  for (const auto& [cle, valeur] : *lu) ASSERT_EQ(valeur.t, t) << nom << " : " << cle;
}

}  // namespace

TEST_F(Coupure, ChaqueFichierResteEntierApresUnSigkill) {
  std::mt19937 hasard(20261215);
  for (int tour = 0; tour < 24; ++tour) {
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    pid_t fils = ::fork();
    ASSERT_GE(fils, 0);
    if (fils == 0) {
      ::close(tube[0]);
      reecrire_sans_fin(dossier, tube[1]);
    }
    ::close(tube[1]);
    // Let it finish one or two pairs, then kill it somewhere inside the next.
    const int paires = 1 + static_cast<int>(hasard() % 2);
    char octet;
    for (int i = 0; i < paires; ++i) ASSERT_EQ(::read(tube[0], &octet, 1), 1);
    for (unsigned n = hasard() % 2'000'000; n > 0; --n) asm volatile("" ::: "memory");
    ::kill(fils, SIGKILL);
    int etat = 0;
    ASSERT_EQ(::waitpid(fils, &etat, 0), fils);
    ::close(tube[0]);
    ASSERT_TRUE(WIFSIGNALED(etat) && WTERMSIG(etat) == SIGKILL) << "tour " << tour;

    une_seule_version(ordres_lire(lire(FICHIER_ORDRES)), "registre");
    une_seule_version(index_lire(lire(FICHIER_INDEX)), "index");
  }
}
