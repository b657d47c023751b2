// The send at the page when the program ends: a log-out (the exit asked from
// the signal thread, with another request coming along) or a restart for an
// update, while the page answers 1.5 s after the call, or never. An answer
// that comes in time is recorded and heard by the gateway before the end;
// a send left unanswered stays in flight on disk and comes back uncertain at
// the next start. Either way the end comes within its bound, with code 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include "banc_lien.h"
#include "bureau/appairage.h"
#include "bureau/identite.h"
#include "lib/lancement.h"
#include "lib/maj_prete.h"
#include "plateforme/fichiers.h"

namespace kaldo::essai {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t REPONSE_APRES_MS = 1500;

// A paired desk connected to the test gateway, its view "whatsapp" in the
// main window, the program's run-event handler in place, and the order "E1"
// handed to the page. The engine's clock moves only with the ending's wait,
// whose sleeps also give the gateway real time to answer; the page answers
// REPONSE_APRES_MS after the hand-over when `repond`.
class BancFin {
 public:
  explicit BancFin(bool repond) {
    b.crochets->dormir = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
    b.en_dormant = [this, repond](std::chrono::milliseconds d) {
      if (au_milieu && b.horloge->monotone_ms() >= remise_ + REPONSE_APRES_MS / 2) std::exchange(au_milieu, nullptr)();
      if (repond && !repondu_ && b.horloge->monotone_ms() >= remise_ + REPONSE_APRES_MS) {
        repondu_ = true;
        wa_evenement_traiter(*b.moteur, web::Accuse{"E1", "wa-E1", 1});
      }
      std::this_thread::sleep_for(d / 2);
    };
    EXPECT_EQ(b.coquille.executer(b.app().shared_from_this(), sur_evenement_execution), 0);
    auto fenetre = b.app().fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
    OptionsVue vue;
    vue.label = "whatsapp";
    vue.adresse = AdresseVue::distante("https://web.whatsapp.com/");
    EXPECT_TRUE(fenetre.ok() && (*fenetre)->vue_ajouter(vue).ok());
    b.crochets->base_passerelle = p.adresse();
    EXPECT_TRUE(identite_ecrire(b.donnees, Identite{"https://" + hote_passerelle_configure(), "jeton-1", "poste-1",
                                                    "Caisse", std::nullopt, b.magasin})
                    .ok());
    b.pret();
    bureau_demarrer(b.app(), b.moteur);
    EXPECT_FALSE(p.recu_nomme("device.state").is_null());
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", "E1"}, {"phoneNumber", "0612345678"}, {"content", "x"}}}});
    EXPECT_TRUE(b.attendre_que([&] { return wa_instantane(*b.moteur).en_file == 1; }));
    {
      std::lock_guard v(b.moteur->donnees_verrou);
      b.moteur->donnees.prochain_envoi = 0;
    }
    moteur_pas(b.app(), *b.moteur);
    b.coquille.executer_postes();
    const auto scripts = b.coquille.vue("whatsapp")->evalues;
    EXPECT_TRUE(scripts.size() == 1 && id_du_script_envoi(scripts[0]) == "E1");
    remise_ = b.horloge->monotone_ms();
  }

  uint64_t depuis_la_remise() const { return b.horloge->monotone_ms() - remise_; }
  std::string registre() { return lire_fichier(b.donnees / "bureau-ordres.json"); }

  // The next start's link, from the files; the gateway's events until it
  // has nothing more to say.
  std::vector<nlohmann::json> redemarrer() {
    b.arreter_tout();
    bureau_demarrer(b.app(), b.moteur);
    std::vector<nlohmann::json> recus;
    if (p.attendre("CONNEXION 2").empty()) return recus;
    for (auto r = p.recu(); !r.nom.empty(); r = p.recu(500)) recus.push_back({{"nom", r.nom}, {"donnee", r.donnee}});
    return recus;
  }

