#pragma once
// Non-cryptographic random numbers (pacing delays, pauses, jitter); seedable so
// tests are deterministic.
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace kaldo {

class Aleatoire {
 public:
  virtual ~Aleatoire() = default;
  // A whole number drawn uniformly in [min, max] (min when max < min).
  virtual uint64_t entre(uint64_t min, uint64_t max) = 0;
  // A real number drawn uniformly in [min, max).
  virtual double reel(double min, double max) = 0;
};

class AleatoireGraine final : public Aleatoire {
 public:
  explicit AleatoireGraine(uint64_t graine) : gen_(graine) {}
  uint64_t entre(uint64_t min, uint64_t max) override {
    if (max <= min) return min;
    std::lock_guard<std::mutex> g(m_);
    return std::uniform_int_distribution<uint64_t>(min, max)(gen_);
  }
  double reel(double min, double max) override {
    if (!(max > min)) return min;
    std::lock_guard<std::mutex> g(m_);
    return std::uniform_real_distribution<double>(min, max)(gen_);
  }

 private:
  std::mutex m_;
  std::mt19937_64 gen_;
};

// The process's source, seeded from the system.
std::shared_ptr<Aleatoire> aleatoire_systeme();

}  // namespace kaldo
