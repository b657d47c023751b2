#pragma once
// Reports to the gateway: queueing, the persistent outbox and its cap, the
// emission with an acknowledgement, what the gateway's acknowledgement
// changes, the final report of an order and what is sent again after every
// connection.
//
// `sorties_ajouter` runs on any thread (socket, main, "wa-moteur",
// "wa-deconnexion") with neither the registry nor the index held; the
// emission runs on "wa-vartelo" (emissions.h: the queue, what each report
// waits for); the acknowledgement callbacks on the socket client's receiving
// thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bureau/emissions.h"
#include "bureau/ordres.h"
#include "bureau/sauvegardes.h"
#include "bureau/sorties.h"
#include "plateforme/socketio/client_socketio.h"

namespace kaldo {

class LienBureau;

inline constexpr size_t SORTIES_MAX = 500;
inline constexpr uint32_t DELAI_ACCUSE_MS = 15'000;
inline constexpr size_t ERREUR_RAPPORT_MAX = 300;

// "message.ack", "message.refused", "device.state", "device.alert", "message.received".
std::string_view sortie_evenement(const Sortie& sortie);
// "alerte:" + cle, "recu:" + id; none for the other variants.
std::optional<std::string> sortie_cle(const Sortie& sortie);

// The "message.ack" payload.
nlohmann::json statut_passerelle(const std::string& message_id, const std::string& attempt_id,
                                 std::string_view state, const std::optional<std::string>& erreur,
                                 const std::optional<std::string>& code);
// The final report of an order; none while it is queued or in flight.
std::optional<Sortie> ordre_rapporter(const std::string& attempt_id, const Ordre& ordre);
// The order has a final report that the gateway has not acknowledged.
bool ordre_en_suspens(const Ordre& ordre);
// Copies of the final orders whose report the gateway has not acknowledged,
// oldest first by `t`.
std::vector<std::pair<std::string, Ordre>> ordres_en_suspens(const Registre& registre);
// A "message.refused" report.
Sortie refus_construire(const std::string& attempt_id, const std::string& message_id,
                        const std::string& code, const std::string& detail);

// Queues reports for emission; keyed ones also enter the outbox (deduplicated,
// capped at 500, saved) and wait for that save. An order's report or a
// refusal waits for `revele`, the content that holds what it tells (the
// registry, or the index for a receipt found in the shared inbox); none: the
// newest registry content handed over so far. A device state waits for
// nothing. A stopped link queues nothing.
void sorties_ajouter(LienBureau& lien, std::vector<Sortie> rapports,
                     std::optional<JetonEcriture> revele = std::nullopt);

// What the acknowledgement of an emitted report reads of it, kept until the
// answer comes: the report without what it does not need (no payload, but
// the timestamp of a received message), and for an order's final report the
// fingerprint of what it told.
struct AccuseAttendu {
  Sortie sortie;
  uint64_t empreinte = 0;
};
AccuseAttendu accuse_attendu(const Sortie& emise);
// The fingerprint of an order's final report as told.
uint64_t rapport_empreinte(const Sortie& rapport);

// Emits one report asking for an acknowledgement within 15 s, once its
// content is on disk (the caller saw to it). An order's final report
// unanswered by then counts as unanswered for now: its answer still counts
// when it comes later on the same connection. A refusal whose order the
// registry holds again is dropped instead. False when the client refused it
// (logged).
bool sortie_emettre(const std::shared_ptr<LienBureau>& lien, ClientSocketIo& client,
                    const Sortie& sortie);

// The acknowledgement of one emitted report. An order's final report
// acknowledged is the order acknowledged only while the registry still holds
// the outcome it told: a newer outcome is still owed.
void sortie_accuse_traiter(LienBureau& lien, const AccuseAttendu& attendu, const Charge& reponse);

// What is sent again right after a connection, in order: the device state
// (when the engine exists), the unacknowledged final reports oldest first,
// then the outbox, each with the content it waits for. The reports it holds
// leave the emission queue meanwhile (keyed ones, and the final reports of
// the same orders), so that each goes out once; a final report queued from a
// newer registry content than the one read here (an outcome that changed in
// between) stays queued instead, and is told in place of the one read.
std::vector<Emission> sorties_connexion(LienBureau& lien);

// The first JSON value of an acknowledgement, and the first element of that
// value when it is a non-empty array.
nlohmann::json accuse_valeur(const Charge& reponse);

}  // namespace kaldo
