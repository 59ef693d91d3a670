// The length-prefixed structures of TLS messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/big_endian.h"

namespace wrenmoor::proxy::engine::tls13 {

inline void PutUint24(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  base::PutUint16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// `width` bytes of length, then `body`.
inline std::string Prefixed(int width, std::string_view body) {
  std::string out;
  if (width == 1) out.push_back(static_cast<char>(body.size()));
  if (width == 2) base::PutUint16(out, static_cast<std::uint16_t>(body.size()));
  if (width == 3) PutUint24(out, body.size());
  out.append(body);
  return out;
}

inline std::string Extension(std::uint16_t type, std::string_view body) {
  std::string out;
  base::PutUint16(out, type);
  out += Prefixed(2, body);
  return out;
}

// A handshake message: its type and three bytes of length before `body`.
inline std::string HandshakeMessage(std::uint8_t type, std::string_view body) {
  std::string out(1, static_cast<char>(type));
  out += Prefixed(3, body);
  return out;
}

// A reader whose every read fails once the input runs short.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool empty() const { return at_ >= data_.size(); }
  std::size_t offset() const { return at_; }
  std::string_view Take(std::size_t n) {
    if (!ok_ || data_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    auto out = data_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::size_t Number(int width) {
    auto bytes = Take(static_cast<std::size_t>(width));
    std::size_t v = 0;
    for (char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
    return v;
  }
  std::string_view Block(int width) { return Take(Number(width)); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace wrenmoor::proxy::engine::tls13
