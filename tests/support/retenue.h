#pragma once
// Holds a thread at a chosen point until the test lets it go: the held thread
// calls `tenir`, the test `attendre_tenue`, then `liberer`.
#include <condition_variable>
#include <mutex>

namespace kaldo::essai {

class Retenue {
 public:
  void tenir() {
    std::unique_lock<std::mutex> l(m_);
    tenue_ = true;
    c_.notify_all();
    c_.wait(l, [this] { return libre_; });
  }
  void attendre_tenue() {
    std::unique_lock<std::mutex> l(m_);
    c_.wait(l, [this] { return tenue_; });
  }
  void liberer() {
    std::lock_guard<std::mutex> g(m_);
    libre_ = true;
    c_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool tenue_ = false, libre_ = false;
};

}  // namespace kaldo::essai
