// The proxy test route against real peers: a failed test answers 502 with
// the stage and reason of the probe that failed, in the request's language.
#include <gtest/gtest.h>

#include <atomic>

#include "db/proxies.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/http_server.h"
#include "services/localapi/localapi_testutil.h"
#include "services/probe_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

using jsonutil::Json;
using proxy::testing::Reply;

class LocalAPIProxyTestRouteTest : public testing::LocalAPIServerTest {
 protected:
  std::string Saved(const std::string& name, std::uint16_t port, const std::string& user = "",
                    const std::string& password = "") {
    db::Proxy p{.Name = name, .Protocol = "socks5", .Host = "127.0.0.1", .Port = port};
    p.Username = user;
    p.Password = password;
    auto created = db::Proxies(*db_).CreateProxy(p);
    EXPECT_TRUE(created.ok());
    return p.ID;
  }

  std::atomic<int> trace_status_{200};
  testing::ProbeServer probes_{[this](const proxy::testing::Request&) {
    return Reply{.status = trace_status_.load(), .body = "fl=1\nip=81.2.69.160\nloc=GB\n"};
  }};
};

TEST_F(LocalAPIProxyTestRouteTest, AFailedTestNamesItsStageAndReason) {
  proxy::engine::testing::Peer guarded;
  const std::uint16_t guarded_port = proxy::engine::testing::FreePort();
  std::string error;
  ASSERT_TRUE(guarded.Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(guarded_port), "-u", "alice", "-P", "right-secret"},
      guarded_port, &error))
      << error;
  const std::uint16_t closed = proxy::engine::testing::FreePort();

  struct Case {
    const char* what;
    std::string id;
    int trace_status;
    const char* english;
    const char* chinese;
  };
  const std::vector<Case> cases = {
      {"closed port", Saved("closed", closed), 200,
       "Proxy connectivity test failed: Proxy check (latency check): Connection refused",
       "代理连通性测试失败：代理检测（延迟检测）：连接被拒绝"},
      {"wrong password", Saved("wrong", guarded_port, "alice", "wrong-secret"), 200,
       "Proxy connectivity test failed: Proxy check (latency check): Proxy forwarding failed; the cause could not be "
       "determined",
       "代理连通性测试失败：代理检测（延迟检测）：代理转发失败，原因未能确定"},
      {"trace refused", Saved("right", guarded_port, "alice", "right-secret"), 403,
       "Proxy connectivity test failed: Proxy check (exit check): The exit check returned HTTP 403",
       "代理连通性测试失败：代理检测（出口检测）：出口检测返回 HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace_status_ = c.trace_status;
    for (const auto& [language, message] : {std::pair{"en", c.english}, std::pair{"zh-CN", c.chinese}}) {
      auto answer = Authed("POST", "/api/v1/proxies/" + c.id + "/test", std::nullopt,
                           {std::string("Accept-Language: ") + language});
      EXPECT_EQ(answer.status, 502) << answer.body;
      const Json body = testing::BodyOf(answer);
      EXPECT_EQ(body["error"].value("code", ""), "proxy_test_failed") << answer.body;
      EXPECT_EQ(body["error"].value("message", ""), message) << answer.body;
    }
  }
  // The same peer with the right password and a trace that answers passes.
  trace_status_ = 200;
  auto passed = Authed("POST", "/api/v1/proxies/" + cases[2].id + "/test");
  EXPECT_EQ(passed.status, 200) << passed.body;
}

}  // namespace
}  // namespace wrenmoor::services::localapi
