// Reads a handshake from a stream through a buffer; what was read beyond
// the handshake stays in the buffer for the relay.
#pragma once

#include <string>

#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::net {

class HandshakeReader {
 public:
  explicit HandshakeReader(Stream& stream) : stream_(stream) {}

  // Exactly n bytes, or an error (end of stream included).
  Task<base::Result<std::string>> ReadExactly(std::size_t n);
  // Bytes up to and including `delimiter`, at most `limit` bytes.
  Task<base::Result<std::string>> ReadUntil(std::string_view delimiter, std::size_t limit);
  // One byte.
  Task<base::Result<unsigned char>> ReadByte();
  // What was read but not yet taken.
  std::string TakeRest() { return std::exchange(buffer_, {}); }

 private:
  Task<base::Error> Fill();
  Stream& stream_;
  std::string buffer_;
};

}  // namespace wrenmoor::proxy::engine::net
