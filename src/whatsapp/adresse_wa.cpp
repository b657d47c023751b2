/*
 * Builds the HTTPS root address on hote_whatsapp, which moteur_pas loads again when the page stays
 * silent.
 */
#include "contexte/constantes.h"
#include "whatsapp/moteur.h"

namespace kaldo {

std::string adresse_whatsapp_web() {
  std::string a = "https://";
  a += hote_whatsapp;
  a += '/';
  return a;
}

}  // namespace kaldo
