// Helpers of the generator's tests: requests from JSON text and the message
// of a refusal without its sentinel.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "chromium/launch.h"
#include "fingerprint/larkspire/generator.h"

namespace wrenmoor::fingerprint::larkspire::testing {

inline FlatMap Req(std::string_view text) {
  auto parsed = jsonutil::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : FlatMap::object();
}

// The request with the members of `extra` set over it.
inline FlatMap With(std::string_view request, std::string_view extra) {
  FlatMap out = Req(request);
  const FlatMap more = Req(extra);
  for (auto it = more.begin(); it != more.end(); ++it) out[it.key()] = it.value();
  return out;
}

// "<ok>" for nil, else the message after the sentinel's text.
inline std::string Message(const base::Error& err) {
  if (!err) return "<ok>";
  EXPECT_TRUE(err.Is(chromium::ErrInvalidFingerprintRequest)) << err.message();
  const std::string prefix = "invalid local fingerprint request: ";
  const std::string& text = err.message();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : "<" + text + ">";
}

template <class T>
std::string Refusal(const base::Result<T>& r) {
  return r ? "<accepted>" : Message(r.error());
}

}  // namespace wrenmoor::fingerprint::larkspire::testing
