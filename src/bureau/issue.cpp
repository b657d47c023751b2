// LienBureau::issue_entendue: whether the gateway has heard what became of a
// send, for an ending that waits for it a few seconds.
#include "bureau/lien.h"

namespace kaldo {

namespace {

bool refus_de(const Emission& e, const std::string& id) {
  const auto* s = std::get_if<Sortie>(&e.contenu);
  const auto* r = s ? std::get_if<sortie::Refus>(s) : nullptr;
  return r && r->payload.is_object() && r->payload.value("attemptId", std::string()) == id;
}

}  // namespace

bool LienBureau::issue_entendue(const std::string& id) {
  // Without a connection the registry and the outbox tell it at the next
  // one: nothing is worth waiting for.
  if (!connectee.load() || arret.load()) return true;
  {
    std::lock_guard r(registre_verrou);
    if (auto i = registre.find(id); i != registre.end()) {
      switch (i->second.etat) {
        case EtatOrdre::en_cours:
          return false;  // the answer is on its way to the registry
        case EtatOrdre::envoye:
        case EtatOrdre::echoue:
        case EtatOrdre::sans_whatsapp:
          return i->second.ack_serveur;
        case EtatOrdre::en_file:
          return true;
      }
    }
  }
  // Not in the registry: refused (never sent), or none of this link's. A
  // refusal is heard once emitted; none is acknowledged.
  std::lock_guard a(a_emettre_verrou);
  for (const auto& e : a_emettre.elements())
    if (refus_de(e, id)) return false;
  return true;
}

}  // namespace kaldo
