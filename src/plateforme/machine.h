#pragma once
// The computer's own name, as the system gives it.
#include <optional>
#include <string>

namespace kaldo {

// The system host name (gethostname); none when the call fails or the name
// is empty.
std::optional<std::string> nom_machine();

}  // namespace kaldo
