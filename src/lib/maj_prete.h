#pragma once
// The update waiting for a restart (`MajPrete`, `MajEnAttente`) and the
// self-update operations live in the self-update area.
#include "maj/maj.h"

namespace kaldo {

// The service's restart hooks: before the new program starts, the WhatsApp
// engine hands no more sends to the page (a hand-over under way ends first,
// and the send at the page gets its answer, heard by the gateway), the desk
// link stops, its thread ended, and then the webviews close and the web
// engine's processes end (lib/vues_relance.h); a restart given up brings the
// webviews back (the send their page left unanswered decided at once),
// starts a fresh link again when one was stopped, and the hand-overs go on;
// once an exit has begun none of that comes back (only the send is
// decided). Each wait is bounded; one that runs out gives the restart up.
void relance_crochets_poser(ServiceMaj& service);

}  // namespace kaldo
