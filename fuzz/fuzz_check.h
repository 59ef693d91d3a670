// The fuzz targets' checks: a broken property aborts with the input's
// description, so the fuzzer records the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                                                      \
  do {                                                                                                              \
    if (!(cond)) {                                                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, std::string(what).c_str()); \
      std::abort();                                                                                                 \
    }                                                                                                               \
  } while (0)

namespace wrenmoor::fuzz {

// The input as text.
inline std::string_view Text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first `sep` (all of it when there is none).
inline std::string_view Head(std::string_view& rest, char sep) {
  auto at = rest.find(sep);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return head;
}

}  // namespace wrenmoor::fuzz
