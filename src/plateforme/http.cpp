#include "plateforme/http.h"

#include "plateforme/pool.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "plateforme/diagnostic.h"
#include "plateforme/fil.h"

namespace kaldo {
namespace {

void curl_preparer() {
  static std::once_flag une_fois;
  std::call_once(une_fois, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string minuscules(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string_view rogner(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string secondes_texte(uint32_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

struct Collecte {
  ReponseHttp reponse;
  size_t taille_max = 0;
  bool trop_grand = false;
  const std::atomic<bool>* annulation = nullptr;
  // Headers-only requests: the handle (for the status), whether redirects
  // are followed, and whether the transfer was stopped on purpose.
  CURL* easy = nullptr;
  bool entetes_seulement = false;
  bool suivre_redirections = false;
  bool arret_apres_entetes = false;
  // The final response's headers are all in, with this status.
  bool entetes_finals = false;
  long statut_final = 0;
  // Progress bound (`inactivite_max_ms`): what was last seen moving, and
  // when; `inactif` once the bound was reached.
  uint32_t inactivite_max_ms = 0;
  curl_off_t envoyes = -1, recus = -1;
  int64_t non_partis = -1;  // bytes the kernel still holds unsent
  std::chrono::steady_clock::time_point progres;
  bool inactif = false;
  curl_socket_t prise = CURL_SOCKET_BAD;  // the connection's socket, once made
  // In-flight bound (`en_vol_max_ms`): the body, handed to curl as it may
  // go; the bytes the peer had acknowledged at the last measures, a second
  // or more apart, oldest first; the bytes in flight allowed (0: not
  // measured yet); whether the body waits for fewer.
  uint32_t en_vol_max_ms = 0;
  const std::string* corps = nullptr;
  size_t corps_lu = 0;
  std::array<std::pair<std::chrono::steady_clock::time_point, int64_t>, 5> mesures{};
  size_t nb_mesures = 0;
  int64_t fenetre = 0;
  bool en_pause = false;
  // The line's pace lately, in bytes a second (0: not measured yet); when
  // the body was first seen leaving, and what the peer had acknowledged of
  // it at the first measure a second or more later (-1: not yet).
  double debit = 0;
  std::chrono::steady_clock::time_point t_debut{}, t_precoce;
  int64_t acquittes_precoces = -1;
  // A hop that ends TCP (`debit_plancher_octets_s`): once the whole body is
  // acknowledged, how much longer the answer is awaited.
  uint32_t debit_plancher = 0;
  bool corps_acquitte = false;
  std::chrono::milliseconds attente_relais{0};
};

// The in-flight bound's least and greatest (beyond it the kernel's own
// buffer, some 4 MiB, holds less: a fast line is never held back).
constexpr int64_t EN_VOL_MIN = 16 * 1024;
constexpr int64_t EN_VOL_MAX = 4 * 1024 * 1024;

// How long nothing may move: the progress bound, and once the whole body is
// acknowledged, what a hop on the way seems to hold of it still.
std::chrono::milliseconds inactivite_borne(const Collecte& c) {
  return std::chrono::milliseconds(c.inactivite_max_ms) + (c.corps_acquitte ? c.attente_relais : std::chrono::milliseconds(0));
}

int64_t non_partis_lire(const Collecte& c) {
  int n = 0;
  if (c.prise == CURL_SOCKET_BAD || ioctl(c.prise, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// The body of a request with an in-flight bound, as much as the bound lets
// go: what the kernel holds and what curl took and has not sent yet stay
// within it; none, and the transfer paused, while they fill it.
size_t lire_corps(char* tampon, size_t taille, size_t n, void* ctx) {
  auto* c = static_cast<Collecte*>(ctx);
  size_t reste = c->corps->size() - c->corps_lu;
  if (reste == 0) return 0;
  size_t k = std::min(reste, taille * n);
  int64_t en_vol = c->fenetre > 0 ? non_partis_lire(*c) : -1;
  if (curl_off_t envoye = 0; en_vol >= 0 && curl_easy_getinfo(c->easy, CURLINFO_SIZE_UPLOAD_T, &envoye) == CURLE_OK)
    en_vol += std::max<int64_t>(0, static_cast<int64_t>(c->corps_lu) - envoye);
  else
    en_vol = -1;
  if (en_vol >= 0) {
    if (en_vol >= c->fenetre) {
      c->en_pause = true;
      return CURL_READFUNC_PAUSE;
    }
    k = std::min<size_t>(k, static_cast<size_t>(c->fenetre - en_vol));
  }
  std::memcpy(tampon, c->corps->data() + c->corps_lu, k);
  c->corps_lu += k;
  return k;
}

// The body read again from `decalage` (a request sent again).
int rembobiner_corps(void* ctx, curl_off_t decalage, int origine) {
  auto* c = static_cast<Collecte*>(ctx);
  if (origine != SEEK_SET || decalage < 0 || static_cast<size_t>(decalage) > c->corps->size())
    return CURL_SEEKFUNC_FAIL;
  c->corps_lu = static_cast<size_t>(decalage);
  c->corps_acquitte = false;
  return CURL_SEEKFUNC_OK;
}

// Notes the connection's socket, whose unsent bytes tell the progress.
int prise_noter(void* ctx, curl_socket_t fd, curlsocktype) {
  static_cast<Collecte*>(ctx)->prise = fd;
  return CURL_SOCKOPT_OK;
}

size_t recevoir_corps(char* donnees, size_t taille, size_t n, void* ctx) {
  auto* c = static_cast<Collecte*>(ctx);
  size_t total = taille * n;
  if (c->reponse.corps.size() + total > c->taille_max) {
    c->trop_grand = true;
    return 0;  // curl stops with a write error
  }
  c->reponse.corps.append(donnees, total);
  return total;
}

size_t recevoir_entete(char* donnees, size_t taille, size_t n, void* ctx) {
  auto* c = static_cast<Collecte*>(ctx);
  size_t total = taille * n;
  std::string_view ligne(donnees, total);
  if (ligne.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or a 100 Continue): keep only the last.
    c->reponse.entetes.clear();
    return total;
  }
  if (rogner(ligne).empty()) {
    // The blank line that ends one response's headers. The final response's
    // unless the transfer goes on to another one (1xx, a redirect curl
    // follows); a headers-only request stops there.
    long statut = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &statut);
    bool suivie = c->suivre_redirections && statut >= 300 && statut < 400 && c->reponse.entete("location");
    if (statut >= 200 && !suivie) {
      c->entetes_finals = true;
      c->statut_final = statut;
      if (c->entetes_seulement) {
        c->arret_apres_entetes = true;
        return 0;  // curl stops with a write error
      }
    }
    return total;
  }
  auto deux_points = ligne.find(':');
  if (deux_points == std::string_view::npos) return total;
  c->reponse.entetes.emplace_back(minuscules(rogner(ligne.substr(0, deux_points))),
                                  std::string(rogner(ligne.substr(deux_points + 1))));
  return total;
}

// Once a second, what the peer acknowledged in the last four seconds (a
// line's acknowledgements come in bursts): the line's pace.
void mesurer(Collecte& c, curl_off_t envoyes, int64_t acquittes, std::chrono::steady_clock::time_point maintenant) {
  if (envoyes > 0 && c.t_debut == std::chrono::steady_clock::time_point{}) c.t_debut = maintenant;
  auto& m = c.mesures;
  if (c.nb_mesures > 0 && maintenant - m[c.nb_mesures - 1].first < std::chrono::seconds(1)) return;
  if (c.t_debut != std::chrono::steady_clock::time_point{} && c.acquittes_precoces < 0 &&
      maintenant - c.t_debut >= std::chrono::seconds(1)) {
    c.t_precoce = maintenant;
    c.acquittes_precoces = acquittes;
  }
  if (c.nb_mesures == m.size()) {
    std::rotate(m.begin(), m.begin() + 1, m.end());
    --c.nb_mesures;
  }
  m[c.nb_mesures++] = {maintenant, acquittes};
  if (c.nb_mesures < 2) return;
  const double ecoule = std::chrono::duration<double>(maintenant - m[0].first).count();
  c.debit = static_cast<double>(std::max<int64_t>(0, acquittes - m[0].second)) / ecoule;
}

// The pace sizes what the body may have in flight, in the kernel or taken
// by curl and not sent: what the line carried in `en_vol_max_ms`, so that
// the request never has more than that much of the line's time queued on
// the way (a modem's buffer can hold many seconds of a slow line), and the
// line's other connections wait behind at most that long. A paused body
// goes on once the kernel holds half of it.
void en_vol_borner(Collecte& c, int64_t non_partis) {
  if (c.en_pause && c.fenetre > 0 && non_partis < c.fenetre / 2) {
    c.en_pause = false;
    curl_easy_pause(c.easy, CURLPAUSE_CONT);
  }
  if (c.nb_mesures < 2) return;
  c.fenetre = std::clamp(static_cast<int64_t>(c.debit * c.en_vol_max_ms / 1000.0), EN_VOL_MIN, EN_VOL_MAX);
}

// The whole body acknowledged: what a hop that ends TCP seems to hold of it
// still, in the time the line takes to carry it. Such a hop takes at once
// what its buffer holds, then at the line's pace: what the peer had
// acknowledged in the body's first second beyond what the pace seen since
// would have carried is what the hop holds. A line without such a hop
// shows none (its acknowledgements come at its pace from the start). A body
// all acknowledged in about a second shows no pace: it may all be there,
// at the slowest pace the request must carry.
std::chrono::milliseconds attente_relais(const Collecte& c, int64_t total,
                                         std::chrono::steady_clock::time_point maintenant) {
  auto secondes = [](auto d) { return std::chrono::duration<double>(d).count(); };
  double tenu = static_cast<double>(total), debit = c.debit_plancher;
  if (c.acquittes_precoces >= 0 && maintenant - c.t_precoce >= std::chrono::seconds(1)) {
    const double depuis = static_cast<double>(total - c.acquittes_precoces) / secondes(maintenant - c.t_precoce);
    if (depuis > 0) {
      debit = depuis;
      tenu = std::max(0.0, static_cast<double>(c.acquittes_precoces) - debit * secondes(c.t_precoce - c.t_debut));
    }
  }
  const double ms = std::min<double>(tenu / debit * 1000.0, ATTENTE_RELAIS_MAX_MS);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Progress is a byte received, a byte handed to the kernel, or a byte the
// kernel had not yet sent and now has (its unsent count going down): a body
// the kernel took at once but that the peer reads slowly still moves.
int suivre_progression(void* ctx, curl_off_t, curl_off_t recus, curl_off_t a_envoyer, curl_off_t envoyes) {
  auto* c = static_cast<Collecte*>(ctx);
  if (c->annulation && c->annulation->load()) return 1;
  if (c->inactivite_max_ms == 0 && c->en_vol_max_ms == 0) return 0;
  int64_t non_partis = non_partis_lire(*c);
  auto maintenant = std::chrono::steady_clock::now();
  if ((c->en_vol_max_ms || c->debit_plancher) && non_partis >= 0)
    mesurer(*c, envoyes, std::max<int64_t>(0, envoyes - non_partis), maintenant);
  if (c->en_vol_max_ms && non_partis >= 0) en_vol_borner(*c, non_partis);
  if (c->inactivite_max_ms == 0) return 0;
  if (c->debit_plancher && !c->corps_acquitte && a_envoyer > 0 && envoyes >= a_envoyer && non_partis == 0) {
    c->corps_acquitte = true;
    c->attente_relais = attente_relais(*c, a_envoyer, maintenant);
  }
  bool bouge = recus > c->recus || envoyes > c->envoyes || (non_partis >= 0 && non_partis < c->non_partis);
  c->recus = recus;
  c->envoyes = envoyes;
  c->non_partis = non_partis;
  if (bouge || c->progres == std::chrono::steady_clock::time_point{}) {
    c->progres = maintenant;
    return 0;
  }
  if (maintenant - c->progres < inactivite_borne(*c)) return 0;
  c->inactif = true;
  return 1;
}

bool est_erreur_tls(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

std::string texte_erreur(CURLcode code, const char* tampon, long os_errno, const Collecte& c,
                         const OptionsHttp& o, const std::string& url) {
  std::string detail = tampon[0] ? std::string(rogner(tampon)) : curl_easy_strerror(code);
  if (c.trop_grand) return "réponse trop grande (plus de " + std::to_string(c.taille_max) + " octets)";
  if (c.inactif)
    return "aucun progrès depuis " + secondes_texte(static_cast<uint32_t>(inactivite_borne(c).count()));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "délai dépassé (" + secondes_texte(o.delai_total_ms) + ")";
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return "connexion refusée (" + detail + ")";
      return "connexion impossible (" + detail + ")";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "hôte introuvable (" + detail + ")";
    case CURLE_TOO_MANY_REDIRECTS:
      return "trop de redirections (" + detail + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "adresse refusée : " + url;
    case CURLE_ABORTED_BY_CALLBACK:
      return "requête annulée";
    default:
      break;
  }
  // A reset is one wherever it came: curl reports one met in the TLS
  // handshake as a TLS failure, and its error number may have been replaced
  // since by a later call's (the failed close that follows), not its text.
  char tampon_reset[128];
  const char* reset = strerror_r(ECONNRESET, tampon_reset, sizeof tampon_reset);
  if (os_errno == ECONNRESET || detail.find(reset) != std::string::npos)
    return "connexion réinitialisée (" + detail + ")";
  if (est_erreur_tls(code)) return "échec TLS : " + detail;
  return "réseau : " + detail;
}

struct LibererEasy {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct LibererListe {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// windows-1252 bytes 0x80..0x9F; the holes keep their C1 code point.
constexpr char32_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void ajouter_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Valid UTF-8 is copied; every byte of an invalid sequence becomes U+FFFD.
std::string utf8_nettoyer(std::string_view o) {
  if (o.substr(0, 3) == "\xEF\xBB\xBF") o.remove_prefix(3);
  std::string r;
  r.reserve(o.size());
  size_t i = 0;
  while (i < o.size()) {
    auto b = static_cast<unsigned char>(o[i]);
    size_t n = 0;
    char32_t min = 0;
    char32_t c = 0;
    if (b < 0x80) {
      r.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, min = 0x10000, c = b & 0x07;
    } else {
      ajouter_utf8(r, 0xFFFD);
      ++i;
      continue;
    }
    bool bon = i + n < o.size();
    for (size_t k = 1; bon && k <= n; ++k) {
      auto s = static_cast<unsigned char>(o[i + k]);
      if ((s & 0xC0) != 0x80) bon = false;
      else c = (c << 6) | (s & 0x3F);
    }
    if (bon && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) bon = false;
    if (!bon) {
      ajouter_utf8(r, 0xFFFD);
      ++i;
      continue;
    }
    r.append(o.substr(i, n + 1));
    i += n + 1;
  }
  return r;
}

}  // namespace

RequeteHttp RequeteHttp::get(std::string url) {
  RequeteHttp r;
  r.url = std::move(url);
  return r;
}

RequeteHttp RequeteHttp::envoi(std::string methode, std::string url, std::string corps,
                               std::string type_contenu) {
  RequeteHttp r;
  r.methode = std::move(methode);
  r.url = std::move(url);
  r.corps = std::move(corps);
  r.entetes.emplace_back("Content-Type", std::move(type_contenu));
  return r;
}

RequeteHttp RequeteHttp::json(std::string methode, std::string url, std::string texte_json) {
  return envoi(std::move(methode), std::move(url), std::move(texte_json), "application/json");
}

std::optional<std::string> ReponseHttp::entete(std::string_view nom) const {
  std::string cle = minuscules(nom);
  for (const auto& [n, v] : entetes)
    if (n == cle) return v;
  return std::nullopt;
}

std::string ReponseHttp::texte() const {
  auto type = entete("content-type");
  return texte_decoder(corps, type ? charset_de(*type) : std::string());
}

std::string charset_de(std::string_view type_contenu) {
  size_t pos = 0;
  while ((pos = type_contenu.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto fin = type_contenu.find(';', pos);
    auto param = rogner(type_contenu.substr(pos, fin == std::string_view::npos ? fin : fin - pos));
    auto egal = param.find('=');
    if (egal == std::string_view::npos) continue;
    if (minuscules(rogner(param.substr(0, egal))) != "charset") continue;
    auto valeur = rogner(param.substr(egal + 1));
    if (valeur.size() >= 2 && valeur.front() == '"' && valeur.back() == '"')
      valeur = valeur.substr(1, valeur.size() - 2);
    return minuscules(rogner(valeur));
  }
  return {};
}

std::string texte_decoder(std::string_view octets, std::string_view charset) {
  std::string cs = minuscules(rogner(charset));
  // The web's labels for windows-1252 (latin1 and ASCII are read as it).
  static const char* const kLatin[] = {"windows-1252", "cp1252",     "x-cp1252",   "iso-8859-1",
                                       "iso8859-1",    "iso_8859-1", "iso88591",   "latin1",
                                       "l1",           "cp819",      "ibm819",     "us-ascii",
                                       "ascii",        "iso-ir-100", "csisolatin1", "ansi_x3.4-1968"};
  for (const char* l : kLatin) {
    if (cs != l) continue;
    std::string r;
    r.reserve(octets.size() + octets.size() / 4);
    for (char ch : octets) {
      auto b = static_cast<unsigned char>(ch);
      if (b >= 0x80 && b < 0xA0) ajouter_utf8(r, kCp1252[b - 0x80]);
      else ajouter_utf8(r, b);
    }
    return r;
  }
  return utf8_nettoyer(octets);
}

std::string_view raison_http(long statut) {
  switch (statut) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

Resultat<ClientHttp> ClientHttp::creer(OptionsHttp options) {
  curl_preparer();
  if (options.delai_total_ms == 0) return erreur("délai total nul");
  if (!options.ancre_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.ancre_pem.data(), static_cast<int>(options.ancre_pem.size()));
    if (!bio) return erreur("ancre de confiance illisible");
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return erreur("ancre de confiance illisible (PEM attendu)");
    X509_free(cert);
  }
  return ClientHttp(std::make_shared<const OptionsHttp>(std::move(options)));
}

namespace {

// One request in progress: the handle and everything its options point to,
// kept in one place that does not move until the request ends.
struct Echange {
  std::shared_ptr<const OptionsHttp> options;
  std::shared_ptr<const RequeteHttp> possedee;  // the asynchronous form's
  const RequeteHttp* rq = nullptr;
  std::unique_ptr<CURL, LibererEasy> easy;
  std::unique_ptr<curl_slist, LibererListe> liste;
  char tampon[CURL_ERROR_SIZE] = {0};
  Collecte c;
  curl_blob ancre{};
  std::function<void(Resultat<ReponseHttp>)> fin;
};

// Sets every option of the request on a new handle, or on the handle given
// (a session's, whose open connection stays).
Resultat<void> echange_preparer(Echange& x) {
  const OptionsHttp& o = *x.options;
  const RequeteHttp& rq = *x.rq;
  if (x.easy) curl_easy_reset(x.easy.get());
  else x.easy.reset(curl_easy_init());
  if (!x.easy) return erreur("client HTTP indisponible");
  CURL* e = x.easy.get();
  char* tampon = x.tampon;
  Collecte& c = x.c;
  c.taille_max = rq.taille_max;
  c.annulation = rq.annulation.get();
  c.easy = e;
  c.entetes_seulement = rq.entetes_seulement;
  c.suivre_redirections = o.suivre_redirections;

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, tampon);
  curl_easy_setopt(e, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const bool sans_total = rq.sans_delai_total && rq.inactivite_max_ms;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, sans_total ? 0L : static_cast<long>(o.delai_total_ms));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.delai_total_ms));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.suivre_redirections ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // what curl can decode
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob& ancre = x.ancre;
  if (!o.ancre_pem.empty()) {
    ancre.data = const_cast<char*>(o.ancre_pem.data());
    ancre.len = o.ancre_pem.size();
    ancre.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ancre);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, recevoir_corps);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, recevoir_entete);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
  c.inactivite_max_ms = rq.inactivite_max_ms;
  c.en_vol_max_ms = rq.en_vol_max_ms;
  c.debit_plancher = rq.inactivite_max_ms ? rq.debit_plancher_octets_s : 0;
  if (rq.inactivite_max_ms || rq.en_vol_max_ms) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, prise_noter);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &c);
  }
  if (rq.annulation || rq.inactivite_max_ms || rq.en_vol_max_ms) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, suivre_progression);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &c);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  if (rq.methode == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (rq.methode == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (rq.methode == "POST" || rq.methode == "PUT" || rq.methode == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.corps.size()));
    if (rq.en_vol_max_ms) {
      // Handed as the bound lets it go.
      c.corps = &rq.corps;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, lire_corps);
      curl_easy_setopt(e, CURLOPT_READDATA, &c);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, rembobiner_corps);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &c);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, rq.corps.data());
    }
    if (rq.methode != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, rq.methode.c_str());
  } else if (rq.methode == "DELETE") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    return erreur("méthode HTTP non prise en charge : " + rq.methode);
  }

  std::unique_ptr<curl_slist, LibererListe>& liste = x.liste;
  bool type_donne = false;
  for (const auto& [nom, valeur] : rq.entetes) {
    if (nom.find_first_of(":\r\n") != std::string::npos || valeur.find_first_of("\r\n") != std::string::npos)
      return erreur("en-tête HTTP invalide : " + nom);
    if (minuscules(nom) == "content-type") type_donne = true;
    std::string ligne = valeur.empty() ? nom + ";" : nom + ": " + valeur;
    curl_slist* l = curl_slist_append(liste.get(), ligne.c_str());
    if (!l) return erreur("client HTTP : mémoire insuffisante");
    liste.release();
    liste.reset(l);
  }
  // No "Expect: 100-continue" round trip; no invented form content type.
  for (const char* ligne : {"Expect:", type_donne ? nullptr : "Content-Type:"}) {
    if (!ligne) continue;
    curl_slist* l = curl_slist_append(liste.get(), ligne);
    if (!l) return erreur("client HTTP : mémoire insuffisante");
    liste.release();
    liste.reset(l);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, liste.get());
  return {};
}

