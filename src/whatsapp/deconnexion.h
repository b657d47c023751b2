#pragma once
// The WhatsApp logout: the page is asked to close the session, then the
// thread "wa-deconnexion" waits for its answer, blanks the view, wipes its
// profile, resets the engine and switches WhatsApp off.
#include <memory>
#include <string>

namespace kaldo {

class Application;
class MoteurWa;

// The script evaluated in the view: the page script's own logout, else an
// answer "not bootstrapped" through the shell's bridge.
std::string script_deconnexion();

// No result: a second request while one runs is ignored.
void wa_deconnecter(Application& app);

// Body of the thread "wa-deconnexion". `script_envoye`: the page was asked.
void wa_deconnexion_finir(Application& app, std::shared_ptr<MoteurWa> moteur, bool script_envoye);

}  // namespace kaldo
