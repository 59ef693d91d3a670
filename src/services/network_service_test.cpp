/*
 * Runs the connectivity check against a local HTTP server, so the tests themselves fix the
 * statuses, redirects and trace bodies it meets. The fixture registers the paths, a test picks its
 * targets and may swap the trace reply, and Check() builds a fresh service, runs it once and hands
 * back the result for comparison. Targets and trace are judged apart: the status comes from the
 * targets, while the address, its latency and its error come from the trace. The trace line
 * scanner is also fed directly, with no server between.
 */
#include "services/network_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "jsonutil/record.h"
#include "proxy/testing/http_server.h"
#include "services/direct_http.h"
#include "services/probe_testutil.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;

// Holds the server, the data directory and the proxy trap for one test. The trap is examined in
// the destructor body, which runs before the members are destroyed, so the count covers the
// requests of the whole test.
class NetworkServiceTest : public ::testing::Test {
 protected:
  // "/ok" answers 204, a success without a body, and "/moved" leads there by a 302. The Location
  // is built when the request comes in, from the server's own address.
  NetworkServiceTest() {
    server_.Handle("/ok", [](const Request&) { return Reply{.status = 204}; });
    server_.Handle("/missing", [](const Request&) { return Reply{.status = 404}; });
    server_.Handle("/moved", [this](const Request&) {
      return Reply{.status = 302, .headers = {{"Location", server_.Url("/ok")}}};
    });
    // The reply is copied out under the lock because Trace() may replace it between checks while
    // the server is running.
    server_.Handle("/trace", [this](const Request&) {
      std::lock_guard lock(mu_);
      return trace_;
    });
  }
  // The check goes direct even when the environment names a proxy.
  ~NetworkServiceTest() override { EXPECT_EQ(proxy_trap_.Connections(), 0u) << "the proxy was used"; }

  void Trace(Reply reply) {
    std::lock_guard lock(mu_);
    trace_ = std::move(reply);
  }
  NetworkCheckTarget Target(const std::string& id, const std::string& path, const std::string& method = "") {
    return NetworkCheckTarget{.ID = id, .Label = "label " + id, .URL = server_.Url(path), .Method = method};
  }
  // The default target is replaced by a local one, so a test with an empty target list does not
  // leave the machine. The data directory starts without a GeoLite database; a test that wants a
  // location installs one first.
  NetworkCheckResult Check(std::vector<NetworkCheckTarget> targets) {
    NetworkServiceOptions options{.data_dir = dir_.path(), .trace_url = server_.Url("/trace"), .targets = targets};
    options.default_target = Target("chrome_web_store", "/ok");
    return NetworkService(options).CheckConnectivity();
  }

  base::testing::TempDir dir_;
  proxy::testing::TestHttpServer server_;
  proxy::testing::EnvironmentProxyTrap proxy_trap_{{"http_proxy", "HTTP_PROXY"}};
  std::mutex mu_;
  Reply trace_{.body = "fl=1\nh=www\nip=81.2.69.160\nloc=GB\n"};
};