// The outcome of a request that curl has ended with `code`.
Resultat<ReponseHttp> echange_conclure(Echange& x, CURLcode code) {
  CURL* e = x.easy.get();
  Collecte& c = x.c;
  if (c.arret_apres_entetes) {
    c.reponse.statut = c.statut_final;
    return std::move(c.reponse);
  }
  if (code != CURLE_OK && x.rq->corps_facultatif && c.entetes_finals && code != CURLE_ABORTED_BY_CALLBACK) {
    // The status is known; the body is over the cap or could not be read.
    c.reponse.statut = c.statut_final;
    c.reponse.corps.clear();
    c.reponse.corps_perdu = true;
    return std::move(c.reponse);
  }
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    return erreur(texte_erreur(code, x.tampon, os_errno, c, *x.options, x.rq->url));
  }
  long statut = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &statut);
  c.reponse.statut = statut;
  return std::move(c.reponse);
}

}  // namespace

Resultat<ReponseHttp> ClientHttp::executer(const RequeteHttp& rq) const {
  Echange x;
  x.options = options_;
  x.rq = &rq;
  if (auto p = echange_preparer(x); !p) return erreur(p.erreur());
  return echange_conclure(x, curl_easy_perform(x.easy.get()));
}

struct SessionHttp::Interne {
  std::unique_ptr<CURL, LibererEasy> easy;
  uint64_t connexions = 0;
};

