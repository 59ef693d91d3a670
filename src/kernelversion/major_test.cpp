#include "kernelversion/major.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernelversion/supported.h"

namespace wrenmoor::kernelversion {
namespace {

TEST(MajorTest, Table) {
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"140.0.7339.128", 140},
      {"140", 140},
      {"1.2.3.4", 1},
      {"1.2.3.4.5", 0},
      {"0.1", 0},
      {"0", 0},
      {"140.01", 0},
      {"140.0", 140},
      {".140", 0},
      {"140.", 0},
      {"140..1", 0},
      {"+140", 0},
      {"-140", 0},
      {" 140", 0},
      {"140a", 0},
      {"１４０", 0},  // full-width digits are not ASCII digits
      {"140.4294967296", 0},
      {"4294967295", 4294967295LL},
      {"4294967296", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {"1." + std::string(38, '1'), 0},  // 40 bytes, but a part above 32 bits
      {"1.1.1." + std::string(34, '0'), 0},
      {"1.0.0." + std::string(1, '9'), 1},
      {std::string(20, '1') + "." + std::string(20, '1'), 0},  // 41 bytes
      {"12345678.12345678.12345678.1234567890", 12345678},
      {"4294967295.4294967295.4294967295.4294967", 4294967295LL},  // exactly 40 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(Major(c.in), c.want) << '"' << c.in << '"';
  EXPECT_EQ(Major(std::string(41, '1')), 0);
  EXPECT_EQ(Major("1.1.1.11111111"), 1);
}

TEST(SupportedTest, MajorsFrom140NewestFirst) {
  EXPECT_FALSE(Supported("139.0.7339.128"));
  EXPECT_TRUE(Supported("140"));
  EXPECT_FALSE(Supported("abc"));
  EXPECT_FALSE(Supported(""));
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{"139", "146", "140", "146", "1000", "abc", "150.0.1", "145"}, {"1000", "150.0.1", "146", "145", "140"}},
      {{"139.0", "150.0.1", "148", "150.0.1"}, {"150.0.1", "148"}},
      {{"150.0.7", "150.0.10", "150.1"}, {"150.1", "150.0.10", "150.0.7"}},
      {{"150", "150.0", "151.01"}, {"150", "150.0"}},  // equal versions keep their order
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SupportedNewestFirst(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace wrenmoor::kernelversion
