// What a website reads of a profile launched through the stand-in kernel:
// a Windows and a macOS profile from the program's own generator and launch
// configuration, each launched twice behind its relay with microsocks (with
// a password) as the saved upstream and a private session bus, open a
// collector page that runs fingerprintjs and botd and reads every surface in
// the page, a cross-origin frame and a dedicated, a shared and a service
// worker, and the headers of their fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "browser/larkconfig/config.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "jsonutil/json.h"
#include "kernels/larkspire/applier.h"
#include "kernels/larkspire/generator.h"
#include "kernels/larkspire/runtime.h"
#include "kernels/larkspire/validator.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
namespace peers = proxy::engine::testing;
using Json = jsonutil::Json;
using ::testing::IsEmpty;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One request the site's server received.
struct SiteRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The site: one port on 127.0.0.1 and 127.0.0.2 (two origins), fixed
// bodies by path, every request recorded with its headers and body.
class Site {
 public:
  Site() {
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, host, &address.sin_addr);
      address.sin_port = htons(port_);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        continue;
      }
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      listeners_.push_back(fd);
    }
    thread_ = std::thread([this] { Accept(); });
  }
  ~Site() {
    stop_ = true;
    thread_.join();
    for (auto& connection : connections_) connection.join();
    for (int fd : listeners_) ::close(fd);
  }

  bool ready() const { return listeners_.size() == 2; }
  int port() const { return port_; }
  void Set(const std::string& path, std::string body, std::string type) {
    std::lock_guard lock(mutex_);
    pages_[path] = {std::move(body), std::move(type)};
  }
  std::vector<SiteRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_.emplace_back([this, fd] { Serve(fd); });
      }
    }
  }

  void Serve(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    while (!stop_) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const std::string lower = base::ToLower(data.substr(0, header_end));
          const auto at = lower.find("\r\ncontent-length:");
          wanted = header_end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
        }
      }
      if (header_end != std::string::npos && data.size() >= wanted) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (header_end == std::string::npos) {
      ::close(fd);
      return;
    }
    SiteRequest request;
    const auto lines = base::Split(data.substr(0, header_end), "\r\n");
    const auto parts = base::Split(lines.front(), " ");
    request.target = parts.size() > 1 ? parts[1] : "";
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      request.headers[base::ToLower(lines[i].substr(0, colon))] =
          std::string(base::TrimSpace(lines[i].substr(colon + 1)));
    }
    request.body = data.substr(header_end + 4);
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::string response;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      const auto page = pages_.find(path);
      if (page == pages_.end()) {
        response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      } else {
        response = "HTTP/1.1 200 OK\r\nContent-Type: " + page->second.second +
                   "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(page->second.first.size()) +
                   "\r\nConnection: close\r\n\r\n" + page->second.first;
      }
    }
    peers::SendAll(fd, response);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  std::vector<int> listeners_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  std::vector<SiteRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> connections_;
};

constexpr const char* kContexts[] = {"main", "iframe", "dedicated", "shared", "service"};

// What one launch of a profile showed the site.
struct Seen {
  std::map<std::string, Json> surfaces;       // by context
  std::map<std::string, SiteRequest> echoes;  // the headers of each context's fetch
  Json botd;
  Json fingerprint;
};

class LaunchIdentityChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = testing::SharedStandInKernel();
    ASSERT_TRUE(shared) << shared.error().message();
    standin_ = *shared;
    fs::create_directories(data_);
    SetLarkspireRelayProgram(testing::WrenmoorBinaryPath());
    ASSERT_TRUE(site_.ready());
    const fs::path assets = fs::path(WRENMOOR_TEST_SOURCE_DIR) / "testing" / "identity";
    const fs::path detectors =
        fs::path(WRENMOOR_SOURCE_ROOT) / "tools" / "detectors" / "node_modules" / "@fingerprintjs";
    site_.Set("/collector.html", ReadText(assets / "collector.html"), "text/html");
    site_.Set("/frame.html", ReadText(assets / "frame.html"), "text/html");
    site_.Set("/surfaces.js", ReadText(assets / "surfaces.js"), "text/javascript");
    site_.Set("/worker.js", ReadText(assets / "worker.js"), "text/javascript");
    site_.Set("/service.js", ReadText(assets / "service.js"), "text/javascript");
    const std::string fp = ReadText(detectors / "fingerprintjs" / "dist" / "fp.umd.min.js");
    const std::string botd = ReadText(detectors / "botd" / "dist" / "botd.esm.js");
    ASSERT_FALSE(fp.empty() || botd.empty()) << "the detector libraries are not installed (scripts/install-deps)";
    site_.Set("/fp.js", fp, "text/javascript");
    site_.Set("/botd.js", botd, "text/javascript");
  }
  void TearDown() override { SetLarkspireRelayProgram({}); }

  base::Result<LarkspireLaunchOptions> Options(const std::string& id, const std::string& os,
                                               const std::string& os_version) {
    const std::int64_t major = std::stoll(standin_.major);
    chromium::GenerateRequest request;
    request.target.kernel.family = "larkspire";
    request.target.kernel.major = major;
    request.target.kernel.selected_version = standin_.major;
    request.target.os = os;
    request.target.os_version = os_version;
    request.seed = id;
    WRENMOOR_ASSIGN_OR_RETURN(auto fingerprint, kernels::larkspire::Generator().Generate(request));
    user_agents_[id] = fingerprint.identity.user_agent ? *fingerprint.identity.user_agent : "";
    // What a user sets in the profile's editor: noise on, the template's
    // fonts only, a screen, languages and a time zone of the profile's own.
    fingerprint.noise.canvas.enabled = true;
    fingerprint.noise.webgl_image.enabled = true;
    fingerprint.fonts.mode = "custom";
    const bool windows = os == "windows";
    fingerprint.screen.mode = "custom";
    fingerprint.screen.value = windows ? chromium::Dimensions{1920, 1080} : chromium::Dimensions{1440, 900};
    fingerprint.locale.mode = "custom";
    fingerprint.locale.languages = windows ? chromium::Texts{"en-US", "en"} : chromium::Texts{"de-DE", "de", "en"};
    fingerprint.timezone.mode = "custom";
    fingerprint.timezone.value = time_zones_[id] = windows ? "America/New_York" : "Europe/Berlin";
    LarkspireLaunchOptions options;
    options.profile_id = id;
    options.profile_dir = (data_ / "profiles" / id).string();
    options.user_id = "7";
    options.fingerprint = std::move(fingerprint);
    options.validator = std::make_shared<kernels::larkspire::Validator>();
    options.applier = std::make_shared<kernels::larkspire::Applier>();
    options.runtime =
        std::make_shared<kernels::larkspire::RuntimeProvider>(std::vector<fs::path>{standin_.dir.parent_path()});
    testing::UseStandIn(options);
    chromium::ProxyEndpoint upstream;
    upstream.scheme = "socks5";
    upstream.host = "127.0.0.1";
    upstream.port = socks_port_;
    upstream.username = "walker";
    upstream.password = "pa55-word";
    options.proxy = upstream;
    options.proxy_id = "microsocks";
    options.open_urls = {"http://127.0.0.1:" + std::to_string(site_.port()) + "/collector.html?profile=" + id};
    return options;
  }

  // Launches the profiles at once, waits for everything their pages report
  // and stops them; what each showed.
  std::map<std::string, Seen> Launch(const std::vector<std::pair<std::string, std::string>>& profiles) {
    const std::size_t before = site_.Requests().size();
    LarkspireManager manager(data_);
    for (const auto& [id, os] : profiles) {
      auto options = Options(id, os, os == "windows" ? "11" : "14");
      EXPECT_TRUE(options) << options.error().message();
      if (!options) return {};
      auto pid = manager.Start(std::move(*options));
      EXPECT_TRUE(pid) << pid.error().message();
      if (!pid) return {};
    }
    auto reported = [&](const std::string& id) {
      std::set<std::string> got;
      const auto requests = site_.Requests();
      for (std::size_t i = before; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.target.starts_with("/report?") && r.target.ends_with("&profile=" + id)) {
          got.insert(r.target.substr(12, r.target.find('&') - 12));
        }
      }
      return got.size() == std::size(kContexts) + 2;
    };
    const bool all = testing::WaitUntil(
        [&] {
          for (const auto& [id, os] : profiles) {
            if (!reported(id)) return false;
          }
          return true;
        },
        std::chrono::seconds(150));
    EXPECT_TRUE(all) << "not every context reported";
    EXPECT_FALSE(manager.StopAll());
    for (const auto& [id, os] : profiles) {
      // What the kernel could not apply is in its log.
      for (const auto& line : base::Split(ReadText(data_ / "profiles" / id / ".wrenmoor" / "browser.log"), "\n")) {
        if (line.starts_with("larkspire:") && line.find("refused") != std::string::npos)
          ADD_FAILURE() << id << ": " << line;
      }
    }
    std::map<std::string, Seen> out;
    const auto requests = site_.Requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const auto profile_at = r.target.find("&profile=");
      if (profile_at == std::string::npos) continue;
      const std::string id = r.target.substr(profile_at + 9);
      const auto ctx_at = r.target.find("ctx=");
      const std::string ctx = ctx_at == std::string::npos ? "" : r.target.substr(ctx_at + 4, profile_at - ctx_at - 4);
      Seen& seen = out[id];
      if (r.target.starts_with("/echo?")) seen.echoes[ctx] = r;
      if (!r.target.starts_with("/report?")) continue;
      auto body = jsonutil::Parse(r.body);
      const Json value = body ? *body : Json(r.body);
      if (ctx == "botd") {
        seen.botd = value;
      } else if (ctx == "fingerprint") {
        seen.fingerprint = value;
      } else {
        seen.surfaces[ctx] = value;
      }
    }
    return out;
  }

  // The written static configuration of a profile, as the kernel read it.
  Json Statics(const std::string& id) const {
    auto text = base::ReadFile(data_ / "profiles" / id / "staticconfig.json", 16 << 20);
    if (!text) return Json::object();
    auto parsed = jsonutil::Parse(*text);
    return parsed ? *parsed : Json::object();
  }

  base::testing::TempDir tmp_;
  const fs::path root_ = fs::canonical(tmp_.path());
  const fs::path data_ = root_ / "data";
  testing::StandInKernel standin_;
  Site site_;
  std::uint16_t socks_port_ = peers::FreePort();
  std::map<std::string, std::string> user_agents_;  // by profile, as generated
  std::map<std::string, std::string> time_zones_;   // by profile, as set
};