SessionHttp::SessionHttp() : i_(std::make_unique<Interne>()) {}
SessionHttp::~SessionHttp() = default;
SessionHttp::SessionHttp(SessionHttp&&) noexcept = default;
SessionHttp& SessionHttp::operator=(SessionHttp&&) noexcept = default;

Resultat<ReponseHttp> SessionHttp::executer(const ClientHttp& client, const RequeteHttp& rq) {
  Echange x;
  x.options = client.options_;
  x.rq = &rq;
  x.easy = std::move(i_->easy);
  auto p = echange_preparer(x);
  Resultat<ReponseHttp> r = erreur(p ? std::string() : p.erreur());
  if (p) r = echange_conclure(x, curl_easy_perform(x.easy.get()));
  if (x.easy) {
    long nouvelles = 0;
    if (p && curl_easy_getinfo(x.easy.get(), CURLINFO_NUM_CONNECTS, &nouvelles) == CURLE_OK && nouvelles > 0)
      i_->connexions += static_cast<uint64_t>(nouvelles);
    // Nothing of this request stays set on the handle: its options point
    // into the exchange, which ends here. The open connection stays.
    curl_easy_reset(x.easy.get());
    i_->easy = std::move(x.easy);
  }
  return r;
}

uint64_t SessionHttp::connexions_ouvertes() const { return i_->connexions; }

