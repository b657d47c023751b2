#pragma once
// The media-transfer state of a desk link and the seams that the media
// transfer fills: failure reports, the upkeep and start run by the link loop,
// and the page's media events.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "whatsapp/evenements.h"

namespace kaldo {

class Application;
class LienBureau;

inline constexpr size_t DEMANDES_MEDIA_MAX = 20;

// One accepted "wa.media.request".
struct DemandeMedia {
  std::string request_id;
  std::string id;
  uint64_t recue = 0;  // monotonic ms of arrival
};

struct EtatMedias {
  // Waiting requests, oldest first, at most DEMANDES_MEDIA_MAX.
  std::deque<DemandeMedia> attente;
  // The transfer in progress.
  std::optional<DemandeMedia> en_cours;
  // Monotonic ms before which no transfer starts; none: no pause.
  std::optional<uint64_t> pause_jusqua;
};

// The link's `medias`, shared with the media tasks.
struct MediasPartages {
  std::mutex verrou;
  EtatMedias etat;
};

// Why a "wa.media.request" is refused.
enum class RefusDemandeMedia { RequeteInvalide, Doublon, IdInvalide, FilePleine };
std::string_view refus_demande_media_nom(RefusDemandeMedia refus);

// 7 to 100 bytes, ending with "@c.us" or "@lid".
bool id_discussion_valide(std::string_view id);

// Reports the failure `code` of the media request `request_id` to the gateway.
void echec_media_signaler(LienBureau& lien, const std::string& request_id, std::string_view code);

// Link loop, connected turn: expiry of waiting requests and of the transfer in
// progress; then, WhatsApp ready, the start of the next transfer.
void medias_entretenir(Application& app, LienBureau& lien);
void media_lancer(Application& app, LienBureau& lien);

// LienBureau::media_recevoir.
void media_evenement_recevoir(LienBureau& lien, EvenementMedia evenement);

}  // namespace kaldo
