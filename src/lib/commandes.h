#pragma once
// The command surface: the 22 commands that pages call, their dispatch and
// their bodies. `traiter_commande` is the shell's command handler: it reads
// the arguments, runs each body on the main thread or as a task of the shared
// worker pool, and answers every call exactly once.
//
// Every body has the form
//   Reponse commande_<nom>(Application&, [const Appelant&,] [MoteurWa&,] page arguments…)
// and returns the JSON result, or the JSON error the page's promise is
// rejected with (`Reponse`, `Appelant`: coquille/commande.h, which shows how
// a body returns a record in its declared key order). The bodies live with
// the area that owns them and are declared in its header.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coquille/commande.h"
#include "coquille/coquille.h"
#include "plateforme/resultat.h"
#include "whatsapp/commandes_wa.h"

namespace kaldo {

class MoteurWa;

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
Reponse commande_wa_evenement(Application& app, const Appelant& appelant, MoteurWa& moteur, const Json& payload);
// wa_envoyer_test, wa_etat, wa_journal, wa_reprendre: whatsapp/commandes_wa.h.

// The caller and host checks of `wa_evenement`: the webview "whatsapp", and
// the calling document's host exactly the WhatsApp Web host.
Resultat<void> wa_evenement_verifier(const Appelant& appelant);

}  // namespace kaldo
