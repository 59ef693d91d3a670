// A stored profile launched through the browser service with the stand-in
// kernel over Debian's chromium, as a desktop session runs it: a private
// session bus in the kernel's environment, the profile's proxy a SOCKS5
// peer with a password whose outgoing address is 127.0.0.12, and a page
// that reports what the browser showed it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/sock_diag.h"
#include "base/strings.h"
#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/loopback_http.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "db/db.h"
#include "db/proxies.h"
#include "jsonutil/json.h"
#include "proxy/engine/testing/peers.h"
#include "services/browser_service.h"
#include "services/profile_launch_testutil.h"
#include "services/stand_in_runtime_testutil.h"

namespace wrenmoor::services {
namespace {

namespace c = chromium;
namespace fs = std::filesystem;
using browser::testing::WaitUntil;

// What the page reports: the values a site reads first, and the WebRTC
// candidates it gathers.
constexpr std::string_view kReportingPage = R"(<html><body><script>
const report = {langs: navigator.languages.join(','), tz: Intl.DateTimeFormat().resolvedOptions().timeZone,
                sw: String(screen.width), ua: navigator.userAgent, cookie: document.cookie, candidates: ''};
const send = () => fetch('/report?' + new URLSearchParams(report));
try {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.createDataChannel('probe');
  const seen = [];
  let sent = false;
  const finish = () => { if (!sent) { sent = true; report.candidates = seen.join('|'); send(); } };
  pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) seen.push(e.candidate.candidate); else finish(); };
  pc.createOffer().then((o) => pc.setLocalDescription(o));
  setTimeout(finish, 3000);
} catch (e) { report.candidates = 'error ' + e; send(); }
</script></body></html>)";

// The stand-in kernels running for a profile directory (Chromium's own
// processes left out).
std::vector<pid_t> KernelsOf(const fs::path& profile_dir) {
  std::vector<pid_t> out;
  for (pid_t pid : browser::testing::ProcessesMentioning(profile_dir.string())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "larkspire") out.push_back(pid);
  }
  return out;
}

// The page addresses of a tab list, in its order.
std::vector<std::string> PageURLs(std::string_view tabs_json) {
  std::vector<std::string> out;
  auto parsed = jsonutil::Parse(tabs_json);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& tab : *parsed) {
    const std::string url = tab.value("url", "");
    if (url.starts_with("http")) out.push_back(url);
  }
  return out;
}

// The JSON pointers of the integers in the preferences file at `path`.
std::vector<std::string> IntegerMembers(const fs::path& path) {
  std::vector<std::string> out;
  auto parsed = jsonutil::Parse(base::ReadFile(path).value_or(""));
  if (!parsed) return out;
  const jsonutil::Json flat = parsed->flatten();
  for (const auto& [pointer, value] : flat.items()) {
    if (value.is_number_integer()) out.push_back(pointer);
  }
  return out;
}

std::map<std::string, std::string> Query(std::string_view target) {
  std::map<std::string, std::string> out;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  for (const auto& pair : base::Split(target.substr(mark + 1), "&")) {
    const auto eq = pair.find('=');
    auto decode = [](std::string_view text) {
      std::string decoded;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
          decoded.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
          decoded.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          decoded.push_back(text[i]);
        }
      }
      return decoded;
    };
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

// The TCP ports on which a process of the group `pgid` holds a listening
// socket.
std::set<int> ListeningPortsOfGroup(pid_t pgid) {
  std::set<std::uint32_t> held;
  for (const pid_t pid : browser::testing::GroupProcesses(pgid)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* entry = ::readdir(fds)) {
      std::error_code ec;
      const std::string link = fs::read_symlink(dir + "/" + entry->d_name, ec).string();
      if (link.starts_with("socket:[")) held.insert(static_cast<std::uint32_t>(std::stoul(link.substr(8))));
    }
    ::closedir(fds);
  }
  std::set<int> ports;
  for (const int family : {AF_INET, AF_INET6}) {
    base::TcpSocketQuery query;
    query.family = family;
    query.states = 1u << TCP_LISTEN;
    const auto sockets = base::QueryTcpSockets(query);
    EXPECT_TRUE(sockets.has_value());
    for (const auto& socket : sockets.value_or(std::vector<base::TcpSocketInfo>{})) {
      if (held.contains(socket.inode)) ports.insert(socket.local.port);
    }
  }
  return ports;
}

