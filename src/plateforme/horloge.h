#pragma once
// Time: a monotonic clock for delays, time-outs and silences; unix seconds for
// everything stored or sent. Injectable so tests drive time themselves.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kaldo {

class Horloge {
 public:
  virtual ~Horloge() = default;
  // Milliseconds on a monotonic clock with an arbitrary origin.
  virtual uint64_t monotone_ms() const = 0;
  // Whole seconds since 1970-01-01 00:00 UTC; 0 when the clock reads earlier.
  virtual uint64_t secondes_unix() const = 0;
  // Milliseconds since 1970-01-01 00:00 UTC (identifiers made of the time).
  virtual uint64_t millisecondes_unix() const { return secondes_unix() * 1000; }
};

class HorlogeSysteme final : public Horloge {
 public:
  uint64_t monotone_ms() const override;
  uint64_t secondes_unix() const override;
  uint64_t millisecondes_unix() const override;
};

// The clock of the whole process.
std::shared_ptr<Horloge> horloge_systeme();

// A clock that moves only when told to.
class HorlogeFactice final : public Horloge {
 public:
  explicit HorlogeFactice(uint64_t unix_s = 1'700'000'000, uint64_t mono_ms = 1'000'000)
      : mono_ms_(mono_ms), unix_ms_(unix_s * 1000) {}
  uint64_t monotone_ms() const override { return mono_ms_.load(); }
  uint64_t secondes_unix() const override { return unix_ms_.load() / 1000; }
  uint64_t millisecondes_unix() const override { return unix_ms_.load(); }
  // Moves both clocks forward.
  void avancer_ms(uint64_t ms) {
    mono_ms_ += ms;
    unix_ms_ += ms;
  }
  void avancer_s(double s) { avancer_ms(static_cast<uint64_t>(s * 1000.0 + 0.5)); }
  void regler_unix(uint64_t unix_s) { unix_ms_ = unix_s * 1000; }

 private:
  std::atomic<uint64_t> mono_ms_;
  std::atomic<uint64_t> unix_ms_;
};

}  // namespace kaldo
