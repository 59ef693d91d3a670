// The TLS a test server has made with its client, as the servers of flows
// that step past it (vless vision) use it: plaintext both ways, and at the
// step the bytes it has taken in but not handed out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenmoor::proxy::engine::testing {

class OuterTls {
 public:
  virtual ~OuterTls() = default;
  // The client's socket.
  virtual int fd() = 0;
  // Plaintext into `buffer`; 0 at the end or on a failure.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
  virtual bool Write(std::string_view plain) = 0;
  // Whether plaintext can be read without waiting for the socket.
  virtual bool Pending() = 0;
  // What follows the plaintext read so far, with TLS left behind: the rest
  // of the current record's plaintext, then the bytes taken off the socket
  // past that record.
  virtual std::string TakeRest() = 0;
  // close_notify.
  virtual void Shutdown() = 0;
};

}  // namespace wrenmoor::proxy::engine::testing