// What a client of uid 65534 got from 127.0.0.1:`port` after it sent
// `request` ("none", "http" for /json/version, or "websocket" for an upgrade
// to `path`): {"connected", "received" (bytes), "closed" (by the server
// within 5 s)}.
jsonutil::Json AsAnotherUser(int port, const std::string& request, const std::string& path) {
  constexpr std::string_view kClient = R"(
const net = require("net");
const [port, request, path] = process.argv.slice(1);
const head = "Host: 127.0.0.1:" + port + "\r\n";
const sent = {none: "", http: "GET /json/version HTTP/1.1\r\n" + head + "\r\n",
              websocket: "GET " + path + " HTTP/1.1\r\n" + head + "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"}[request];
const socket = net.connect(Number(port), "127.0.0.1");
let connected = false, received = 0;
const done = (closed) => { process.stdout.write(JSON.stringify({connected, received, closed}) + "\n"); process.exit(0); };
socket.on("connect", () => { connected = true; if (sent) socket.write(sent); });
socket.on("data", (data) => { received += data.length; });
socket.on("error", () => {});
socket.on("close", () => done(true));
setTimeout(() => done(false), 5000);
)";
  const auto out =
      base::testing::RunCommand("setpriv --reuid 65534 --regid 65534 --clear-groups node -e '" + std::string(kClient) +
                                "' " + std::to_string(port) + " " + request + " '" + path + "'");
  EXPECT_TRUE(out.ok()) << out.text;
  return jsonutil::Parse(base::TrimSpace(out.text)).value_or(jsonutil::Json());
}

