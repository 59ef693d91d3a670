#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenmoor::base::log {
namespace {

TEST(Log, LineTextQuotesValuesThatNeedIt) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatLine("INFO", "started", {}), "INFO started"},
      {FormatLine("WARN", "refresh failed", {{"id", "p1"}, {"tries", 3}, {"ok", false}}),
       "WARN refresh failed id=p1 tries=3 ok=false"},
      {FormatLine("ERROR", "save", {{"path", "/a b/c"}, {"err", "say \"no\""}, {"empty", ""}}),
       R"(ERROR save path="/a b/c" err="say \"no\"" empty="")"},
      {FormatLine("INFO", "x", {{"k", "a=b"}, {"nl", "one\ntwo"}, {"han", "中文"}}),
       R"(INFO x k="a=b" nl="one\ntwo" han=中文)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, OneStampedLinePerCallOnStandardError) {
  ::testing::internal::CaptureStderr();
  Info("first", {{"n", 1}});
  Error("second");
  const std::string out = ::testing::internal::GetCapturedStderr();
  // 2006/01/02 15:04:05 INFO first n=1
  ASSERT_EQ(out.size(), 20 + std::string("INFO first n=1\n").size() + 20 + std::string("ERROR second\n").size()) << out;
  const std::string lines[] = {out.substr(0, out.find('\n') + 1), out.substr(out.find('\n') + 1)};
  const std::string texts[] = {"INFO first n=1\n", "ERROR second\n"};
  for (int i = 0; i < 2; ++i) {
    const std::string& l = lines[i];
    EXPECT_EQ(l.substr(20), texts[i]) << l;
    for (std::size_t j : {4u, 7u}) EXPECT_EQ(l[j], '/') << l;
    for (std::size_t j : {13u, 16u}) EXPECT_EQ(l[j], ':') << l;
    EXPECT_EQ(l[10], ' ') << l;
  }
}

}  // namespace
}  // namespace wrenmoor::base::log