void ClientHttp::executer_async(RequeteHttp requete, const Executeur& executeur,
                                std::function<void(Resultat<ReponseHttp>)> fin) const {
  ClientHttp copie(options_);
  executeur([copie, requete = std::move(requete), fin = std::move(fin)]() mutable {
    fin(copie.executer(requete));
  });
}

void ClientHttp::executer_async(RequeteHttp requete, Pool& pool,
                                std::function<void(Resultat<ReponseHttp>)> fin) const {
  auto partage = std::make_shared<std::function<void(Resultat<ReponseHttp>)>>(std::move(fin));
  ClientHttp copie(options_);
  bool prise = pool.soumettre([copie, requete = std::move(requete), partage]() { (*partage)(copie.executer(requete)); });
  if (!prise) (*partage)(erreur("file de tâches arrêtée"));
}

// --- The loop of asynchronous requests -------------------------------------------------

struct BoucleHttp::Interne {
  std::mutex m;
  CURLM* multi = nullptr;
  // Handed over by other threads, taken by the loop.
  std::vector<std::unique_ptr<Echange>> nouveaux;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> minuteries;
  bool arret = false;
  std::atomic<size_t> en_cours{0};
  std::condition_variable cv_fin;
  std::thread fil;

  void reveiller() { curl_multi_wakeup(multi); }
};