  // A restart installed as the program's update service: its new program
  // is started by `relancer` (by default: it gives no sign).
  std::shared_ptr<ServiceMaj> relance_poser(
      std::function<ResultatDemarrage(const FinAttente&)> relancer = [](const FinAttente&) {
        return ResultatDemarrage(
            echec_demarrage(EchecDemarrage::Cause::arrete, "nouveau programme arrêté avant d'être prêt (code 1)"));
      }) {
    auto service = std::make_shared<ServiceMaj>();
    service->essayer = [](const MajTelechargee&, std::chrono::milliseconds) { return Resultat<void>(); };
    service->installer = [this](const MajTelechargee&, bool relance) {
      installations.push_back(relance);
      return Resultat<void>();
    };
    service->nouveau_retirer = [] {};
    service->dossier_donnees = [this](Application&) { return std::optional(b.donnees); };
    service->relancer = [relancer](const std::vector<std::string>&, std::chrono::milliseconds, const FinAttente& fin,
                                   const std::function<void()>&) {
      return relancer(fin);
    };
    relance_crochets_poser(*service);
    b.app().gerer(service);
    auto attente = std::make_shared<MajEnAttente>();
    attente->contenu = MajTelechargee{MiseAJour{"0.6.0", "", ""}, "paquet"};
    b.app().gerer(attente);
    return service;
  }
  void relance_sans_signe() { relance_poser(); }

  // The order `id` from the gateway, admitted, then one step of the sender
  // loop: the ids of the send scripts that reached the page.
  std::vector<std::string> ordre_suivant(const std::string& id) {
    p.commander({{"emettre", "message.send"},
                 {"donnee", {{"attemptId", id}, {"phoneNumber", "0612345678"}, {"content", "y"}}}});
    EXPECT_TRUE(b.attendre_que([&] { return wa_instantane(*b.moteur).en_file == 1; }));
    moteur_pas(b.app(), *b.moteur);
    b.coquille.executer_postes();
    std::vector<std::string> ids;
    const auto scripts = b.coquille.vue("whatsapp")->evalues;
    for (const auto& script : scripts)
      if (auto i = id_du_script_envoi(script); !i.empty()) ids.push_back(i);
    return ids;
  }

  PasserelleNode p;
  BancLien b;
  // The installs of the service `relance_poser` put: whether each wrote the
  // package beside the program (a restart) or over it (an exit).
  std::vector<bool> installations;
  // Run once by a sleep of the ending's wait, halfway to the page's answer.
  std::function<void()> au_milieu;

