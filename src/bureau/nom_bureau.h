#pragma once
// The desk's name sent to the gateway at pairing: "KALDO Bureau (<computer>)".
//
// The computer's part comes from COMPUTERNAME, else HOSTNAME. A desktop
// session on Linux seldom exports HOSTNAME (a shell variable), so when
// neither variable exists the system host name is used instead.
#include <optional>
#include <string>
#include <string_view>

namespace kaldo {

inline constexpr std::string_view NOM_BUREAU_DEFAUT = "KALDO Bureau";
inline constexpr size_t NOM_MACHINE_CARACTERES_MAX = 40;

// The computer's part of the name: letters and digits (Unicode), space, "-",
// "_" and "." kept in order, at most 40 characters, trimmed.
std::string nom_machine_nettoyer(std::string_view brut);

// "KALDO Bureau (<part>)", or "KALDO Bureau" when the part is empty.
std::string nom_bureau_composer(std::string_view brut);

// The raw computer name from the three sources, in order. A variable that is
// absent or not UTF-8 falls back to the next one; an empty COMPUTERNAME does
// not. `systeme` is asked only when neither variable exists.
std::string nom_machine_choisir(const char* computername, const char* hostname,
                                const std::optional<std::string>& systeme);

// The desk name of this computer (environment read now).
std::string nom_bureau();

}  // namespace kaldo
