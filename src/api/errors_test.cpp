#include "api/errors.h"

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/context.h"
#include "base/strconv.h"
#include "chromium/launch.h"
#include "chromium/registry.h"
#include "db/errors.h"

namespace wrenmoor::api {
namespace {

TEST(Classification, FindsEachKnownIdentityThroughWrapping) {
  const ProfileLaunchCheckError refused{
      .Failure = {409, "launch_check_warning", "review"},
      .Check = {.profile_id = "p1", .status = "ready", .warning_count = 1},
  };
  const base::Error sentinel = base::Error::New("service's own");
  Backend backend;
  backend.ClassifyError = [&](const base::Error& err) -> std::optional<APIError> {
    if (err.Is(sentinel)) return APIError{418, "own", "Own"};
    return std::nullopt;
  };
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {APIError{502, "proxy_test_failed", "x"}.AsError(), 502, "proxy_test_failed"},
      {refused.AsError(), 409, "launch_check_warning"},
      {ErrRequestCanceled, 408, "request_canceled"},
      {base::ErrCanceled, 408, "request_canceled"},
      {base::ErrDeadlineExceeded, 504, "request_timeout"},
      {db::ErrNotFound, 404, "not_found"},
      {chromium::ErrUnknownKernel, 422, "unknown_kernel_family"},
      {chromium::ErrInvalidFingerprintRequest, 422, "invalid_configuration"},
      {sentinel, 418, "own"},
      {base::Error::New("anything"), 500, "internal_error"},
  };
  for (const auto& c : cases) {
    const APIError got = ClassifyError(backend, base::Wrap(base::Wrap(c.err, "outer"), "outermost"));
    EXPECT_EQ(got.Status, c.status) << c.err.message();
    EXPECT_EQ(got.Code, c.code) << c.err.message();
  }
}

TEST(Classification, ALaunchCheckRefusalKeepsItsReport) {
  const ProfileLaunchCheckError refused{.Failure = {422, "launch_check_failed", "Browser launch checks failed"},
                                        .Check = {.profile_id = "p1", .status = "blocked", .error_count = 2}};
  const base::Error err = base::Wrap(refused.AsError(), "launch");
  EXPECT_EQ(refused.AsError().message(), "Browser launch checks failed");
  auto found = FindProfileLaunchCheckError(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Check.status, "blocked");
  EXPECT_EQ(found->Check.error_count, 2);
  EXPECT_FALSE(FindProfileLaunchCheckError(APIError{409, "c", "m"}.AsError()));
}

}  // namespace
}  // namespace wrenmoor::api
