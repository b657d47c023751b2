#pragma once
// The main window and the WhatsApp view "whatsapp" in a simulated shell, so
// that the scripts the program hands to the page are recorded.
#include "coquille/simulee/simulee.h"

namespace kaldo::essai {

inline void vue_whatsapp_creer(CoquilleSimulee& coquille) {
  auto app = coquille.application();
  coquille.executer(app, nullptr);
  auto fenetre = app->fenetre_creer({"principale", "KALDO", {1280, 800}, std::nullopt, true});
  if (!fenetre.ok()) return;
  OptionsVue o;
  o.label = "whatsapp";
  o.adresse = AdresseVue::distante("https://web.whatsapp.com/");
  (void)(*fenetre)->vue_ajouter(o);
}

}  // namespace kaldo::essai
