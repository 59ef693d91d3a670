#include "kernelversion/major.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace wrenmoor::kernelversion
