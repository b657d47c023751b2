#pragma once
// The command surface: the 22 commands that pages call, their dispatch and
// their bodies. `traiter_commande` is the shell's command handler: it reads
// the arguments, runs each body on the main thread or as a task of the shared
// worker pool, and answers every call exactly once.
//
// Every body has the form
//   Reponse commande_<nom>(Application&, [const Appelant&,] [MoteurWa&,] page arguments…)
// and returns the JSON result, or the JSON error the page's promise is
// rejected with. The bodies live with the area that owns them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coquille/coquille.h"
#include "plateforme/resultat.h"

namespace kaldo {

class MoteurWa;

// A command's answer: the result, or the error (a JSON string, or the
// refusal object of wa_envoyer_test).
using Reponse = Resultat<Json, Json>;

// The webview that made the call.
struct Appelant {
  std::string vue;               // its label
  std::string fenetre;           // its window's label
  std::string adresse_document;  // the address of the calling document
};

// The 22 names, in byte order.
const std::vector<std::string_view>& noms_commandes();

// The command handler installed by `lancer`. False, without answering, for a
// name that is not one of the 22.
bool traiter_commande(Application& app, std::shared_ptr<Invocation> appel);

// The texts of argument errors.
std::string texte_argument_absent(std::string_view commande, std::string_view cle);
std::string texte_argument_octets(std::string_view commande, std::string_view cle);
std::string texte_argument_type(std::string_view commande, std::string_view cle, std::string_view detail);

// --- bodies ---------------------------------------------------------------
// Main thread unless marked "task".
Reponse commande_barre_calibre(Application& app, double hauteur_utile);
Reponse commande_bureau_appairer(Application& app, const Appelant& appelant, const std::string& qr);  // task
Reponse commande_bureau_whatsapp(Application& app, const Appelant& appelant, const std::string& action);  // task
Reponse commande_get_shop_config(Application& app);
Reponse commande_maj_redemarrer(Application& app);
Reponse commande_onglet_activer(Application& app, const std::string& label);
Reponse commande_onglet_fermer(Application& app, const std::string& label);
Reponse commande_onglet_fermer_actif(Application& app);
Reponse commande_onglet_nouveau(Application& app);
Reponse commande_onglet_ouvrir_url(Application& app, const std::string& url);
Reponse commande_onglet_titre(Application& app, const Appelant& appelant, const std::string& titre);
Reponse commande_onglet_whatsapp_basculer(Application& app);
Reponse commande_onglets_etat(Application& app);
Reponse commande_open_config_screen(Application& app);
Reponse commande_save_shop_config(Application& app, const std::string& subdomain);  // task
Reponse commande_version_app(Application& app);
Reponse commande_wa_deconnecter(Application& app);
Reponse commande_wa_envoyer_test(MoteurWa& moteur, const std::string& to, const std::string& texte);
Reponse commande_wa_etat(MoteurWa& moteur);
Reponse commande_wa_evenement(Application& app, const Appelant& appelant, MoteurWa& moteur, const Json& payload);
Reponse commande_wa_journal(MoteurWa& moteur);
Reponse commande_wa_reprendre(MoteurWa& moteur);

// The caller and host checks of `wa_evenement`: the webview "whatsapp", and
// the calling document's host exactly the WhatsApp Web host.
Resultat<void> wa_evenement_verifier(const Appelant& appelant);

// What `wa_evenement` does once its caller and the page's host are checked:
// read the event, apply it to the engine, and when the session has just
// become ready, the catch-up and the synchronisation. Error: the rejection
// text ("événement invalide").
Resultat<void> wa_evenement_traiter(Application& app, MoteurWa& moteur, const Json& payload);

}  // namespace kaldo
