#include "plateforme/processus.h"

#include <dirent.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>

#include "plateforme/fichiers.h"

namespace kaldo {

namespace {

struct Ligne {
  pid_t parent = 0;
  pid_t groupe = 0;
  std::string nom;
  bool fini = false;
};

// "<pid> (<name>) <state> <parent> <group> …": the name may hold spaces
// and parentheses, so it ends at the last ')'. A process that ends while it
// is read fails the read (the system answers "no such process"): it is gone.
bool lire_stat(const std::filesystem::path& table, pid_t pid, Ligne& l) {
  auto lu = fichier_lire(table / std::to_string(pid) / "stat");
  if (!lu.ok()) return false;
  const std::string& s = *lu;
  auto ouvre = s.find('(');
  auto ferme = s.rfind(')');
  if (ouvre == std::string::npos || ferme == std::string::npos || ferme < ouvre || ferme + 4 > s.size()) return false;
  l.nom = s.substr(ouvre + 1, ferme - ouvre - 1);
  char etat = s[ferme + 2];
  l.fini = etat == 'Z' || etat == 'X' || etat == 'x';
  std::istringstream suite(s.substr(ferme + 4));
  long parent = 0, groupe = 0;
  if (!(suite >> parent >> groupe)) return false;
  l.parent = static_cast<pid_t>(parent);
  l.groupe = static_cast<pid_t>(groupe);
  return true;
}

// Every process the system lists, by number.
std::map<pid_t, Ligne> lignes_lire(const std::filesystem::path& table) {
  std::map<pid_t, Ligne> lignes;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(table.c_str()), ::closedir);
  if (!proc) return lignes;
  while (dirent* e = ::readdir(proc.get())) {
    std::string nom = e->d_name;
    if (nom.empty() || !std::isdigit(static_cast<unsigned char>(nom[0]))) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(nom));
    } catch (const std::exception&) {
      continue;
    }
    Ligne l;
    if (lire_stat(table, pid, l)) lignes.emplace(pid, std::move(l));
  }
  return lignes;
}

}  // namespace

bool groupe_en_vie(pid_t groupe, const std::filesystem::path& table) {
  for (const auto& [pid, l] : lignes_lire(table)) {
    if (l.groupe == groupe && !l.fini) return true;
  }
  return false;
}

std::vector<ProcessusDessous> processus_dessous(pid_t racine, const std::filesystem::path& table) {
  const auto lignes = lignes_lire(table);
  std::vector<ProcessusDessous> r;
  for (const auto& [pid, l] : lignes) {
    if (l.fini || pid == racine) continue;
    // Up the parents; a loop cannot happen, but a bound costs nothing.
    pid_t p = l.parent;
    for (size_t pas = 0; p > 0 && p != racine && pas < lignes.size(); ++pas) {
      auto it = lignes.find(p);
      if (it == lignes.end()) break;
      p = it->second.parent;
    }
    if (p == racine) r.push_back({pid, l.nom});
  }
  return r;
}

}  // namespace kaldo
