#pragma once
// Sleep prevention while WhatsApp is enabled: the thread "anti-veille" holds
// a sleep inhibitor of the system while it runs. Any thread; calls are
// serialised, and at most one such thread exists.
#include <functional>
#include <future>
#include <memory>

#include "plateforme/inhibiteur_veille.h"

namespace kaldo {
class Application;
// On or off; asking for the state already in force does nothing.
void veille_empecher(Application& app, bool actif);

// The stop channel: the thread waits until its sender sends or goes away.
struct CanalArret;
class EmetteurArret {
 public:
  explicit EmetteurArret(std::shared_ptr<CanalArret> canal) : canal_(std::move(canal)) {}
  ~EmetteurArret();
  EmetteurArret(const EmetteurArret&) = delete;
  EmetteurArret& operator=(const EmetteurArret&) = delete;

 private:
  std::shared_ptr<CanalArret> canal_;
};
class RecepteurArret {
 public:
  explicit RecepteurArret(std::shared_ptr<CanalArret> canal) : canal_(std::move(canal)) {}
  void attendre();  // until the sender sends or is dropped

 private:
  std::shared_ptr<CanalArret> canal_;
};

// Body of the thread "anti-veille": takes the inhibitor, answers whether it
// holds one, waits for the stop, then lets it go.
void veille_tenir(RecepteurArret arret, std::promise<bool> reponse);

// How the inhibitor is taken. Tests install their own; none: logind.
using PriseVeille = std::function<Resultat<std::unique_ptr<VerrouVeille>>()>;
void veille_prise_installer(PriseVeille prise);
}  // namespace kaldo
