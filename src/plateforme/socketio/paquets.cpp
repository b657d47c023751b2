/*
 * Turns received text into checked values, and values back into packet text, keeping no state
 * between calls. A long-polling body is first cut into engine.io packets; paquet_lire takes what
 * follows a message's leading '4', and ouverture_lire what follows the open packet's '0'. Both
 * pass their JSON through json_lire, so one strictness holds for each, and both report bad input
 * as an error result. paquet_ecrire goes the other way, through json_ecrire.
 */
#include "plateforme/socketio/paquets.h"

#include "plateforme/base64.h"
#include "plateforme/enregistrement.h"

namespace kaldo::sio {
namespace {

// Zero passes, so callers that need more than zero test for it themselves. A fraction is
// truncated: 25000.7 gives 25000, and 0.5 gives 0.
std::optional<uint64_t> entier_positif(const nlohmann::json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds are tested before the cast because converting an out-of-range double to an
    // integer is undefined; NaN fails both comparisons.
    if (d >= 0 && d <= static_cast<double>(max)) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}


}  // namespace

std::optional<nlohmann::json> json_lire(std::string_view texte) {
  // The strict reader: a key given twice, a NUL byte or anything but white
  // space after the value makes the packet unreadable.
  auto v = json_analyser(texte, kProfondeurMax);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string json_ecrire(const nlohmann::json& valeur) {
  return valeur.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Resultat<Ouverture> ouverture_lire(std::string_view json) {
  auto v = json_lire(json);
  if (!v || !v->is_object()) return erreur("paquet d'ouverture illisible");
  Ouverture o;
  auto sid = v->find("sid");
  if (sid == v->end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return erreur("paquet d'ouverture sans identifiant de session");
  o.sid = sid->get<std::string>();
  auto ping = v->find("pingInterval");
  auto delai = v->find("pingTimeout");
  if (ping == v->end() || delai == v->end()) return erreur("paquet d'ouverture sans délais de ping");
  // The bound, one hour in milliseconds, also guarantees that the uint32_t casts below lose
  // nothing. A zero pingTimeout is accepted, a zero pingInterval is not.
  auto pi = entier_positif(*ping, 3'600'000);
  auto pt = entier_positif(*delai, 3'600'000);
  if (!pi || !pt || *pi == 0) return erreur("délais de ping invalides");
  o.intervalle_ping_ms = static_cast<uint32_t>(*pi);
  o.delai_ping_ms = static_cast<uint32_t>(*pt);
  // Optional: when absent, the default set in Ouverture stays; when present but unusable, the
  // whole packet is refused.
  auto max = v->find("maxPayload");
  if (max != v->end()) {
    auto m = entier_positif(*max, uint64_t{1} << 40);
    if (!m || *m == 0) return erreur("maxPayload invalide");
    o.charge_max = *m;
  }
  return o;
}

Resultat<Paquet> paquet_lire(std::string_view t) {
  if (t.empty() || t[0] < '0' || t[0] > '6') return erreur("type de paquet inconnu");
  Paquet p;
  p.type = static_cast<TypePaquet>(t[0] - '0');
  size_t i = 1;
  // In "51-[...]" the count is 1. At most six digits are consumed, so a seventh stands where '-'
  // is required and the packet is refused; the count thus fits uint32_t.
  if (p.type == TypePaquet::EvenementBinaire || p.type == TypePaquet::AccuseBinaire) {
    uint64_t n = 0;
    size_t debut = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - debut < 6) n = n * 10 + static_cast<uint64_t>(t[i++] - '0');
    if (i == debut || i >= t.size() || t[i] != '-') return erreur("nombre de pièces jointes invalide");
    ++i;
    p.pieces = static_cast<uint32_t>(n);
  }
  // The namespace runs to the first comma: "2/admin,7[...]" gives "/admin", then id 7. Without a
  // comma it takes all the rest, leaving neither id nor data.
  if (i < t.size() && t[i] == '/') {
    auto virgule = t.find(',', i);
    if (virgule == std::string_view::npos) {
      p.espace = std::string(t.substr(i));
      i = t.size();
    } else {
      p.espace = std::string(t.substr(i, virgule - i));
      i = virgule + 1;
    }
  }
  if (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    uint64_t id = 0;
    size_t debut = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Eighteen digits stay below 10^18, so the accumulation cannot overflow uint64_t.
      if (i - debut >= 18) return erreur("identifiant d'accusé trop long");
      id = id * 10 + static_cast<uint64_t>(t[i++] - '0');
    }
    p.id = id;
  }
  // Kept apart from the value, since a literal "null" parses to the same null as no data: "1null"
  // is refused, "1" accepted.
  const bool avec_donnees = i < t.size();
  if (avec_donnees) {
    auto v = json_lire(t.substr(i));
    if (!v) return erreur("JSON du paquet illisible");
    p.donnees = std::move(*v);
  }
  // Each type takes only the data its peers send. Besides, data that is a
  // bare number would, once written back, be read as the id ("41\n2").
  switch (p.type) {
    case TypePaquet::Connexion:
      if (!p.donnees.is_null() && !p.donnees.is_object()) return erreur("paquet CONNECT invalide");
      break;
    case TypePaquet::Deconnexion:
      if (avec_donnees) return erreur("paquet DISCONNECT invalide");
      break;
    case TypePaquet::Evenement:
    case TypePaquet::EvenementBinaire:
      if (!p.donnees.is_array() || p.donnees.empty() || !p.donnees[0].is_string())
        return erreur("paquet EVENT invalide");
      break;
    case TypePaquet::Accuse:
    case TypePaquet::AccuseBinaire:
      // This tests that an id is present, so id 0 is valid.
      if (!p.id || !p.donnees.is_array()) return erreur("paquet ACK invalide");
      break;
    case TypePaquet::ErreurConnexion:
      if (!p.donnees.is_null() && !p.donnees.is_string() && !p.donnees.is_object())
        return erreur("paquet CONNECT_ERROR invalide");
      break;
  }
  return p;
}

std::string paquet_ecrire(TypePaquet type, std::optional<uint64_t> id, const nlohmann::json* donnees,
                          std::string_view espace) {
  std::string r(1, static_cast<char>('0' + static_cast<int>(type)));
  // The default namespace is left implicit, as paquet_lire assumes it; any other needs its comma
  // even when nothing follows the name.
  if (espace != "/" && !espace.empty()) {
    r.append(espace);
    r.push_back(',');
  }
  if (id) r += std::to_string(*id);
  if (donnees && !donnees->is_null()) r += json_ecrire(*donnees);
  return r;
}

std::vector<PaquetMoteur> charge_polling_lire(std::string_view corps) {
  std::vector<PaquetMoteur> r;
  size_t debut = 0;
  // Equality is allowed: after a trailing separator the last piece is empty and skipped.
  while (debut <= corps.size()) {
    auto fin = corps.find('\x1e', debut);
    auto morceau = corps.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
    if (!morceau.empty()) {
      if (morceau[0] == 'b') {
        if (auto octets = base64_decoder(morceau.substr(1)))
          r.push_back({std::string(octets->begin(), octets->end()), true});
      } else {
        r.push_back({std::string(morceau), false});
      }
    }
    if (fin == std::string_view::npos) break;
    debut = fin + 1;
  }
  return r;
}

}  // namespace kaldo::sio
