#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace wrenmoor::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, const unsigned char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
}

}  // namespace

void RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kernels without getrandom: the library's device reads /dev/urandom.
      std::random_device rd;
      for (; n > 0; --n) *p++ = static_cast<unsigned char>(rd());
      return;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string NewUUID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  AppendHex(s, b, 4);
  s.push_back('-');
  AppendHex(s, b + 4, 2);
  s.push_back('-');
  AppendHex(s, b + 6, 2);
  s.push_back('-');
  AppendHex(s, b + 8, 2);
  s.push_back('-');
  AppendHex(s, b + 10, 6);
  return s;
}

std::string RandomHex(std::size_t n) {
  std::string bytes(n, '\0');
  RandomBytes(bytes.data(), n);
  std::string s;
  s.reserve(2 * n);
  AppendHex(s, reinterpret_cast<const unsigned char*>(bytes.data()), n);
  return s;
}

}  // namespace wrenmoor::base
