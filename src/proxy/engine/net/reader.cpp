#include "proxy/engine/net/reader.h"

#include <utility>

#include "proxy/engine/net/tcp.h"

namespace wrenmoor::proxy::engine::net {

Task<base::Error> HandshakeReader::Fill() {
  char chunk[4096];
  auto read = co_await stream_.ReadSome(asio::buffer(chunk));
  buffer_.append(chunk, read.bytes);
  if (read.bytes == 0) co_return NetError("read", read.ec ? read.ec : ErrorCode(asio::error::eof));
  co_return base::kOk;
}

Task<base::Result<std::string>> HandshakeReader::ReadExactly(std::size_t n) {
  while (buffer_.size() < n) {
    if (auto err = co_await Fill()) co_return base::Fail(err);
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  co_return out;
}

Task<base::Result<std::string>> HandshakeReader::ReadUntil(std::string_view delimiter, std::size_t limit) {
  std::size_t searched = 0;
  for (;;) {
    auto at = buffer_.find(delimiter, searched);
    if (at != std::string::npos && at + delimiter.size() <= limit) {
      std::string out = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      co_return out;
    }
    if (buffer_.size() >= limit) co_return base::Fail(base::Error::New("handshake too long"));
    searched = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    if (auto err = co_await Fill()) co_return base::Fail(err);
  }
}

Task<base::Result<unsigned char>> HandshakeReader::ReadByte() {
  auto one = co_await ReadExactly(1);
  if (!one) co_return base::Fail(one.error());
  co_return static_cast<unsigned char>((*one)[0]);
}

}  // namespace wrenmoor::proxy::engine::net
