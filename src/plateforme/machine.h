#pragma once
// The computer's own name and identity, as the system gives them.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kaldo {

// The system host name (gethostname); none when the call fails or the name
// is empty.
std::optional<std::string> nom_machine();

// Where the computer's identity is kept, in the order it is looked for: the
// system's machine id, else the D-Bus machine id.
inline const std::array<std::filesystem::path, 2> SOURCES_ID_MACHINE = {"/etc/machine-id",
                                                                        "/var/lib/dbus/machine-id"};

// The identity in the first of `sources` that holds one: its first line,
// 32 hexadecimal digits (given back in lower case). A missing or unreadable
// file, or another content ("uninitialized" during the first boot, an empty
// file), passes to the next source; none when no source holds one.
std::optional<std::string> id_machine_lire(std::span<const std::filesystem::path> sources);
// The same from SOURCES_ID_MACHINE.
std::optional<std::string> id_machine();

}  // namespace kaldo