 private:
  uint64_t remise_ = 0;
  bool repondu_ = false;
};

enum class Fin { deconnexion, redemarrage };

TEST(FinEnvoiALaPage, LaReponseAttendueEstEntendueSinonIncertaineAuDemarrageSuivant) {
  struct Cas {
    const char* nom;
    Fin fin;
    bool repond;
  };
  const Cas cas[] = {
      {"fermeture de session, la page répond 1,5 s après l'appel", Fin::deconnexion, true},
      {"fermeture de session, la page ne répond pas", Fin::deconnexion, false},
      {"Redémarrer, la page répond 1,5 s après l'appel", Fin::redemarrage, true},
      {"Redémarrer, la page ne répond pas", Fin::redemarrage, false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancFin f(c.repond);
    auto& b = f.b;
    // What the next program finds on disk when it starts.
    std::string registre;
    if (c.fin == Fin::deconnexion) {
      std::thread signaux([&] {
        (void)b.app().quitter(0);
        (void)b.app().quitter(0);
      });
      signaux.join();
      b.coquille.executer_postes();
      EXPECT_FALSE(b.coquille.code_sortie()) << "la sortie n'attend pas la réponse de la page";
      ASSERT_EQ(b.en_attente.size(), 1u);
      ASSERT_EQ(b.en_attente[0].nom, "wa-fin");
      std::thread attente(b.en_attente[0].travail);
      attente.join();
      b.coquille.executer_postes();
      registre = f.registre();
    } else {
      auto service = std::make_shared<ServiceMaj>();
      service->essayer = [](const MajTelechargee&, std::chrono::milliseconds) { return Resultat<void>(); };
      service->installer = [](const MajTelechargee&, bool) { return Resultat<void>(); };
      service->nouveau_retirer = [] {};
      service->dossier_donnees = [&](Application&) { return std::optional(b.donnees); };
      service->relancer = [&](const std::vector<std::string>&, std::chrono::milliseconds, const FinAttente&,
                              const std::function<void()>&) {
        registre = f.registre();
        return ResultatDemarrage();
      };
      relance_crochets_poser(*service);
      b.app().gerer(service);
      auto attente = std::make_shared<MajEnAttente>();
      attente->contenu = MajTelechargee{MiseAJour{}, "paquet"};
      b.app().gerer(attente);
      // On a thread of its own, as the install thread runs it: the shell's
      // main thread is needed meanwhile.
      std::thread installation([&] { maj_installer_relancer(b.app()); });
      installation.join();
    }
    EXPECT_EQ(b.coquille.code_sortie(), 0);
    EXPECT_LT(f.depuis_la_remise(), static_cast<uint64_t>(DELAI_SORTIE_SIGNAL.count()));

    const auto suite = f.redemarrer();
    ASSERT_FALSE(suite.empty());
    EXPECT_EQ(suite[0]["nom"], "device.state");
    if (c.repond) {
      EXPECT_LT(f.depuis_la_remise(), static_cast<uint64_t>(DELAI_ENVOI_FIN.count()));
      // Heard and acknowledged before the end: nothing to send again.
      EXPECT_THAT(registre, HasSubstr(R"("etat":"envoye","wa_id":"wa-E1")"));
      EXPECT_THAT(registre, HasSubstr(R"("ack_serveur":true)"));
      EXPECT_EQ(suite.size(), 1u) << suite.back().dump();
    } else {
      EXPECT_GE(f.depuis_la_remise(), static_cast<uint64_t>(DELAI_ENVOI_FIN.count()));
      EXPECT_THAT(b.lignes(), Contains("WhatsApp : envoi E1 sans réponse de la page à la fermeture"));
      EXPECT_THAT(registre, HasSubstr(R"("etat":"en_cours")"));
      ASSERT_EQ(suite.size(), 2u);
      EXPECT_EQ(suite[1]["nom"], "message.ack");
      EXPECT_EQ(suite[1]["donnee"]["attemptId"], "E1");
      EXPECT_EQ(suite[1]["donnee"]["state"], "FAILED");
      EXPECT_EQ(suite[1]["donnee"]["errorCode"], "UNCERTAIN");
    }
  }
}

// A restart given up (its new program gives no sign) after the send at the
// page had its wait. When the page never answered, the page that had the
// send is gone: the send is decided at once (uncertain, heard by the
// gateway from the link started again), and once the new page says it is
// ready the next order goes to it at once, not after the no-answer
// watchdog. When a log-out came during the wait, the exit has begun: the
// give-up brings back neither the views nor the link, no send goes to the
// page any more, and the exit then ends with code 0.
TEST(FinEnvoiALaPage, UnRedemarrageAbandonneDecideLEnvoiPerduEtNeRendPasLesRemisesAUneSortie) {
  struct Cas {
    const char* nom;
    bool sortie;
  };
  const Cas cas[] = {
      {"Redémarrer abandonné, la page n'a pas répondu", false},
      {"fermeture de session pendant l'attente de la page, puis Redémarrer abandonné", true},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancFin f(/*repond=*/c.sortie);
    auto& b = f.b;
    f.relance_sans_signe();
    std::promise<void> au_milieu, sortie_demandee;
    if (c.sortie) {
      f.au_milieu = [&] {
        au_milieu.set_value();
        sortie_demandee.get_future().wait();
      };
    }
    std::thread installation([&] { maj_installer_relancer(b.app()); });
    if (c.sortie) {
      // The log-out, on the main thread, while the restart waits for the page.
      ASSERT_EQ(au_milieu.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_TRUE(b.app().quitter(0).ok());
      sortie_demandee.set_value();
    }
    installation.join();
    b.coquille.executer_postes();
    EXPECT_THAT(b.lignes(),
                Contains("Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))"));
    EXPECT_FALSE(b.coquille.code_sortie());
    EXPECT_FALSE(wa_instantane(*b.moteur).en_cours) << "l'envoi de la page fermée attend encore sa réponse";
    if (c.sortie) {
      // What the exit stopped stays stopped.
      EXPECT_FALSE(b.coquille.vue("whatsapp")) << "la vue WhatsApp est revenue pendant la sortie";
      EXPECT_FALSE(b.lien()) << "un nouveau lien du bureau est parti pendant la sortie";
      // The exit's wait, then its end.
      ASSERT_EQ(b.en_attente.size(), 1u);
      ASSERT_EQ(b.en_attente[0].nom, "wa-fin");
      std::thread attente(b.en_attente[0].travail);
      attente.join();
      b.coquille.executer_postes();
      EXPECT_EQ(b.coquille.code_sortie(), 0);
      EXPECT_FALSE(b.lien());
      continue;
    }
    ASSERT_TRUE(b.coquille.vue("whatsapp")) << "la vue WhatsApp n'est pas revenue";
    // The link started again; E1 was left unanswered: it tells the gateway
    // that E1 is uncertain.
    ASSERT_FALSE(f.p.attendre("CONNEXION 2").empty());
    nlohmann::json ack;
    for (auto r = f.p.recu(); !r.nom.empty(); r = f.p.recu()) {
      if (r.nom == "message.ack" && r.donnee.value("attemptId", "") == "E1") {
        ack = r.donnee;
        break;
      }
    }
    EXPECT_EQ(ack.value("state", ""), "FAILED") << ack.dump();
    EXPECT_EQ(ack.value("errorCode", ""), "UNCERTAIN") << ack.dump();
    // The new page is ready.
    b.pret();
    ASSERT_FALSE(f.p.recu_nomme("device.state").is_null());
    EXPECT_EQ(f.ordre_suivant("E2"), std::vector<std::string>{"E2"});
  }
}

// --- Exits during a restart's wait for its new program's sign.

// The exit (a log-out, on the main thread) settles the restart before the
// process ends, within the exit's bound: the sign comes and the old program
// ends as after a restart, or the new program is stopped and the restart put
// off in one line: its mark cleared, nothing refused on disk, and nothing
// installed over the program by the exit; nothing the exit stopped comes
// back (no view, no link, no hand-over), and the exit ends with code 0.
TEST(FinPendantLAttenteDuSigne, LaSortieRegleLeRedemarrageSansRienRelancer) {
  struct Cas {
    const char* nom;
    bool signe;
  };
  const Cas cas[] = {
      {"le signe vient pendant la sortie", true},
      {"aucun signe : le nouveau programme est arrêté", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    BancFin f(/*repond=*/true);
    auto& b = f.b;
    std::promise<void> attend_le_signe;
    std::optional<std::chrono::steady_clock::time_point> fin_avancee;
    f.relance_poser([&](const FinAttente& fin) -> ResultatDemarrage {
      attend_le_signe.set_value();
      // A bound for a hang only: the exit brings the end forward.
      if (fin.attendre_avancee(std::chrono::steady_clock::now() + std::chrono::seconds(60))) fin_avancee = fin.avancee();
      if (c.signe) return {};
      return echec_demarrage(EchecDemarrage::Cause::coupe, "nouveau programme sans signe de vie à la fermeture, arrêté");
    });
    std::thread installation([&] { maj_installer_relancer(b.app()); });
    ASSERT_EQ(attend_le_signe.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(b.coquille.vue("whatsapp"));
    EXPECT_FALSE(b.lien());
    const auto sortie = std::chrono::steady_clock::now();
    EXPECT_TRUE(b.app().quitter(0).ok());
    installation.join();
    b.coquille.executer_postes();
    ASSERT_TRUE(fin_avancee) << "la sortie n'a pas attendu le redémarrage";
    EXPECT_LE(*fin_avancee, sortie + DELAI_INSTALLATION_FIN);
    EXPECT_EQ(b.coquille.code_sortie(), 0);
    const auto lignes = b.lignes();
    const auto suivi = lire_fichier(b.donnees / "mises-a-jour.json");
    if (c.signe) {
      EXPECT_THAT(lignes, Not(Contains(HasSubstr("Mise à jour : installation impossible"))));
      // The new program ends the trial itself.
      EXPECT_THAT(suivi, HasSubstr(R"("essai": "0.6.0")"));
    } else {
      EXPECT_THAT(lignes, Contains("Mise à jour : installation reportée (fermeture pendant le démarrage du nouveau "
                                   "programme)"));
      EXPECT_THAT(lignes, Not(Contains(HasSubstr("Mise à jour : installation impossible"))));
      EXPECT_THAT(suivi, Not(HasSubstr(R"("0.6.0")")));
      EXPECT_THAT(suivi, Not(HasSubstr(R"("essai")")));
    }
    EXPECT_EQ(f.installations, std::vector<bool>{true}) << "la sortie a installé le paquet sur le programme";
    EXPECT_FALSE(b.coquille.vue("whatsapp")) << "la vue WhatsApp est revenue pendant la sortie";
    EXPECT_FALSE(b.lien()) << "un nouveau lien du bureau est parti pendant la sortie";
    EXPECT_TRUE(b.en_attente.empty()) << "la sortie attend encore un envoi";
  }
}

}  // namespace
}  // namespace kaldo::essai