// A target that redirects to a good page counts as OK, which is why "/ok" and "/moved" together
// give 2 of 2 and "connected". One OK of two gives "degraded", none gives "offline".
TEST_F(NetworkServiceTest, StatusFollowsTheTargets) {
  struct Case {
    std::string name;
    std::vector<NetworkCheckTarget> targets;
    std::string status;
    int ok;
  } cases[] = {
      {"all answer", {Target("a", "/ok"), Target("b", "/moved")}, "connected", 2},
      {"one of two", {Target("a", "/ok"), Target("b", "/missing")}, "degraded", 1},
      {"none", {Target("a", "/missing")}, "offline", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Check(c.targets);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.OKCount, c.ok);
    EXPECT_EQ(result.Total, static_cast<int>(c.targets.size()));
    ASSERT_EQ(result.Items.size(), c.targets.size());
    // Items keep the order of the targets, so a caller can match them by position.
    for (std::size_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(result.Items[i].ID, c.targets[i].ID);
    // The IP was found all the same.
    EXPECT_EQ(result.CurrentIP, "81.2.69.160");
    EXPECT_TRUE(result.CurrentIPLatencyMs.has_value());
    EXPECT_EQ(result.CurrentIPError, "");
  }
}

TEST_F(NetworkServiceTest, TargetItems) {
  // Nothing listens at this address, so the request is sent towards it but no answer comes back.
  const std::string refused = proxy::testing::ClosedLoopbackURL("/gone");
  auto result = Check({Target("ok", "/ok"), Target("missing", "/missing"), Target("moved", "/moved", "GET"),
                       NetworkCheckTarget{.ID = "refused", .URL = refused},
                       NetworkCheckTarget{.ID = "bad method", .URL = server_.Url("/ok"), .Method = "GE T"}});
  ASSERT_EQ(result.Items.size(), 5u);
  const auto& ok = result.Items[0];
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.StatusCode, 204);
  EXPECT_EQ(ok.Label, "label ok");
  EXPECT_EQ(ok.URL, server_.Url("/ok"));
  EXPECT_GE(ok.LatencyMs, 1);  // even when the answer took less than a millisecond
  EXPECT_EQ(ok.Error, "");

  const auto& missing = result.Items[1];
  EXPECT_FALSE(missing.OK);
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Error, "HTTP 404");

  const auto& moved = result.Items[2];
  EXPECT_TRUE(moved.OK) << moved.Error;
  // The status is that of the page at the end of the redirect, 204, not the 302 on the way.
  EXPECT_EQ(moved.StatusCode, 204);

  const auto& failed = result.Items[3];
  EXPECT_FALSE(failed.OK);
  // A zero status tells a target that gave no answer from one that answered with an error such as
  // 404; the latency is still measured.
  EXPECT_EQ(failed.StatusCode, 0);
  EXPECT_GE(failed.LatencyMs, 1);
  // Just the front of the message is compared: the method, written "Head", and the quoted URL. The
  // cause after the colon is the part that can differ between systems.
  EXPECT_TRUE(failed.Error.starts_with("Head \"" + refused + "\": ")) << failed.Error;

  const auto& unbuilt = result.Items[4];
  // The space makes "GE T" an invalid HTTP method, so the item fails before a request is sent.
  // That is why its latency stays 0 instead of being raised to 1.
  EXPECT_EQ(unbuilt.Error, "net/http: invalid method \"GE T\"");
  EXPECT_EQ(unbuilt.LatencyMs, 0);

  // Targets are asked with HEAD unless told otherwise, and as Wrenmoor.
  for (const auto& request : server_.Requests()) {
    // The trace request lands on the same server but is not a target, so it is left out of this
    // comparison.
    if (request.path == "/trace") continue;
    EXPECT_EQ(request.Header("User-Agent"), "Wrenmoor/1.0");
  }
  // Five targets leave two HEAD requests here: "moved" uses GET, "refused" goes to another
  // address, and "bad method" is not sent at all.
  int heads = 0;
  for (const auto& request : server_.Requests()) heads += request.method == "HEAD" ? 1 : 0;
  EXPECT_EQ(heads, 2);  // "/ok" and "/missing"; the redirect was asked for with GET
}

TEST_F(NetworkServiceTest, AnEmptyTargetListChecksTheDefaultTarget) {
  // With no targets the service falls back to options.default_target, which Check() has pointed at
  // "/ok".
  auto result = Check({});
  ASSERT_EQ(result.Items.size(), 1u);
  EXPECT_EQ(result.Items[0].ID, "chrome_web_store");
  EXPECT_EQ(result.Status, "connected");
  // The built-in default is compared by value alone, without a request to the real site.
  EXPECT_EQ(DefaultNetworkCheckTarget().ID, "chrome_web_store");
  EXPECT_EQ(DefaultNetworkCheckTarget().Label, "Chrome Web Store");
  EXPECT_EQ(DefaultNetworkCheckTarget().URL, "https://chromewebstore.google.com/");
  EXPECT_EQ(DefaultNetworkCheckTarget().Method, "");
}