namespace {

void echange_finir(BoucleHttp::Interne& i, Echange& x, Resultat<ReponseHttp> r) {
  auto fin = std::move(x.fin);
  tache_executer([&] { fin(std::move(r)); });
  {
    std::lock_guard<std::mutex> g(i.m);
    --i.en_cours;
  }
  i.cv_fin.notify_all();
}

void boucle_http(BoucleHttp::Interne& i) {
  using horloge = std::chrono::steady_clock;
  std::map<CURL*, std::unique_ptr<Echange>> actifs;
  for (;;) {
    std::vector<std::unique_ptr<Echange>> nouveaux;
    std::vector<std::function<void()>> dues;
    bool arret;
    std::optional<horloge::time_point> prochaine;
    {
      std::lock_guard<std::mutex> g(i.m);
      arret = i.arret;
      nouveaux.swap(i.nouveaux);
      auto maintenant = horloge::now();
      while (!arret && !i.minuteries.empty() && i.minuteries.begin()->first <= maintenant) {
        dues.push_back(std::move(i.minuteries.begin()->second));
        i.minuteries.erase(i.minuteries.begin());
      }
      if (!i.minuteries.empty()) prochaine = i.minuteries.begin()->first;
    }
    for (auto& x : nouveaux) {
      if (arret) {
        echange_finir(i, *x, erreur("requête annulée"));
        continue;
      }
      if (auto p = echange_preparer(*x); !p) {
        echange_finir(i, *x, erreur(p.erreur()));
        continue;
      }
      // Each request over its own connection, as on the calling thread: none
      // stays open in the loop's cache, and one that ends early closes.
      curl_easy_setopt(x->easy.get(), CURLOPT_FORBID_REUSE, 1L);
      if (curl_multi_add_handle(i.multi, x->easy.get()) != CURLM_OK) {
        echange_finir(i, *x, erreur("client HTTP indisponible"));
        continue;
      }
      CURL* e = x->easy.get();
      actifs.emplace(e, std::move(x));
    }
    if (arret) {
      for (auto& [e, x] : actifs) {
        curl_multi_remove_handle(i.multi, e);
        echange_finir(i, *x, erreur("requête annulée"));
      }
      return;
    }
    for (auto& t : dues) tache_executer(t);
    // A cancelled request ends here, whatever curl is waiting for.
    for (auto it = actifs.begin(); it != actifs.end();) {
      const auto& annulation = it->second->rq->annulation;
      if (!annulation || !annulation->load()) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(i.multi, it->first);
      std::unique_ptr<Echange> x = std::move(it->second);
      it = actifs.erase(it);
      echange_finir(i, *x, erreur("requête annulée"));
    }

    int actives = 0;
    curl_multi_perform(i.multi, &actives);
    int restants = 0;
    while (CURLMsg* msg = curl_multi_info_read(i.multi, &restants)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = actifs.find(msg->easy_handle);
      if (it == actifs.end()) continue;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(i.multi, it->first);
      std::unique_ptr<Echange> x = std::move(it->second);
      actifs.erase(it);
      echange_finir(i, *x, echange_conclure(*x, code));
    }

    // Wakes for curl's own time-outs, the next timer, a new request, and at
    // least every second (cancellation flags are read while curl runs).
    long attente_ms = 1000;
    long curl_ms = -1;
    curl_multi_timeout(i.multi, &curl_ms);
    if (curl_ms >= 0) attente_ms = std::min(attente_ms, curl_ms);
    if (prochaine) {
      auto d = std::chrono::ceil<std::chrono::milliseconds>(*prochaine - horloge::now()).count();
      attente_ms = std::min<long>(attente_ms, std::max<long>(d, 0));
    }
    if (attente_ms > 0) curl_multi_poll(i.multi, nullptr, 0, static_cast<int>(attente_ms), nullptr);
  }
}

}  // namespace

