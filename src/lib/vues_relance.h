#pragma once
// The web engine across a restart for an update: the old program's webviews
// close and its engine's processes end before the new program starts, so
// that no profile (the WhatsApp session's above all) is ever open in two
// programs at once; a restart given up brings the webviews back.
//
// Threads: the restart's install thread (never the main thread).
#include <chrono>

#include "coquille/coquille.h"
#include "plateforme/resultat.h"

namespace kaldo {

// How long the old program's engine is given to end: its pages close, each
// profile's network process writes its cookies and storage.
inline constexpr std::chrono::milliseconds DELAI_FIN_MOTEUR_WEB{5000};
// How long a restart given up waits for what was left of that engine before
// the webviews come back.
inline constexpr std::chrono::milliseconds DELAI_RETOUR_VUES{10000};

// Every webview closed and the engine's processes ended. Error: what still
// runs (the restart is given up).
Resultat<void> vues_fermer_pour_relance(Application& app);

// The webviews back, as they were; the WhatsApp page starts again as at an
// engine start (`wa_vue_revenue`), and the send the closed page had left
// unanswered is decided first (`moteur_envoi_page_perdue`). A webview that
// cannot come back is told in one line. Nothing closed: nothing done.
void vues_rouvrir_apres_relance(Application& app);

}  // namespace kaldo