// Each body or status is served as the trace while one good target is checked. A 302 without a
// Location still has its body read for an address, whereas 404 and 500 become errors even if the
// body holds an ip line. The 70000-byte line ends the scan, so the good line after it is not used.
TEST_F(NetworkServiceTest, CurrentIPFromTheTrace) {
  struct Case {
    std::string name;
    Reply reply;
    std::string ip;
    std::string error;
  } cases[] = {
      {"ip line last", Reply{.body = "fl=1\nh=www\nloc=GB\nip=81.2.69.160"}, "81.2.69.160", ""},
      {"ip line first, CRLF", Reply{.body = "ip=2001:db8::1\r\nts=1\r\n"}, "2001:db8::1", ""},
      {"empty ip line skipped", Reply{.body = "ip=\nfl=1\nip=81.2.69.161\n"}, "81.2.69.161", ""},
      {"only an empty ip line", Reply{.body = "fl=1\nip=\n"}, "", "ip not found"},
      {"no ip line", Reply{.body = "fl=1\n"}, "", "ip not found"},
      {"server error", Reply{.status = 500, .body = "ip=81.2.69.160\n"}, "", "HTTP 500"},
      {"not found", Reply{.status = 404}, "", "HTTP 404"},
      {"unfollowed redirect read as a trace", Reply{.status = 302, .body = "ip=81.2.69.162\n"}, "81.2.69.162", ""},
      {"a line too long", Reply{.body = std::string(70000, 'a') + "\nip=81.2.69.160\n"}, "",
       "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace(c.reply);
    auto result = Check({Target("a", "/ok")});
    EXPECT_EQ(result.CurrentIP, c.ip);
    EXPECT_EQ(result.CurrentIPError, c.error);
    // The latency is present exactly when the trace gave an address; a failed trace leaves it
    // unset, not 0.
    EXPECT_EQ(result.CurrentIPLatencyMs.has_value(), c.error.empty());
    // A failed trace does not lower the status, since that counts targets alone.
    EXPECT_EQ(result.Status, "connected");
  }
}

// Chunks may break anywhere, even inside "ip=" or between CR and LF, and the scanner must join
// them before it looks at a line. The limit is tested on both sides: a line of kMaxLine bytes
// passes and the next line is read, one more byte is an error.
TEST(TraceIPScanner, LinesAcrossChunksAndTheLineLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want;  // the IP, or "error: " and the error
  } cases[] = {
      {"split inside the key", {"fl=1\ni", "p=198.51.", "100.7\r", "\n"}, "198.51.100.7"},
      {"no line feed at the end", {"ip=198.51.100.8"}, "198.51.100.8"},
      {"longest line allowed", {std::string(TraceIPScanner::kMaxLine, 'a') + "\nip=198.51.100.9\n"}, "198.51.100.9"},
      {"one byte more",
       {std::string(TraceIPScanner::kMaxLine + 1, 'a') + "\nip=198.51.100.9\n"},
       "error: bufio.Scanner: token too long"},
      {"the first ip line wins", {"ip=1.1.1.1\nip=2.2.2.2\n"}, "1.1.1.1"},
      {"value kept as it is", {"ip= 1.1.1.1 \n"}, " 1.1.1.1 "},
      {"empty body", {}, "error: ip not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceIPScanner scanner;
    // Errors are not looked at here; an overlong line met while feeding is reported by Finish().
    for (const auto& chunk : c.chunks) scanner.Feed(chunk);
    auto ip = scanner.Finish();
    // Address and error are folded into one string, so a single column of the table covers both
    // outcomes.
    EXPECT_EQ(ip.has_value() ? *ip : "error: " + ip.error().message(), c.want);
  }
}

TEST_F(NetworkServiceTest, GeoOfTheCurrentIP) {
  testing::InstallLondonGeoLite(dir_.path());
  auto result = Check({Target("a", "/ok")});
  ASSERT_TRUE(result.Geo.has_value());
  EXPECT_EQ(result.Geo->CountryCode, "GB");
  EXPECT_EQ(result.Geo->Country, "United Kingdom");
  EXPECT_EQ(result.Geo->Region, "England");
  EXPECT_EQ(result.Geo->City, "London");
  EXPECT_DOUBLE_EQ(result.Geo->Latitude, 51.5142);
  EXPECT_DOUBLE_EQ(result.Geo->Longitude, -0.0931);
  EXPECT_EQ(result.Geo->TimeZone, "Europe/London");
  const std::string json = jsonutil::Encode(result);
  // The match includes the opening brace, so it also pins country_code as the first member of
  // "geo".
  EXPECT_NE(json.find(R"("geo":{"country_code":"GB",)"), std::string::npos) << json;

  // An address without a record leaves the location out.
  Trace(Reply{.body = "ip=198.51.100.1\n"});
  // The database is still installed, so the missing location comes from the address and not from a
  // missing file.
  result = Check({Target("a", "/ok")});
  EXPECT_FALSE(result.Geo.has_value());
}

TEST_F(NetworkServiceTest, JSONLeavesOutWhatIsAbsent) {
  Trace(Reply{.status = 500});
  auto result = Check({Target("a", "/missing")});
  const std::string json = jsonutil::Encode(result);
  EXPECT_EQ(json.find("current_ip_latency_ms"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"geo\""), std::string::npos) << json;
  // An unknown address is written as an empty string, unlike the latency and location, whose
  // members disappear.
  EXPECT_NE(json.find(R"("current_ip":"","current_ip_error":"HTTP 500")"), std::string::npos) << json;
  // The match stops at the opening quote of the URL, because the rest holds the test server's own
  // address.
  EXPECT_NE(json.find(R"("items":[{"id":"a","label":"label a","url":")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ok":false,"status_code":404,)"), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with(R"({"status":"offline","ok_count":0,"total":1,"checked_at":")")) << json;
}

}  // namespace
}  // namespace wrenmoor::services
