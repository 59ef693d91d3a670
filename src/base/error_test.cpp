/*
 * Checks that errors match by identity rather than text, that this identity and a typed detail
 * survive wrapping and joining, and that Result carries either a value or such an error. Two
 * sentinels with equal text are shared by the tests. Half, Check and Chain pass one failure
 * through Result, Error and the early-return macro in turn.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace wrenmoor::base {
namespace {

const Error ErrSentinel = Error::New("sentinel");
// Has the same text as ErrSentinel, so an Is() that compared text would fail the tests below.
const Error ErrOther = Error::New("sentinel");

struct PortDetail : ErrorDetail {
  explicit PortDetail(int p) : port(p) {}
  int port;
};

TEST(ErrorTest, NilIsOkAndEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Wrap(e, "ctx").ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
}

TEST(ErrorTest, IdentitySurvivesTwoWrapsNotTheText) {
  Error once = Wrap(ErrSentinel, "open");
  Error twice = Wrap(once, "start");
  EXPECT_EQ(twice.message(), "start: open: sentinel");
  EXPECT_TRUE(twice.Is(ErrSentinel));
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(twice.Is(ErrOther)) << "same text, different identity";
  EXPECT_FALSE(ErrSentinel.Is(twice));
}

TEST(ErrorTest, JoinKeepsEveryIdentityOneLineEach) {
  // The empty Error in the middle adds no line, so three inputs give two lines.
  Error joined = Join({Wrap(ErrSentinel, "a"), Error(), ErrOther});
  EXPECT_EQ(joined.message(), "a: sentinel\nsentinel");
  EXPECT_TRUE(joined.Is(ErrSentinel));
  EXPECT_TRUE(joined.Is(ErrOther));
  EXPECT_TRUE(Wrap(joined, "outer").Is(ErrOther));
}

TEST(ErrorTest, WrapTwoCauses) {
  Error e = Wrap2("first: x; second: y", ErrSentinel, ErrOther);
  EXPECT_TRUE(e.Is(ErrSentinel));
  EXPECT_TRUE(e.Is(ErrOther));
}

TEST(ErrorTest, AsFindsTypedDetailThroughChain) {
  Error typed = Error::WithDetail("port in use", std::make_shared<PortDetail>(9922));
  // The detail sits below three layers: the wrap "listen", the join, and the wrap "api".
  Error wrapped = Wrap(Join({ErrSentinel, Wrap(typed, "listen")}), "api");
  const PortDetail* d = wrapped.As<PortDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->port, 9922);
  EXPECT_EQ(ErrSentinel.As<PortDetail>(), nullptr);
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Wrap(ErrSentinel, "odd"));
  return v / 2;
}

Error Check(int v) {
  auto r = Half(v);
  return r ? Error() : r.error();
}

Error Chain(int v) {
  WRENMOOR_RETURN_IF_ERROR(Check(v));
  return Error();
}

TEST(ResultTest, ValueOrError) {
  EXPECT_EQ(*Half(8), 4);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSentinel));
  EXPECT_TRUE(Chain(3).Is(ErrSentinel));
  EXPECT_TRUE(Chain(4).ok());
}

}  // namespace
}  // namespace wrenmoor::base