class StandInLaunchTest : public ::testing::Test {
 protected:
  StandInLaunchTest() : data_(fs::canonical(tmp_.path()) / "data") {
    fs::create_directories(data_);
    auto opened = db::DB::Open(data_.string());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
    pages_.Set("/page", std::string(kReportingPage));
    pages_.Set("/report", "ok", "text/plain");
  }
  ~StandInLaunchTest() override {
    service_.reset();
    browser::SetLarkspireRelayProgram({});
    (void)db_->Close();
    if (had_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_before_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  void SetUp() override {
    const fs::path socket = fs::canonical(tmp_.path()) / "bus";
    std::string error;
    ASSERT_TRUE(bus_.Start(
        {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
        [&] { return fs::exists(socket); }, &error))
        << error;
    if (const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      had_bus_ = true;
      bus_before_ = before;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    const std::uint16_t port = proxy::engine::testing::FreePort();
    ASSERT_TRUE(socks_.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "walker", "-P",
                              "pa55word", "-b", "127.0.0.12"},
                             port, &error))
        << error;
    socks_proxy_ = db::Proxy{.Name = "socks",
                             .Protocol = "socks5",
                             .Host = "127.0.0.1",
                             .Port = port,
                             .Username = "walker",
                             .Password = "pa55word"};
    auto kernel = browser::testing::InstallStandInKernel(data_ / "browsers" / "larkspire");
    ASSERT_TRUE(kernel) << kernel.error().message();
    major_ = std::stoll(kernel->major);
    runtime_ = std::make_shared<testing::StandInRuntime>(data_);
    service_ = std::make_unique<BrowserService>(*db_, data_.string(), BrowserService::Options{.runtime = runtime_});
  }

  db::Profile Created(const std::string& proxy_id, std::vector<std::string> urls = {}) {
    if (urls.empty()) urls.push_back(pages_.Url("/page"));
    return testing::StoredProfile(*service_, *db_, major_, [&](c::Fingerprint& fp, db::Profile& p) {
      fp.locale.mode = "custom";
      fp.locale.languages = std::vector<std::string>{"de-DE", "de"};
      fp.timezone.mode = "custom";
      fp.timezone.value = "Asia/Tokyo";
      fp.screen.mode = "custom";
      fp.screen.value = c::Dimensions{.width = 1234, .height = 777};
      user_agent_ = fp.identity.user_agent.value_or("");
      p.proxy_id = proxy_id;
      p.open_urls = urls;
      p.cookies = R"([{"name":"imported","value":"from-profile","domain":"127.0.0.1","path":"/"}])";
    });
  }

  // The page's report, waited for.
  std::optional<browser::testing::ReceivedRequest> Report() {
    std::optional<browser::testing::ReceivedRequest> found;
    WaitUntil(
        [&] {
          for (const auto& request : pages_.Received()) {
            if (request.target.starts_with("/report?")) found = request;
          }
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }

  // Profiles behind the proxy with a password (stored first), each opening
  // `tabs` pages of its own.
  std::vector<db::Profile> ProxiedProfiles(std::size_t count, std::size_t tabs = 1) {
    EXPECT_TRUE(db::Proxies(*db_).CreateProxy(socks_proxy_).ok());
    std::vector<db::Profile> out;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::string> urls;
      for (std::size_t t = 0; t < tabs; ++t) {
        urls.push_back(pages_.Url("/page") + "?profile=" + std::to_string(i) + "&tab=" + std::to_string(t));
      }
      out.push_back(Created(socks_proxy_.ID, urls));
    }
    return out;
  }

  // What the launch answers as REST does: the runtime information right
  // after the launch, whose endpoint must answer as the browser.
  void ExpectAnsweringEndpoint(const std::string& id) {
    auto info = runtime_->RuntimeInfo(id);
    ASSERT_TRUE(info) << id << ": " << info.error().message();
    ASSERT_TRUE(*info) << id << " reported as not running";
    auto version = browser::LoopbackHttpExchange((*info)->debug_port, "GET", "/json/version", "",
                                                 std::chrono::seconds(5), 1 << 16);
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(version->status, 200);
    EXPECT_NE(version->body.find((*info)->websocket_url), std::string::npos) << version->body;
  }

  fs::path ProfileDir(const db::Profile& profile) const { return data_ / "profiles" / profile.id; }

  // Runs `each` for every profile at once, on a thread each.
  static void SideBySide(const std::vector<db::Profile>& profiles,
                         const std::function<void(const db::Profile&)>& each) {
    std::vector<std::thread> threads;
    for (const auto& profile : profiles) threads.emplace_back([&each, &profile] { each(profile); });
    for (auto& thread : threads) thread.join();
  }

  // Every request the page server saw came from the last hop's outgoing
  // address, never from the machine's own.
  void ExpectAllFromTheLastHop() {
    for (const auto& request : pages_.Received()) {
      EXPECT_EQ(request.peer, "127.0.0.12") << request.target << " did not come through the proxy";
    }
  }

  base::testing::TempDir tmp_;
  fs::path data_;
  std::unique_ptr<db::DB> db_;
  testing::ExitNetwork network_{data_};
  browser::testing::PageServer pages_;
  proxy::engine::testing::Peer bus_;
  proxy::engine::testing::Peer socks_;
  bool had_bus_ = false;
  std::string bus_before_;
  db::Proxy socks_proxy_;
  std::string user_agent_;
  std::int64_t major_ = 0;
  std::shared_ptr<testing::StandInRuntime> runtime_;
  std::unique_ptr<BrowserService> service_;
};

TEST_F(StandInLaunchTest, TheBrowserGoesOutThroughTheProfilesProxyWithTheProfilesIdentity) {
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(socks_proxy_).ok());
  db::Profile profile = Created(socks_proxy_.ID);
  auto err = service_->LaunchProfile(profile.id);
  ASSERT_TRUE(err.ok()) << err.message();

  auto report = Report();
  ASSERT_TRUE(report) << "the page sent no report";
  ExpectAllFromTheLastHop();
  auto values = Query(report->target);
  EXPECT_EQ(values["langs"], "de-DE,de");
  EXPECT_EQ(values["tz"], "Asia/Tokyo");
  EXPECT_EQ(values["sw"], "1234");
  EXPECT_FALSE(user_agent_.empty());
  EXPECT_EQ(values["ua"], user_agent_);
  EXPECT_EQ(values["cookie"], "imported=from-profile");
  // No candidate of the machine's own: every one would name an address
  // that bypasses the proxy.
  EXPECT_EQ(values["candidates"], "");

  auto stopped = service_->StopProfile(profile.id);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  const fs::path dir = data_ / "profiles" / profile.id;
  auto cookies = base::ReadFile(dir / "lk_cookie.txt");
  ASSERT_TRUE(cookies) << cookies.error().message();
  EXPECT_NE(cookies->find(R"("name":"imported")"), std::string::npos) << *cookies;
  auto tabs = base::ReadFile(dir / "lk_tabs.txt");
  ASSERT_TRUE(tabs) << tabs.error().message();
  EXPECT_EQ(*tabs, R"([{"url":")" + pages_.Url("/page") + R"("}])");
}

TEST_F(StandInLaunchTest, AChainOfTwoHopsShowsTheLastHopsAddress) {
  proxy::engine::testing::Peer shadowsocks;
  const std::uint16_t port = proxy::engine::testing::FreePort();
  std::string error;
  ASSERT_TRUE(shadowsocks.Start(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret", "-m", "aes-256-gcm"}, port, &error))
      << error;
  db::Proxy first{.Name = "first hop",
                  .Protocol = "shadowsocks",
                  .Host = "127.0.0.1",
                  .Port = port,
                  .Password = "s3cret",
                  .ConfigJSON = R"({"method":"aes-256-gcm"})"};
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(first).ok());
  socks_proxy_.UpstreamProxyID = first.ID;
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(socks_proxy_).ok());
  db::Profile profile = Created(socks_proxy_.ID);
  auto err = service_->LaunchProfile(profile.id);
  ASSERT_TRUE(err.ok()) << err.message();

  ASSERT_TRUE(Report()) << "the page sent no report";
  ExpectAllFromTheLastHop();
  auto stopped = service_->StopProfile(profile.id);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
}

// The kernel's DevTools port serves the program's user and nobody else:
// another local user is cut off before a byte of HTTP or WebSocket on it,
// and on any port the browser could listen on (it has none of its own),
// while the user's automation clients drive the profile as before.
TEST_F(StandInLaunchTest, OnlyItsOwnUserDrivesARunningProfile) {
  ASSERT_EQ(::geteuid(), 0u) << "acting as another user needs root";
  ASSERT_TRUE(db::Proxies(*db_).CreateProxy(socks_proxy_).ok());
  db::Profile profile = Created(socks_proxy_.ID);
  pages_.Set("/owned", "<html><head><title>owned</title></head><body>driven</body></html>");
  auto err = service_->LaunchProfile(profile.id);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(Report()) << "the page sent no report";
  auto info = runtime_->RuntimeInfo(profile.id);
  ASSERT_TRUE(info && *info) << "no runtime view";
  const int port = (*info)->debug_port;
  const std::string browser_path = (*info)->websocket_url.substr((*info)->websocket_url.find("/devtools/"));

  const std::set<int> listening = ListeningPortsOfGroup(static_cast<pid_t>((*info)->pid));
  EXPECT_EQ(listening, std::set<int>{port}) << "the kernel listens beyond its DevTools port";
  std::set<int> tried = listening;
  tried.insert(port);
  for (const int tried_port : tried) {
    for (const auto& [request, path] : std::vector<std::pair<std::string, std::string>>{
             {"none", ""}, {"http", ""}, {"websocket", browser_path}, {"websocket", "/devtools/page/x"}}) {
      SCOPED_TRACE(std::to_string(tried_port) + " " + request + " " + path);
      const jsonutil::Json got = AsAnotherUser(tried_port, request, path);
      EXPECT_EQ(got.value("connected", false), true) << got.dump();
      EXPECT_EQ(got.value("received", -1), 0) << got.dump();
      EXPECT_EQ(got.value("closed", false), true) << got.dump();
    }
  }

  // The user's own clients: each opens a page through the profile's proxy,
  // reads its title and the profile's cookies.
  const std::string tool = std::string(WRENMOOR_SOURCE_ROOT) + "/tools/cdpclients/drive.js";
  for (const auto& [client, endpoint] : std::vector<std::pair<std::string, std::string>>{
           {"playwright", (*info)->cdp_url}, {"puppeteer", (*info)->websocket_url}}) {
    SCOPED_TRACE(client);
    const auto out = base::testing::RunCommand("node " + tool + " " + client + " '" + endpoint + "' '" +
                                               pages_.Url("/owned") + "' 2>&1");
    ASSERT_TRUE(out.ok()) << out.text;
    const auto driven = jsonutil::Parse(base::TrimSpace(out.text));
    ASSERT_TRUE(driven) << out.text;
    EXPECT_EQ(driven->value("title", ""), "owned") << out.text;
    EXPECT_EQ(driven->value("result", 0), 42 + 5) << out.text;
    const jsonutil::Json cookies = driven->value("cookies", jsonutil::Json::array());
    EXPECT_NE(std::find(cookies.begin(), cookies.end(), "imported"), cookies.end()) << out.text;
  }
  EXPECT_GE(pages_.Requests("/owned"), 2);
  ExpectAllFromTheLastHop();

  auto stopped = service_->StopProfile(profile.id);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
}

// A launch answers running exactly when DevTools answers on the endpoint
// it names: launches of a profile alternating with its stops, with other
// profiles starting beside it.
TEST_F(StandInLaunchTest, EveryLaunchAnswersWithAnEndpointThatAnswers) {
  const auto profiles = ProxiedProfiles(3);
  for (int round = 0; round < 3; ++round) {
    SideBySide(profiles, [&](const db::Profile& profile) {
      auto err = service_->LaunchProfile(profile.id);
      ASSERT_TRUE(err.ok()) << err.message();
      ExpectAnsweringEndpoint(profile.id);
    });
    SideBySide(profiles, [&](const db::Profile& profile) {
      auto err = service_->StopProfile(profile.id);
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(testing::StoredStatus(*db_, profile.id), db::kProfileStatusStopped);
    });
  }
  ExpectAllFromTheLastHop();
}

// A profile the user browsed, left with several pages and a new tab page,
// launches again and again with its pages in the order they were open.
TEST_F(StandInLaunchTest, ABrowsedProfileLaunchesAgainWithItsTabsInOrder) {
  const db::Profile profile = ProxiedProfiles(1, 3)[0];
  const std::vector<std::string> pages = *profile.open_urls;
  ASSERT_TRUE(service_->LaunchProfile(profile.id).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectAnsweringEndpoint(profile.id));
  {
    auto info = runtime_->RuntimeInfo(profile.id);
    ASSERT_TRUE(info && *info);
    auto opened = browser::LoopbackHttpExchange((*info)->debug_port, "PUT", "/json/new?chrome://newtab/", "",
                                                std::chrono::seconds(5), 1 << 16);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->status, 200) << opened->body;
  }
  ASSERT_TRUE(WaitUntil([&] { return pages_.Requests("/report") >= 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(service_->StopProfile(profile.id).ok());

  const fs::path tabs_file = ProfileDir(profile) / "lk_tabs.txt";
  const fs::path preferences = ProfileDir(profile) / "Default" / "Preferences";
  for (int launch = 0; launch < 4; ++launch) {
    auto tabs = base::ReadFile(tabs_file);
    ASSERT_TRUE(tabs) << tabs.error().message();
    ASSERT_EQ(PageURLs(*tabs), pages) << *tabs;
    const auto integers = IntegerMembers(preferences);
    ASSERT_FALSE(integers.empty());
    auto err = service_->LaunchProfile(profile.id);
    ASSERT_TRUE(err.ok()) << "launch " << launch << ": " << err.message();
    ASSERT_NO_FATAL_FAILURE(ExpectAnsweringEndpoint(profile.id)) << "launch " << launch;
    // What the kernel found of Chromium's preferences: no integer in
    // another form.
    auto found = jsonutil::Parse(base::ReadFile(preferences).value_or(""));
    ASSERT_TRUE(found) << found.error().message();
    for (const auto& pointer : integers) {
      const jsonutil::Json::json_pointer at(pointer);
      if (found->contains(at) && found->at(at).is_number()) {
        EXPECT_TRUE(found->at(at).is_number_integer()) << pointer;
      }
    }
    auto info = runtime_->RuntimeInfo(profile.id);
    ASSERT_TRUE(info && *info);
    const int port = (*info)->debug_port;
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto list = browser::LoopbackHttpExchange(port, "GET", "/json/list", "", std::chrono::seconds(2), 1 << 20);
          if (!list) return false;
          return std::all_of(pages.begin(), pages.end(),
                             [&](const std::string& url) { return list->body.find(url) != std::string::npos; });
        },
        std::chrono::seconds(20)))
        << "launch " << launch << " did not open its pages";
    EXPECT_TRUE(service_->IsProfileRunning(profile.id)) << "launch " << launch;
    auto stopped = service_->StopProfile(profile.id);
    ASSERT_TRUE(stopped.ok()) << stopped.message();
  }
  ExpectAllFromTheLastHop();
}

// Independent profiles start and stop side by side: several launches are
// inside the process manager at one moment, and a profile whose kernel is slow to stop holds
// back no other profile's stop.
TEST_F(StandInLaunchTest, IndependentProfilesLaunchAndStopSideBySide) {
  const auto profiles = ProxiedProfiles(4);
  std::atomic<bool> launching{true};
  std::size_t most_starting = 0;
  std::thread watch([&] {
    while (launching) {
      // In the manager's table and not yet running: inside its launch.
      std::size_t starting = 0;
      for (const auto& id : runtime_->manager().RegisteredProfiles()) starting += runtime_->IsRunning(id) ? 0 : 1;
      most_starting = std::max(most_starting, starting);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  SideBySide(profiles, [&](const db::Profile& profile) {
    auto err = service_->LaunchProfile(profile.id);
    EXPECT_TRUE(err.ok()) << err.message();
  });
  launching = false;
  watch.join();
  EXPECT_GE(most_starting, 2u) << "the launches ran one after another";

  // The first profile's kernel cannot act on its stop until it is let go.
  const auto held = KernelsOf(ProfileDir(profiles[0]));
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(::kill(held[0], SIGSTOP), 0);
  // Stops that queued behind the held one would all end after it: at least
  // one of the others ends while the held stop is still at work (the held
  // stop itself ends when its kernel is killed after the grace times).
  std::atomic<int> others_stopped{0};
  int others_stopped_before_the_held_one = -1;
  std::thread held_stop([&] {
    EXPECT_TRUE(service_->StopProfile(profiles[0].id).ok());
    others_stopped_before_the_held_one = others_stopped;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the held stop is under way
  const std::vector<db::Profile> others(profiles.begin() + 1, profiles.end());
  SideBySide(others, [&](const db::Profile& profile) {
    auto err = service_->StopProfile(profile.id);
    EXPECT_TRUE(err.ok()) << err.message();
    ++others_stopped;
  });
  ::kill(held[0], SIGCONT);
  held_stop.join();
  EXPECT_GE(others_stopped_before_the_held_one, 1) << "the other stops waited for the held one";
  for (const auto& profile : profiles) EXPECT_TRUE(KernelsOf(ProfileDir(profile)).empty()) << profile.id;
}

// Launches and stops of one profile sent at once, over and over: never
// two kernels for it.
TEST_F(StandInLaunchTest, LaunchesAndStopsOfOneProfileAtOnceNeverRunTwoKernels) {
  const db::Profile profile = ProxiedProfiles(1)[0];
  std::atomic<bool> busy{true};
  std::size_t most = 0;
  std::thread watch([&] {
    while (busy) {
      most = std::max(most, KernelsOf(ProfileDir(profile)).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> calls;
    for (int i = 0; i < 3; ++i) calls.emplace_back([&] { (void)service_->LaunchProfile(profile.id); });
    calls.emplace_back([&] { (void)service_->StopProfile(profile.id); });
    for (auto& call : calls) call.join();
  }
  EXPECT_TRUE(service_->StopProfile(profile.id).ok());
  busy = false;
  watch.join();
  EXPECT_LE(most, 1u);
  EXPECT_TRUE(KernelsOf(ProfileDir(profile)).empty());
}

}  // namespace
}  // namespace wrenmoor::services
