#pragma once
// The engine's command bodies and its part of setup, called by the program's
// command dispatch and by setup (src/lib). Main thread.
#include <string>

#include "coquille/commande.h"
#include "coquille/coquille.h"
#include "plateforme/resultat.h"
#include "whatsapp/resume.h"

namespace kaldo {

class MoteurWa;

// --- command bodies (see coquille/commande.h) ------------------------------
Reponse commande_wa_envoyer_test(MoteurWa& moteur, const std::string& to, const std::string& texte);
Reponse commande_wa_etat(MoteurWa& moteur);
Reponse commande_wa_journal(MoteurWa& moteur);
Reponse commande_wa_reprendre(MoteurWa& moteur);

// What `wa_evenement` does once its caller and the page's host are checked:
// read the event, apply it to the engine, and when the session has just
// become ready, the catch-up and the synchronisation. Error: the rejection
// text ("événement invalide").
Resultat<void> wa_evenement_traiter(Application& app, MoteurWa& moteur, const Json& payload);

// --- setup -----------------------------------------------------------------
// WhatsApp settings, send history, then `MoteurWa` registered.
void whatsapp_preparer(Application& app);
// The engine's atomic flag `actif` (false without an engine).
bool wa_actif(Application& app);
// The WhatsApp summary.
ResumeWa wa_resume_app(Application& app);

}  // namespace kaldo
