#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace wrenmoor::base {
namespace {

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Random, UUIDsAreVersion4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE(LowerHex(id[j])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Random, BytesAndHexAreFilledAndVary) {
  // Large requests are served in several pieces by the kernel.
  std::string a(100000, '\0'), b(100000, '\0');
  RandomBytes(a.data(), a.size());
  RandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(a.size() - 64), std::string(64, '\0'));

  const std::string h = RandomHex(6);
  ASSERT_EQ(h.size(), 12u);
  for (char c : h) EXPECT_TRUE(LowerHex(c)) << h;
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace wrenmoor::base
