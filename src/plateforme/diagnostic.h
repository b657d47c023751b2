#pragma once
// Diagnostics: one line each on standard error, nothing else (no time stamp,
// no level, no log file).
#include <functional>
#include <string_view>

namespace kaldo {

// Writes `ligne` followed by a newline, in one write, so lines of several
// threads never mix.
void diagnostic(std::string_view ligne);

// A broken invariant: one line on standard error, then the process ends at
// once, whatever the thread.
[[noreturn]] void invariant_rompu(std::string_view ligne);

// Tests: every line also goes to `observateur` (empty function: stop).
void diagnostic_observer(std::function<void(std::string_view)> observateur);

}  // namespace kaldo
