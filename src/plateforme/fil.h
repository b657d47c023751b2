#pragma once
// Named threads. Nothing is joined: the process ends with the event loop.
#include <functional>
#include <string>
#include <thread>

#include "plateforme/resultat.h"

namespace kaldo {

// Starts `travail` on a new detached thread named `nom` (at most 15 bytes are
// kept by the system). Error: the system's reason.
Resultat<void> fil_lancer(const std::string& nom, std::function<void()> travail);

// Names the calling thread.
void fil_nommer(const std::string& nom);

}  // namespace kaldo
