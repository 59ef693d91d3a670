#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace wrenmoor::base {
namespace {

TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;  // nullopt: refused
    std::string_view canonical = "";      // when it differs from `in`
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QU\nJD\r\n", "ABC", "QUJD"},
      {"QQ=\n=", "A", "QQ=="},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QUJ=", std::nullopt},  // stray bits
      {"QQ==\nQQ==", std::nullopt},
      {"QU=D", std::nullopt},
      {"QUJD=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64Strict(c.in);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
    EXPECT_EQ(EncodeBase64(*got), c.canonical.empty() ? c.in : c.canonical) << c.in;
  }
}

}  // namespace
}  // namespace wrenmoor::base
