#pragma once
// Diagnostics: one line each on standard error, nothing else (no time stamp,
// no level, no log file).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kaldo {

// Writes `ligne` followed by a newline, in one write, so lines of several
// threads never mix.
void diagnostic(std::string_view ligne);

// Outside text quoted in a diagnostic (a reader's error naming a file's value,
// a peer's message) keeps at most this many bytes.
inline constexpr size_t CITATION_OCTETS_MAX = 300;

// `texte` as a line may quote it: unchanged when it has at most `max` bytes,
// else its first bytes up to `max`, cut on a UTF-8 character boundary,
// followed by "… [coupé, N octets]" (N the whole length).
std::string citation(std::string_view texte, size_t max = CITATION_OCTETS_MAX);

// A broken invariant: one line on standard error, then the process ends at
// once, whatever the thread.
[[noreturn]] void invariant_rompu(std::string_view ligne);

// Tests: every line also goes to `observateur` (empty function: stop).
void diagnostic_observer(std::function<void(std::string_view)> observateur);

}  // namespace kaldo
