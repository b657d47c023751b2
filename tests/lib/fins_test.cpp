// Endings that must not wait for what does not come: a log-out while the
// system has not answered the sleep inhibitor's take, and a write that the
// disk does not finish. Each runs in a child process with the forced end
// armed, as after a signal: the program ends with code 0 before it, and
// names what it gave up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "coquille/simulee/simulee.h"
#include "lib/lancement.h"
#include "lib/veille.h"
#include "plateforme/ecriture_differee.h"
#include "plateforme/signaux.h"
#include "support/ecrivain_bloque.h"
#include "support/logind_muet.h"
#include "support/utilisateur_temporaire.h"

namespace kaldo {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The forced end, from the log-out on.
constexpr std::chrono::milliseconds FIN_FORCEE{3000};

class Fins : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    utilisateur.emplace("fins");
    unsetenv("KALDO_WHATSAPP");
  }
  std::optional<UtilisateurTemporaire> utilisateur;
};

TEST_F(Fins, LaFermetureDeSessionNAttendNiLeSystemeMuetNiLeDisqueBloque) {
  struct Cas {
    const char* nom;
    bool logind_muet;    // the take of the inhibitor never gets its answer
    bool disque_bloque;  // a write never ends
    ::testing::Matcher<const std::string&> sortie;
  };
  const Cas cas[] = {
      {"logind ne répond pas", true, false, Not(HasSubstr("Veille :"))},
      {"une écriture ne finit pas", false, true,
       AllOf(HasSubstr("KALDO : écriture abandonnée à la fin ("), HasSubstr("/absent/bloque.json)\n"),
             Not(HasSubstr("attente.json")))},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EXIT(
        {
          ::alarm(10);
          CoquilleSimulee sim;
          if (lancer_sur(sim) != 0) ::_exit(100);
          auto app = sim.application();
          std::optional<essai::LogindMuet> logind;
          if (c.logind_muet) {
            logind.emplace();
            // The engine's start asks for it; the caller goes on at once.
            veille_empecher(*app, true);
            logind->attendre_prise();
          }
          std::optional<essai::EcrivainBloque> bloque;
          if (c.disque_bloque) {
            bloque.emplace(utilisateur->racine);
            // Written beside it by the ending: not named.
            fichier_ecrire_differe(utilisateur->racine / "attente.json", "{}", {});
          }
          // A log-out: the exit begins as after a signal, and is asked from
          // the signal thread.
          sortie_commencer(FIN_FORCEE);
          std::thread([&] { (void)app->quitter(0); }).join();
          sim.executer_postes();
          if (logind && logind->prises() != 1) ::_exit(101);
          // The real shell's end once its loop is over: the pending files
          // within the bound that is left, then the process goes.
          if (sim.boucle_en_marche() || !sim.code_sortie()) ::_exit(102);
          app->terminer_processus(*sim.code_sortie());
          ::_exit(*sim.code_sortie());
        },
        ::testing::ExitedWithCode(0), AllOf(c.sortie, Not(HasSubstr("sortie forcée"))));
  }
}

}  // namespace
}  // namespace kaldo
