#pragma once
// What the server is known to have read of the messages a session carries.
// A message counts as read only on the server's own word: its answer to that
// message or to one handed over after it (the server reads a connection in
// order), the answer to the POST that carried it, or the answer to our
// close. Written is not read: the layers below take a message at once, and
// the TCP acknowledging it may be a proxy's, in front of a server that never
// gets it. What is not known read when the connection ends goes back to its
// caller (the socket.io layer's hand-backs). Not thread-safe: the session
// guards it.
#include <cstdint>

namespace kaldo::sio {

class SuiviRemise {
 public:
  // The next message handed over: its number (1, 2, …).
  uint64_t confier() { return ++confies_; }
  // Message `n` has left for the link.
  void ecrit(uint64_t n);
  // The server answered message `n`, or what carried it, or what came after
  // it: it has read every message up to `n` (never more than was handed
  // over). True when that moved what is known read.
  bool lu(uint64_t n);
  // The server answered our close: it has read every message written before
  // it (what was handed over and never written, it never had). True when
  // that moved what is known read.
  bool fermeture_repondue() { return lu(ecrits_); }

  uint64_t confies() const { return confies_; }
  uint64_t ecrits() const { return ecrits_; }
  // Every message up to this one is known read (0: none).
  uint64_t lus() const { return lus_; }

 private:
  uint64_t confies_ = 0, ecrits_ = 0, lus_ = 0;
};

}  // namespace kaldo::sio