BoucleHttp::BoucleHttp(std::string nom) : i_(std::make_shared<Interne>()) {
  curl_preparer();
  i_->multi = curl_multi_init();
  if (!i_->multi) invariant_rompu("boucle HTTP : curl_multi_init a échoué");
  try {
    i_->fil = std::thread([i = i_, nom] {
      fil_nommer(nom);
      boucle_http(*i);
    });
  } catch (const std::system_error& e) {
    // Without its thread the loop takes nothing: every request ends at once.
    diagnostic("HTTP : fil " + nom + " non lancé (" + e.what() + "), requêtes annulées");
    std::lock_guard<std::mutex> g(i_->m);
    i_->arret = true;
  }
}

BoucleHttp::~BoucleHttp() {
  {
    std::lock_guard<std::mutex> g(i_->m);
    i_->arret = true;
  }
  i_->reveiller();
  if (i_->fil.joinable()) i_->fil.join();
  curl_multi_cleanup(i_->multi);
}

void BoucleHttp::differer(std::chrono::milliseconds delai, std::function<void()> tache) {
  {
    std::lock_guard<std::mutex> g(i_->m);
    if (i_->arret) return;
    i_->minuteries.emplace(std::chrono::steady_clock::now() + delai, std::move(tache));
  }
  i_->reveiller();
}

