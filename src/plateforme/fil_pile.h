#pragma once
// Runs work on a thread with a stack of a chosen size and waits for it.
#include <cstddef>
#include <functional>

#include "plateforme/resultat.h"

namespace kaldo {

// Creates one thread whose stack is `taille_pile` bytes, runs `travail` on it
// and returns once it has ended. Error: the thread could not be created; the
// text is the system's reason.
Resultat<void> fil_executer_et_attendre(std::size_t taille_pile, std::function<void()> travail);

}  // namespace kaldo
