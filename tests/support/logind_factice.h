#pragma once
// A stand-in logind on a private bus: a dbus-daemon of its own, whose address
// becomes the system bus of this process (DBUS_SYSTEM_BUS_ADDRESS) while the
// object lives, and a service "org.freedesktop.login1" that answers Inhibit
// with the writing end of a pipe, as logind does, or refuses it.
#include <memory>
#include <string>
#include <vector>

namespace kaldo {

class LogindFactice {
 public:
  explicit LogindFactice(bool refuser = false);
  ~LogindFactice();
  LogindFactice(const LogindFactice&) = delete;
  LogindFactice& operator=(const LogindFactice&) = delete;

  // False when the bus or the service could not be started.
  bool pret() const;
  // The four arguments of every Inhibit call, in order.
  std::vector<std::vector<std::string>> appels() const;
  // The lock of call `i` is still held (its pipe is not closed).
  bool tenu(size_t i) const;
  // Waits (at most `ms`) until the lock of call `i` is closed by the caller.
  bool relache(size_t i, int ms) const;

  struct Interne;

 private:
  std::unique_ptr<Interne> i_;
};

}  // namespace kaldo