std::vector<std::string> LanguagesOf(const Json& statics) {
  std::vector<std::string> out;
  const Json& langs = statics["Langs"];
  if (langs.is_string()) {
    for (const auto& piece : base::Split(langs.get<std::string>(), ",")) {
      if (auto t = base::TrimSpace(piece); !t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

TEST_F(LaunchIdentityChromiumTest, EveryContextShowsTheProfileAndTwoProfilesAreTwoDevices) {
  peers::Peer socks;
  std::string error;
  ASSERT_TRUE(socks.Start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "walker", "-P", "pa55-word"},
      socks_port_, &error))
      << error;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.Start(root_, &error)) << error;

  const std::vector<std::pair<std::string, std::string>> profiles = {{"win", "windows"}, {"mac", "macos"}};
  auto first = Launch(profiles);
  auto second = Launch(profiles);
  bus.RestoreEnvironment();

  for (const auto& [id, os] : profiles) {
    SCOPED_TRACE(id);
    const Json statics = Statics(id);
    ASSERT_TRUE(statics.contains("Platform")) << statics.dump();
    const std::string user_agent = user_agents_[id];
    const std::string platform = statics["Platform"].get<std::string>();
    const Json meta = statics["UserAgentMetadata"];
    const auto languages = LanguagesOf(statics);
    const int cores = statics["HardwareConcurrency"].is_number() ? statics["HardwareConcurrency"].get<int>() : 0;
    const double memory = std::stod(
        std::string(base::TrimSpace(statics["DeviceMemory"].is_string() ? statics["DeviceMemory"].get<std::string>()
                                                                        : jsonutil::Compact(statics["DeviceMemory"]))));
    Json webgl = Json::object();
    if (auto text = base::ReadFile(data_ / "profiles" / id / "webglfp.json", 1 << 20)) {
      if (auto parsed = jsonutil::Parse(*text)) webgl = *parsed;
    }
    ASSERT_TRUE(webgl.contains("UNMASKED_RENDERER_WEBGL")) << webgl.dump();
    const Json gl = Json::array({webgl["UNMASKED_VENDOR_WEBGL"], webgl["UNMASKED_RENDERER_WEBGL"]});
    const auto screen = base::Split(statics.value("ScreenSize", ""), ",");
    ASSERT_EQ(screen.size(), 2u) << statics.value("ScreenSize", "");
    Json devices = Json::array();
    for (const auto& d : statics["MediaDevices"]) devices.push_back(d.value("kind", "") + "|" + d.value("label", ""));
    Json voices = Json::array();
    for (const auto& v : statics["TTSEngines"]) {
      voices.push_back(v.value("name", "") + "|" + v.value("lang", "") + "|" +
                       (v.value("default", false) ? "true" : "false"));
    }
    for (const Seen* seen : {&first[id], &second[id]}) {
      ASSERT_TRUE(seen->botd.is_object() && seen->fingerprint.is_object()) << seen->botd << seen->fingerprint;
      EXPECT_EQ(seen->botd.value("bot", true), false) << seen->botd.dump();
      for (const char* ctx : kContexts) {
        SCOPED_TRACE(ctx);
        ASSERT_TRUE(seen->surfaces.contains(ctx));
        const Json& s = seen->surfaces.at(ctx);
        ASSERT_TRUE(s.is_object() && !s.contains("error") && s.contains("uaData") && s.at("uaData").is_object())
            << s.dump();
        EXPECT_EQ(s.value("userAgent", ""), user_agent);
        EXPECT_EQ(s.value("platform", ""), platform);
        EXPECT_EQ(s.value("languages", Json::array()), Json(languages));
        EXPECT_EQ(s.value("hardwareConcurrency", 0), cores);
        EXPECT_EQ(s.value("deviceMemory", 0.0), memory);
        // A worker has no webdriver member; a window's is false.
        EXPECT_EQ(s.value("webdriver", false), false);
        EXPECT_EQ(s["uaData"].value("platform", ""), meta.value("platform", ""));
        EXPECT_EQ(s["uaData"].value("platformVersion", ""), meta.value("platformVersion", ""));
        EXPECT_EQ(s["uaData"].value("architecture", ""), meta.value("architecture", ""));
        EXPECT_EQ(s["uaData"]["lowBrands"], Json::array({"Not:A-Brand/8", "Chromium/" + standin_.major}));
        EXPECT_THAT(s.value("problems", Json::array({"none reported"})), IsEmpty());
        EXPECT_EQ(s.value("timeZone", ""), time_zones_[id]);
        EXPECT_EQ(s["webgl"], gl);
        EXPECT_EQ(s["webgl2"], gl);
        if (s.contains("screen")) {
          EXPECT_EQ(s["screen"][0], std::stoi(screen[0]));
          EXPECT_EQ(s["screen"][1], std::stoi(screen[1]));
          EXPECT_EQ(s["screen"][2], std::stoi(screen[0]));
          EXPECT_EQ(s["screen"][3], std::stoi(screen[1]));
          EXPECT_EQ(s["mediaDevices"], devices);
          EXPECT_EQ(s["voices"], voices);
        }
        ASSERT_TRUE(seen->echoes.contains(ctx));
        const auto& headers = seen->echoes.at(ctx).headers;
        EXPECT_EQ(headers.count("user-agent") ? headers.at("user-agent") : "", user_agent);
        EXPECT_EQ(headers.count("accept-language") ? headers.at("accept-language") : "",
                  statics.value("AcceptLang", ""));
        // Chromium sends the client hints from windows only.
        const bool window = std::string_view(ctx) == "main" || std::string_view(ctx) == "iframe";
        EXPECT_EQ(window, s.contains("screen"));
        if (window || headers.count("sec-ch-ua-platform") != 0) {
          EXPECT_EQ(headers.count("sec-ch-ua-platform") ? headers.at("sec-ch-ua-platform") : "",
                    Quoted(meta.value("platform", "")));
        }
      }
    }
    EXPECT_EQ(first[id].fingerprint.value("visitorId", "a"), second[id].fingerprint.value("visitorId", "b"));
  }
  EXPECT_NE(first["win"].fingerprint.value("visitorId", ""), first["mac"].fingerprint.value("visitorId", ""));
  // Every component that comes from the device differs between the two.
  const Json win = first["win"].fingerprint.value("components", Json::object());
  const Json mac = first["mac"].fingerprint.value("components", Json::object());
  std::string equal;
  for (const auto& [name, value] : win.items()) {
    if (mac.value(name, Json()) == value) equal += name + " ";
  }
  for (const char* device : {"canvas", "audio", "fonts", "fontPreferences", "screenResolution", "platform",
                             "deviceMemory", "webGlBasics", "languages", "timezone"}) {
    EXPECT_NE(win.value(device, Json("win")), mac.value(device, Json("mac"))) << device;
  }
  std::cerr << "fingerprintjs components equal between the profiles: " << equal << "\n";
  for (const auto& [id, os] : profiles) {
    for (const char* ctx : kContexts) std::cerr << id << " " << ctx << ": " << first[id].surfaces[ctx].dump() << "\n";
  }
}

}  // namespace
}  // namespace wrenmoor::browser
