/*
 * Parses the two kinds of access pattern into pieces once, then matches labels and page addresses
 * against those pieces. Each analyser refuses what its matcher does not handle, so correspond can
 * rely on at least one label piece, or on a lower-case scheme and a well-formed host. Matching is
 * exact on bytes.
 */
#include "contexte/motifs.h"

namespace kaldo {
namespace {

bool caractere_nom(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A host name in canonical form: lower-case labels of letters, digits and
// hyphens, separated by single dots.
bool nom_d_hote_valide(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t longueur = 0;
  for (char c : s) {
    if (c == '.') {
      if (longueur == 0) return false;
      longueur = 0;
    } else if (caractere_nom(c)) {
      if (++longueur > 63) return false;
    } else {
      return false;
    }
  }
  // A count of zero here means the name ended with a dot, which is refused like an empty label
  // inside it.
  return longueur != 0;
}

}  // namespace

Resultat<MotifEtiquette> MotifEtiquette::analyser(std::string_view texte) {
  if (texte.empty()) return erreur("motif d'étiquette vide");
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass for
  // control characters.
  for (char c : texte)
    if (c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' ||
        static_cast<unsigned char>(c) < 0x20)
      return erreur("motif d'étiquette « " + std::string(texte) + " » : caractère non pris en charge");
  MotifEtiquette m;
  m.texte_ = std::string(texte);
  size_t debut = 0;
  // n stars give n + 1 pieces, empty ones included: "main-*" becomes "main-" and "", and "*"
  // becomes two empty pieces.
  for (;;) {
    auto p = texte.find('*', debut);
    m.morceaux_.emplace_back(texte.substr(debut, p == std::string_view::npos ? p : p - debut));
    if (p == std::string_view::npos) break;
    debut = p + 1;
  }
  return m;
}

bool MotifEtiquette::correspond(std::string_view e) const {
  if (morceaux_.size() == 1) return e == morceaux_[0];
  // First piece anchored at the start, last at the end, the others found in
  // order between them (leftmost match is enough with '*' alone).
  const auto& premier = morceaux_.front();
  const auto& dernier = morceaux_.back();
  // Keeps the two ends from overlapping: "ab*ba" needs 4 characters, so "aba" fails here and the
  // subtraction for milieu cannot wrap.
  if (e.size() < premier.size() + dernier.size()) return false;
  if (e.substr(0, premier.size()) != premier) return false;
  if (e.substr(e.size() - dernier.size()) != dernier) return false;
  std::string_view milieu = e.substr(premier.size(), e.size() - premier.size() - dernier.size());
  for (size_t i = 1; i + 1 < morceaux_.size(); ++i) {
    auto p = milieu.find(morceaux_[i]);
    if (p == std::string_view::npos) return false;
    milieu.remove_prefix(p + morceaux_[i].size());
  }
  return true;
}

Resultat<MotifAdresse> MotifAdresse::analyser(std::string_view texte) {
  auto faux = [&](const char* pourquoi) {
    return erreur("motif d'adresse « " + std::string(texte) + " » : " + pourquoi);
  };
  auto sep = texte.find("://");
  if (sep == std::string_view::npos || sep == 0) return faux("schéma attendu");
  MotifAdresse m;
  m.texte_ = std::string(texte);
  m.schema_ = std::string(texte.substr(0, sep));
  for (char c : m.schema_)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return faux("schéma invalide");
  if (!(m.schema_[0] >= 'a' && m.schema_[0] <= 'z')) return faux("schéma invalide");
  std::string_view hote = texte.substr(sep + 3);
  // A lone "/" path is the same as none; anything further is not supported.
  if (!hote.empty() && hote.back() == '/') hote.remove_suffix(1);
  if (hote.starts_with("*.")) {
    m.sous_domaines_ = true;
    hote.remove_prefix(2);
  }
  if (!nom_d_hote_valide(hote)) return faux("hôte invalide");
  m.domaine_ = std::string(hote);
  return m;
}

bool MotifAdresse::correspond(const Url& page) const {
  if (page.schema != schema_ || !page.avec_hote) return false;
  const std::string& h = page.hote;
  if (!sous_domaines_) return h == domaine_;
  // For the domain "kaldo.test" (10 characters), "a.kaldo.test" has 12 and a dot at index 1, so it
  // matches; "badkaldo.test" has 'd' at index 2 and does not.
  return h.size() > domaine_.size() + 1 && h.ends_with(domaine_) &&
         h[h.size() - domaine_.size() - 1] == '.';
}

}  // namespace kaldo
