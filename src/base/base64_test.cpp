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

TEST(Base64Test, AlphabetsAndPadding) {
  struct Case {
    std::string_view in;
    Base64Alphabet alphabet;
    bool padded;
    std::optional<std::string_view> out;  // nullopt: refused
  } cases[] = {
      {"", Base64Alphabet::kStandard, true, ""},
      {"", Base64Alphabet::kURLSafe, false, ""},
      {"--__", Base64Alphabet::kURLSafe, false, "\xfb\xef\xff"},
      {"++//", Base64Alphabet::kStandard, true, "\xfb\xef\xff"},
      {"++//", Base64Alphabet::kURLSafe, false, std::nullopt},
      {"--__", Base64Alphabet::kStandard, true, std::nullopt},
      {"QQ", Base64Alphabet::kStandard, false, "A"},
      {"QQ", Base64Alphabet::kStandard, true, std::nullopt},
      {"QQ==", Base64Alphabet::kStandard, false, std::nullopt},
      {"QUI", Base64Alphabet::kURLSafe, false, "AB"},
      {"QUI=", Base64Alphabet::kURLSafe, true, "AB"},
      {"Q", Base64Alphabet::kStandard, false, std::nullopt},
      {"Q===", Base64Alphabet::kStandard, true, std::nullopt},
      {"QQ=", Base64Alphabet::kStandard, true, std::nullopt},
      {"QQ==QQ==", Base64Alphabet::kStandard, true, std::nullopt},
      {"QR==", Base64Alphabet::kStandard, true, "A"},  // stray bits ignored
      {"Q\nU\r\nJD", Base64Alphabet::kStandard, false, "ABC"},
      {"QU JD", Base64Alphabet::kStandard, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in, c.alphabet, c.padded);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, *c.out) << c.in;
  }
  EXPECT_EQ(EncodeBase64("\xfb\xef\xff"
                         "A",
                         Base64Alphabet::kURLSafe, false),
            "--__QQ");
  EXPECT_EQ(EncodeBase64("\xfb\xef\xff"
                         "A",
                         Base64Alphabet::kStandard, true),
            "++//QQ==");
  EXPECT_EQ(EncodeBase64("AB", Base64Alphabet::kStandard, true), "QUI=");
}

}  // namespace
}  // namespace wrenmoor::base