size_t BoucleHttp::requetes_en_cours() const { return i_->en_cours.load(); }

bool BoucleHttp::attendre_au_plus(size_t n, std::chrono::milliseconds delai) const {
  std::unique_lock<std::mutex> l(i_->m);
  return i_->cv_fin.wait_for(l, delai, [&] { return i_->en_cours.load() <= n; });
}

BoucleHttp& boucle_http_partagee() {
  static BoucleHttp* b = new BoucleHttp("http-fond");
  return *b;
}

void ClientHttp::executer_async(std::shared_ptr<const RequeteHttp> requete, BoucleHttp& boucle,
                                std::function<void(Resultat<ReponseHttp>)> fin) const {
  auto x = std::make_unique<Echange>();
  x->options = options_;
  x->possedee = std::move(requete);
  x->rq = x->possedee.get();
  x->fin = std::move(fin);
  BoucleHttp::Interne& i = *boucle.i_;
  ++i.en_cours;
  {
    std::lock_guard<std::mutex> g(i.m);
    if (!i.arret) {
      i.nouveaux.push_back(std::move(x));
      x = nullptr;
    }
  }
  if (x) {
    echange_finir(i, *x, erreur("requête annulée"));
    return;
  }
  i.reveiller();
}

}  // namespace kaldo
