#pragma once
// Sleep prevention while WhatsApp is enabled: the thread "anti-veille" takes
// a sleep inhibitor of the system and holds it while it runs. Any thread;
// no caller waits for the system's answer (logind may take seconds, or never
// answer): the line that says whether sleep is prevented comes with it. At
// most one take is under way at a time.
#include <functional>
#include <memory>

#include "plateforme/inhibiteur_veille.h"

namespace kaldo {
class Application;
// On or off; asking for the state already in force does nothing. The last
// request wins: an "off" while the take is under way lets the inhibitor go
// as soon as it comes, an "on" right after keeps it.
void veille_empecher(Application& app, bool actif);

// How the inhibitor is taken. Tests install their own; none: logind.
using PriseVeille = std::function<Resultat<std::unique_ptr<VerrouVeille>>()>;
void veille_prise_installer(PriseVeille prise);
}  // namespace kaldo
