#pragma once
// Sleep prevention while WhatsApp is enabled.
namespace kaldo {
class Application;
// On or off; asking for the state already in force does nothing.
void veille_empecher(Application& app, bool actif);
}  // namespace kaldo
