/*
 * Parses an absolute address into its components, in the manner of the URL standard, and writes
 * them back as text or as an origin. The parser cleans the input, reads the scheme, splits off
 * fragment and query, then takes the authority and the path from what remains. The scheme decides
 * much of the rest: special schemes accept backslashes as slashes, need a host (file apart) and
 * have it read as a domain or an IPv4 address. Components are stored already normalized and
 * percent-encoded, so writing them out is mere concatenation. A separate helper repairs ill-formed
 * UTF-8.
 */
#include "plateforme/url.h"

#include <array>
#include <cstdio>
#include <vector>

namespace kaldo {
namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool chiffre(char c) { return c >= '0' && c <= '9'; }
bool hexa(char c) {
  return chiffre(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked the character with hexa: anything else falls into the last case and
// gives a meaningless number.
int valeur_hexa(char c) {
  if (chiffre(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char minuscule(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string minuscules(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = minuscule(c);
  return r;
}

// Percent-encode sets of the URL standard.
enum class Jeu { controle, fragment, requete, requete_speciale, chemin, utilisateur };

// From controle to utilisateur the sets grow, each test adding characters to those above it and
// returning once its own set is complete, so the order of the lines matters. '%' is in none of
// them: escapes already present in the address stay as they are and are not encoded twice.
bool a_encoder(unsigned char c, Jeu jeu) {
  if (c < 0x20 || c > 0x7E) return true;
  if (jeu == Jeu::controle) return false;
  if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
  if (jeu == Jeu::fragment) return c == '`';
  if (c == '#') return true;
  if (jeu == Jeu::requete) return false;
  if (jeu == Jeu::requete_speciale) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (jeu == Jeu::chemin) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

void encoder(std::string& sortie, std::string_view s, Jeu jeu) {
  static constexpr char chiffres[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned: a negative char would index outside the digit table. "é" (C3 A9)
  // comes out as "%C3%A9".
  for (unsigned char c : s) {
    if (a_encoder(c, jeu)) {
      sortie += '%';
      sortie += chiffres[c >> 4];
      sortie += chiffres[c & 15];
    } else {
      sortie += char(c);
    }
  }
}

bool point_simple(std::string_view s) { return s == "." || minuscules(s) == "%2e"; }
// Path segments are compared as written, before any decoding, so each escaped spelling of the dots
// has to be listed; in lower case, "%2E" and "%2e" are one.
bool point_double(std::string_view s) {
  auto m = minuscules(s);
  return m == ".." || m == ".%2e" || m == "%2e." || m == "%2e%2e";
}

// ---- IPv4 -------------------------------------------------------------------

std::optional<uint64_t> nombre_ipv4(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base == 16 && hexa(c)) d = valeur_hexa(c);
    else if (chiffre(c) && (c - '0') < base) d = c - '0';
    else return std::nullopt;
    v = v * base + d;
    // Stopping here also keeps the next multiplication within 64 bits, however many digits follow.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far too large anyway
  }
  return v;
}

// Gives at least one part, even for an empty text, so callers may use back() at once. Neighbouring
// or trailing separators give empty parts.
std::vector<std::string_view> decouper(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t debut = 0;
  for (;;) {
    auto i = s.find(sep, debut);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(debut));
      return parts;
    }
    parts.push_back(s.substr(debut, i - debut));
    debut = i + 1;
  }
}

bool finit_par_un_nombre(std::string_view hote) {
  auto parts = decouper(hote, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto dernier = parts.back();
  if (!dernier.empty()) {
    bool que_des_chiffres = true;
    for (char c : dernier) que_des_chiffres = que_des_chiffres && chiffre(c);
    if (que_des_chiffres) return true;
  }
  return nombre_ipv4(dernier).has_value();
}

Resultat<std::string> ipv4_analyser(std::string_view hote) {
  auto parts = decouper(hote, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return erreur("adresse IPv4 invalide");
  std::vector<uint64_t> nombres;
  for (auto p : parts) {
    auto n = nombre_ipv4(p);
    if (!n) return erreur("adresse IPv4 invalide");
    nombres.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nombres.size(); ++i)
    if (nombres[i] > 255) return erreur("adresse IPv4 invalide");
  // The last number fills all the bytes the others leave: below 256 with four parts, below 2^32
  // with one. "127.1" has two parts, so 1 may take three bytes; 127 is shifted by 24 and the
  // result is 127.0.0.1.
  uint64_t limite = 1ull << (8 * (5 - nombres.size()));
  if (nombres.back() >= limite) return erreur("adresse IPv4 invalide");
  uint64_t v = nombres.back();
  for (size_t i = 0; i + 1 < nombres.size(); ++i) v += nombres[i] << (8 * (3 - i));
  char tampon[16];
  std::snprintf(tampon, sizeof tampon, "%u.%u.%u.%u", unsigned(v >> 24) & 255,
                unsigned(v >> 16) & 255, unsigned(v >> 8) & 255, unsigned(v) & 255);
  return std::string(tampon);
}

// ---- IPv6 -------------------------------------------------------------------

Resultat<std::string> ipv6_analyser(std::string_view s) {
  std::array<uint16_t, 8> mots{};
  int i = 0;
  int compression = -1;
  size_t p = 0;
  auto faux = [] { return erreur("adresse IPv6 invalide"); };
  if (p < s.size() && s[p] == ':') {
    if (s.size() < 2 || s[1] != ':') return faux();
    p += 2;
    compression = ++i;
  }
  while (p < s.size()) {
    if (i == 8) return faux();
    // Each word consumes the colon that follows it, so a colon found here is the second of a "::".
    // Only one is allowed, otherwise the share of zeros between the two would be ambiguous.
    if (s[p] == ':') {
      if (compression != -1) return faux();
      ++p;
      compression = ++i;
      continue;
    }
    unsigned valeur = 0;
    size_t longueur = 0;
    while (longueur < 4 && p < s.size() && hexa(s[p])) {
      valeur = valeur * 16 + valeur_hexa(s[p]);
      ++p;
      ++longueur;
    }
    if (p < s.size() && s[p] == '.') {
      // Trailing IPv4 part.
      if (longueur == 0) return faux();
      // The first decimal digits were just read as a hexadecimal word: go back and read them again
      // as an octet. The IPv4 part fills two words, so at most six may precede it.
      p -= longueur;
      if (i > 6) return faux();
      int vus = 0;
      while (p < s.size()) {
        int octet = -1;
        if (vus > 0) {
          if (p < s.size() && s[p] == '.' && vus < 4) ++p;
          else return faux();
        }
        if (p >= s.size() || !chiffre(s[p])) return faux();
        while (p < s.size() && chiffre(s[p])) {
          int n = s[p] - '0';
          if (octet == -1) octet = n;
          else if (octet == 0) return faux();
          else octet = octet * 10 + n;
          if (octet > 255) return faux();
          ++p;
        }
        // Two octets make one word: 192 then 168 give 0xC0A8. The index moves on after the second
        // and the fourth, so the word is not stored again below.
        mots[i] = uint16_t(mots[i] * 0x100 + octet);
        ++vus;
        if (vus == 2 || vus == 4) ++i;
      }
      if (vus != 4) return faux();
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      // A single colon at the very end is refused; in "1::" the second colon is still there and is
      // taken by the next turn.
      if (p >= s.size()) return faux();
    } else if (p < s.size()) {
      return faux();
    }
    mots[i++] = uint16_t(valeur);
  }
  if (compression != -1) {
    // Moves the words read after "::" to the end, last one first, swapping them with zeros. For
    // "1::2", compression is 2 and i is 3: one swap puts the 2 from index 2 into index 7.
    int echanges = i - compression;
    i = 7;
    while (i != 0 && echanges > 0) {
      std::swap(mots[i], mots[compression + echanges - 1]);
      --i;
      --echanges;
    }
  } else if (i != 8) {
    return faux();
  }
  // Serialization: the longest run (> 1) of zero words becomes "::".
  int debut_max = -1, long_max = 1;
  // The strict comparison keeps the first of two equally long runs, and long_max starting at 1
  // leaves a lone zero word written as "0".
  for (int d = 0; d < 8;) {
    if (mots[d] != 0) { ++d; continue; }
    int f = d;
    while (f < 8 && mots[f] == 0) ++f;
    if (f - d > long_max) { long_max = f - d; debut_max = d; }
    d = f;
  }
  std::string r = "[";
  bool ignorer = false;
  for (int k = 0; k < 8; ++k) {
    if (ignorer && mots[k] == 0) continue;
    ignorer = false;
    if (k == debut_max) {
      // After a word, its own ':' is already written and one more completes the "::"; only at the
      // very start are both needed. 1:0:0:0:0:0:0:2 gives "[1::2]".
      r += (k == 0) ? "::" : ":";
      ignorer = true;
      continue;
    }
    char tampon[8];
    std::snprintf(tampon, sizeof tampon, "%x", unsigned(mots[k]));
    r += tampon;
    if (k != 7) r += ':';
  }
  r += ']';
  return r;
}

// ---- Hosts ------------------------------------------------------------------

bool interdit_dans_hote(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool interdit_dans_domaine(unsigned char c) {
  return interdit_dans_hote(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Resultat<std::string> hote_analyser(std::string_view entree, bool special) {
  if (!entree.empty() && entree.front() == '[') {
    if (entree.back() != ']' || entree.size() < 2)
      return erreur("adresse IPv6 invalide");
    return ipv6_analyser(entree.substr(1, entree.size() - 2));
  }
  if (!special) {
    for (unsigned char c : entree)
      if (interdit_dans_hote(c) && c != '%') return erreur("hôte invalide");
    std::string r;
    encoder(r, entree, Jeu::controle);
    return r;
  }
  // Decoding comes before the checks, so they see the characters the host really contains: "a%2Fb"
  // becomes "a/b" and is refused. A '%' left after this one decoding is refused too.
  std::string domaine = minuscules(pourcent_decoder(entree));
  if (domaine.empty()) return erreur("hôte vide");
  for (unsigned char c : domaine) {
    // Internationalized names would need IDNA mapping; refusing them keeps a
    // look-alike name from being read differently here and in the engine.
    if (c >= 0x80) return erreur("hôte non ASCII");
    if (interdit_dans_domaine(c)) return erreur("hôte invalide");
  }
  if (finit_par_un_nombre(domaine)) return ipv4_analyser(domaine);
  return domaine;
}

}  // namespace

bool schema_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" ||
         s == "file";
}

std::optional<uint16_t> port_par_defaut(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return schema_special(schema); }

// A '%' not followed by two hexadecimal digits stays as it is. The result is raw bytes, not
// necessarily valid UTF-8.
std::string pourcent_decoder(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        hexa(s[i + 1]) && hexa(s[i + 2])) {
      r += char(valeur_hexa(s[i + 1]) * 16 + valeur_hexa(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Unlike caractere_lire, which steps one byte at a time over a bad sequence, this replaces a cut
// sequence as a whole: E2 82 41 gives one U+FFFD, then "A".
std::string utf8_reparer(std::string_view o) {
  static constexpr std::string_view remplacement = "\xEF\xBF\xBD";
  std::string r;
  r.reserve(o.size());
  size_t i = 0;
  auto suite = [&](size_t k) {
    return k < o.size() && (static_cast<unsigned char>(o[k]) & 0xC0) == 0x80;
  };
  while (i < o.size()) {
    unsigned char c = o[i];
    if (c < 0x80) {
      r += char(c);
      ++i;
      continue;
    }
    // Length and allowed range of the second byte (Unicode table 3-7).
    size_t n = 0;
    unsigned char bas = 0x80, haut = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; bas = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; haut = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; bas = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; haut = 0x8F; }
    if (n == 0) {
      r += remplacement;
      ++i;
      continue;
    }
    // The longest valid prefix is replaced by one U+FFFD (maximal subpart).
    size_t k = i + 1;
    bool bon = k < o.size() && static_cast<unsigned char>(o[k]) >= bas &&
               static_cast<unsigned char>(o[k]) <= haut;
    if (!bon) {
      r += remplacement;
      // Only the first byte is given up. The one that did not fit is read again as a possible
      // start, so valid text right after a broken sequence is kept.
      i = k;
      continue;
    }
    ++k;
    while (k < i + n && suite(k)) ++k;
    if (k == i + n) {
      r.append(o.substr(i, n));
    } else {
      r += remplacement;
    }
    i = k;
  }
  return r;
}

Resultat<Url> url_analyser(std::string_view brut) {
  // Trim C0 controls and spaces, drop tabs and newlines.
  size_t debut = 0, fin = brut.size();
  while (debut < fin && static_cast<unsigned char>(brut[debut]) <= 0x20) ++debut;
  while (fin > debut && static_cast<unsigned char>(brut[fin - 1]) <= 0x20) --fin;
  // Owns the cleaned text: the views cut from it below (rest, query, fragment, host, port) are
  // valid only as long as it lives unchanged.
  std::string entree;
  for (char c : brut.substr(debut, fin - debut))
    if (c != '\t' && c != '\n' && c != '\r') entree += c;
  std::string_view s = entree;

  Url u;
  size_t p = 0;
  if (s.empty() || !alpha(s[0])) return erreur("adresse sans schéma");
  while (p < s.size() && (alpha(s[p]) || chiffre(s[p]) || s[p] == '+' || s[p] == '-' ||
                          s[p] == '.'))
    ++p;
  if (p >= s.size() || s[p] != ':') return erreur("adresse sans schéma");
  u.schema = minuscules(s.substr(0, p));
  ++p;
  const bool special = u.special();
  auto separateur = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::string_view reste = s.substr(p);
  // Split off the fragment and the query first: they never hold structure.
  std::optional<std::string_view> fragment, requete;
  // The fragment goes first because it may contain a '?': in "a#b?c" there is no query and the
  // fragment is "b?c".
  if (auto h = reste.find('#'); h != std::string_view::npos) {
    fragment = reste.substr(h + 1);
    reste = reste.substr(0, h);
  }
  if (auto q = reste.find('?'); q != std::string_view::npos) {
    requete = reste.substr(q + 1);
    reste = reste.substr(0, q);
  }

  bool autorite = false;
  if (special) {
    if (u.schema == "file") {
      if (reste.size() >= 2 && separateur(reste[0]) && separateur(reste[1])) {
        autorite = true;
        reste.remove_prefix(2);
      }
    } else {
      // Any number of slashes or backslashes before the authority.
      while (!reste.empty() && separateur(reste.front())) reste.remove_prefix(1);
      autorite = true;
    }
  } else if (reste.size() >= 2 && reste[0] == '/' && reste[1] == '/') {
    autorite = true;
    reste.remove_prefix(2);
  }

  if (autorite) {
    size_t f = 0;
    while (f < reste.size() && !separateur(reste[f])) ++f;
    std::string_view texte_autorite = reste.substr(0, f);
    reste = reste.substr(f);
    // The last '@' ends the credentials, while the first ':' inside them ends the user name.
    // "a@b@host" gives the user "a%40b" and the host "host".
    if (auto arobase = texte_autorite.rfind('@'); arobase != std::string_view::npos) {
      if (u.schema == "file") return erreur("adresse file avec identifiants");
      auto infos = texte_autorite.substr(0, arobase);
      texte_autorite = texte_autorite.substr(arobase + 1);
      auto deux_points = infos.find(':');
      encoder(u.utilisateur, infos.substr(0, deux_points), Jeu::utilisateur);
      if (deux_points != std::string_view::npos)
        encoder(u.mot_de_passe, infos.substr(deux_points + 1), Jeu::utilisateur);
      if (texte_autorite.empty()) return erreur("hôte vide");
    }
    // Port: after the last ':' that is not inside brackets.
    std::string_view texte_hote = texte_autorite, texte_port;
    bool crochet = false;
    for (size_t i = 0; i < texte_autorite.size(); ++i) {
      char c = texte_autorite[i];
      if (c == '[') crochet = true;
      else if (c == ']') crochet = false;
      else if (c == ':' && !crochet) {
        texte_hote = texte_autorite.substr(0, i);
        texte_port = texte_autorite.substr(i + 1);
        if (texte_hote.empty()) return erreur("hôte vide");
        // "host:" with nothing after the colon is accepted, as an address without a port.
        if (texte_port.empty()) break;
        uint32_t n = 0;
        for (char d : texte_port) {
          if (!chiffre(d)) return erreur("port invalide");
          n = n * 10 + (d - '0');
          if (n > 65535) return erreur("port invalide");
        }
        if (port_par_defaut(u.schema) != uint16_t(n)) u.port = uint16_t(n);
        break;
      }
    }
    if (u.schema == "file") {
      if (!texte_port.empty()) return erreur("adresse file avec port");
      if (!texte_hote.empty()) {
        auto h = hote_analyser(texte_hote, true);
        if (!h) return erreur(h.erreur());
        u.hote = *h == "localhost" ? "" : *h;
      }
    } else if (texte_hote.empty()) {
      if (special) return erreur("hôte vide");
      if (!u.utilisateur.empty() || !u.mot_de_passe.empty() || u.port)
        return erreur("hôte vide");
    } else {
      auto h = hote_analyser(texte_hote, special);
      if (!h) return erreur(h.erreur());
      u.hote = *h;
    }
    u.avec_hote = true;
  }

  if (!special && !autorite && (reste.empty() || reste[0] != '/')) {
    // Without a leading slash or an authority, as in "mailto:a@b", the rest is no list of
    // segments: dots are not resolved, and only control and non-ASCII bytes are encoded.
    u.chemin_opaque = true;
    encoder(u.chemin, reste, Jeu::controle);
  } else {
    // Hierarchical path: segments, with "." and ".." resolved.
    std::vector<std::string> segments;
    if (!reste.empty() || special) {
      std::string_view r = reste;
      if (!r.empty() && separateur(r[0])) r.remove_prefix(1);
      for (;;) {
        size_t f = 0;
        while (f < r.size() && !separateur(r[f])) ++f;
        auto segment = r.substr(0, f);
        bool dernier = f >= r.size();
        if (point_double(segment)) {
          // At the root there is nothing to remove, so "/../x" gives "/x".
          if (!segments.empty()) segments.pop_back();
          // A final ".." or "." names a directory; the empty segment keeps its trailing slash.
          // "/a/b/.." leaves "a" and "", hence "/a/".
          if (dernier) segments.emplace_back();
        } else if (point_simple(segment)) {
          if (dernier) segments.emplace_back();
        } else {
          std::string e;
          encoder(e, segment, Jeu::chemin);
          segments.push_back(std::move(e));
        }
        if (dernier) break;
        r.remove_prefix(f + 1);
      }
    }
    for (auto& seg : segments) u.chemin += "/" + seg;
    if (u.chemin.empty() && special) u.chemin = "/";
  }

  if (requete) {
    // Set even when nothing follows the '?': an empty query is distinct from none, and texte()
    // writes its '?' back.
    u.requete.emplace();
    encoder(*u.requete, *requete, special ? Jeu::requete_speciale : Jeu::requete);
  }
  if (fragment) {
    u.fragment.emplace();
    encoder(*u.fragment, *fragment, Jeu::fragment);
  }
  return u;
}

std::string Url::texte() const {
  std::string r = schema + ":";
  if (avec_hote) {
    r += "//";
    if (!utilisateur.empty() || !mot_de_passe.empty()) {
      r += utilisateur;
      if (!mot_de_passe.empty()) r += ":" + mot_de_passe;
      r += "@";
    }
    r += hote;
    if (port) r += ":" + std::to_string(*port);
  } else if (!chemin_opaque && chemin.size() >= 2 && chemin[0] == '/' && chemin[1] == '/') {
    r += "/.";
  }
  r += chemin;
  if (requete) r += "?" + *requete;
  if (fragment) r += "#" + *fragment;
  return r;
}

std::string Url::origine() const {
  if (schema == "blob") {
    // A blob address carries the address of its creator as its path. Only http and https are
    // accepted inside, so the call below goes no deeper than one level.
    auto interne = url_analyser(chemin);
    if (interne && (interne->schema == "http" || interne->schema == "https"))
      return interne->origine();
    return "null";
  }
  if (schema == "file" || !avec_hote || hote.empty()) return "null";
  std::string r = schema + "://" + hote;
  if (port) r += ":" + std::to_string(*port);
  return r;
}

}  // namespace kaldo
