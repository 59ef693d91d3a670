#include "base/result.h"

#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace wrenmoor::base {
namespace {

const Error kBoom = Error::New("boom");

Result<std::unique_ptr<int>> Make(bool fail) {
  if (fail) return Fail(Errorf("make: %w", kBoom));
  return std::make_unique<int>(7);
}

Error Step(bool fail) { return fail ? Errorf("step: %w", kBoom) : Error(); }

// Both macros in a function returning Error and in one returning Result<T>;
// the value is moved out, so a move-only type works.
Error UseInError(bool fail_make, bool fail_step) {
  WRENMOOR_ASSIGN_OR_RETURN(auto value, Make(fail_make));
  WRENMOOR_RETURN_IF_ERROR(Step(fail_step));
  return *value == 7 ? Error() : Error::New("wrong value");
}

Result<std::string> UseInResult(bool fail_make, bool fail_step) {
  std::unique_ptr<int> value;
  WRENMOOR_ASSIGN_OR_RETURN(value, Make(fail_make));
  WRENMOOR_RETURN_IF_ERROR(Step(fail_step));
  return std::to_string(*value);
}

TEST(ResultMacrosTest, PropagateFromEitherShape) {
  struct Case {
    bool fail_make, fail_step;
    std::string want_error;  // empty: success
  } cases[] = {
      {false, false, ""},
      {true, false, "make: boom"},
      {false, true, "step: boom"},
  };
  for (const auto& c : cases) {
    Error err = UseInError(c.fail_make, c.fail_step);
    auto res = UseInResult(c.fail_make, c.fail_step);
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(*res, "7");
      continue;
    }
    EXPECT_EQ(err.message(), c.want_error);
    EXPECT_TRUE(err.Is(kBoom));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want_error);
    EXPECT_TRUE(res.error().Is(kBoom));
  }
}

TEST(ResultHelpersTest, FailAsFailedErrorOf) {
  Error as_error = FailAs<Error>(kBoom);
  Result<int> as_result = FailAs<Result<int>>(kBoom);
  EXPECT_TRUE(Failed(as_error));
  EXPECT_TRUE(Failed(as_result));
  EXPECT_FALSE(Failed(Result<int>(3)));
  EXPECT_TRUE(ErrorOf(as_error).Is(kBoom));
  EXPECT_TRUE(ErrorOf(as_result).Is(kBoom));
}

}  // namespace
}  // namespace wrenmoor::base
