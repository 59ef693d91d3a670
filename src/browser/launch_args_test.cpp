// The launch's own checks of what a profile brings: extra kernel arguments
// and the kernel environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/launch.h"

namespace wrenmoor::browser {
namespace {

using namespace std::string_literals;

TEST(LaunchArgs, ExtraArguments) {
  const struct {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"--lang=de", "--user-data-dirs=/x", "--remote-debugging-portal"}, ""},  // longer names pass
      {{"--lang=de", "--User-Data-Dir=/tmp/other"}, "额外启动参数不能覆盖受管参数 --User-Data-Dir"},
      {{"--REMOTE-DEBUGGING-PORT"}, "额外启动参数不能覆盖受管参数 --REMOTE-DEBUGGING-PORT"},
      {{"--lang=d\0e"s}, "启动参数不能包含空字符"},
      // The first failing argument decides, even before a later managed one.
      {{"--a=\0"s, "--gpu-launcher=x"}, "启动参数不能包含空字符"},
      {{"--Extended-Parameters=\0"s}, "额外启动参数不能覆盖受管参数 --Extended-Parameters"},
  };
  for (const auto& c : cases) {
    const base::Error err = ValidateLarkspireNativeArgs(c.args);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.args.back();
  }
}

TEST(LaunchArgs, Environment) {
  const std::vector<std::string> base{"PATH=/bin", "LANG=C", "lang=x", "TZ=UTC", "NOVALUE"};
  EXPECT_EQ(FilterLarkspireNativeEnvironment(base, {"LANG=de_DE.UTF-8"}, {"TZ", "NOVALUE"}, false),
            (std::vector<std::string>{"PATH=/bin", "lang=x", "LANG=de_DE.UTF-8"}));
  EXPECT_EQ(FilterLarkspireNativeEnvironment(base, {"LANG=de_DE.UTF-8"}, {"path"}, true),
            (std::vector<std::string>{"TZ=UTC", "NOVALUE", "LANG=de_DE.UTF-8"}));
  ::setenv("WRENMOOR_LAUNCH_TEST", "1", 1);
  const auto own = LarkspireNativeEnvironment({"WRENMOOR_LAUNCH_SET=2"}, {"WRENMOOR_LAUNCH_TEST"});
  EXPECT_EQ(std::count(own.begin(), own.end(), "WRENMOOR_LAUNCH_TEST=1"), 0);
  EXPECT_EQ(own.back(), "WRENMOOR_LAUNCH_SET=2");
  ::unsetenv("WRENMOOR_LAUNCH_TEST");
}

}  // namespace
}  // namespace wrenmoor::browser
