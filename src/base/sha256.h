// SHA-256 over data given piece by piece or in one call, as lower-case
// hexadecimal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenmoor::base {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest of everything given so far; the stream is finished after it.
  std::string Hex();

 private:
  void* ctx_;
};

// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace wrenmoor::base
