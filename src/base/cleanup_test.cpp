#include "base/cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenmoor::base {
namespace {

TEST(CleanupsTest, RunInReverseOnceEachAndDismissedNever) {
  std::string order;
  {
    Cleanups cleanups;
    cleanups.Add([&] { order += "lock "; });
    const auto backup = cleanups.Add([&] { order += "backup "; });
    cleanups.Add([&] { order += "file "; });
    cleanups.Dismiss(backup);
  }
  EXPECT_EQ(order, "file lock ");

  order.clear();
  Cleanups early;
  early.Add([&] { order += "a "; });
  early.Add([&] { order += "b "; });
  early.Run();
  early.Run();
  EXPECT_EQ(order, "b a ");
}

}  // namespace
}  // namespace wrenmoor::base
