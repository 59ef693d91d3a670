#include "proxy/engine/outbound/snell/snell.h"

#include <gtest/gtest.h>

#include "proxy/engine/testing/engine_fixture.h"

namespace wrenmoor::proxy::engine::outbound {
namespace {

namespace t = engine::testing;

TEST(Snell, EveryVersionIsRefusedByName) {
  struct Case {
    std::string members;
    std::string error;
  } cases[] = {
      {"", "snell: version 4 is not available in this build: no published wire format"},
      {R"(,"version":6)", "snell: version 6 is not available in this build"},
      {R"(,"version":"6")", "snell: version 6 is not available in this build"},
      {R"(,"version":4,"obfs_mode":"http","obfs_host":"example.com","reuse":true,"userkey":"k","mode":"m")",
       "snell: version 4 is not available"},
      {R"(,"version":5)", "unknown snell version 5"},
      {R"(,"obfs_mode":"ws")", "unknown mode \"ws\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    t::TestEngine engine;
    auto err =
        engine.Start(R"([{"type":"snell","tag":"snell","server":"127.0.0.1","server_port":1,"psk":"0123456789ab")" +
                         c.members + "}]",
                     "snell");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::outbound
