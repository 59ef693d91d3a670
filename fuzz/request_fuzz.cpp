// fuzz-deps: api
// Raw request bytes through the REST server: its HTTP connection handling,
// middlewares and router over a small back end that keeps one profile, one
// proxy and one group. Whatever a connection carries, the server then
// still answers GET /api/v1/health on a new connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/server.h"
#include "api/testing/raw_exchange.h"
#include "chromium/registry.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace wrenmoor;

// The token the seeds and the dictionary carry.
constexpr char kToken[] = "fuzz-token";

db::Profile StoredProfile() {
  db::Profile p;
  p.id = "p1";
  p.name = "Shop";
  p.kernel_family = "larkspire";
  p.fingerprint.json = R"({"kernel":{"family":"larkspire","major":146}})";
  p.status = "stopped";
  return p;
}

struct StubBackend : api::ProfileManager, api::ProxyManager, api::GroupManager, api::ProfileLauncher {
  base::Result<db::Profile> CreateProfile(const db::Profile& profile) override {
    db::Profile out = profile;
    out.id = "p2";
    return out;
  }
  base::Error DeleteProfile(const std::string&) override { return {}; }
  base::Result<db::Profile> DuplicateProfile(const std::string&, const std::string& name) override {
    db::Profile out = StoredProfile();
    out.id = "p3";
    out.name = name;
    return out;
  }
  base::Result<std::optional<db::Profile>> GetProfile(const std::string& id) override {
    if (id != "p1") return std::optional<db::Profile>();
    return std::optional<db::Profile>(StoredProfile());
  }
  base::Result<std::vector<db::Profile>> ListProfiles() override { return std::vector<db::Profile>{StoredProfile()}; }
  base::Error UpdateProfile(const db::Profile&) override { return {}; }

  base::Result<db::Proxy> CreateProxy(const db::Proxy& proxy) override {
    db::Proxy out = proxy;
    out.ID = "x2";
    return out;
  }
  base::Error DeleteProxy(const std::string&) override { return {}; }
  base::Result<std::optional<db::Proxy>> GetProxy(const std::string& id) override {
    if (id != "x1") return std::optional<db::Proxy>();
    db::Proxy proxy;
    proxy.ID = "x1";
    proxy.Name = "P";
    proxy.Protocol = "http";
    proxy.Host = "h";
    proxy.Port = 80;
    return std::optional<db::Proxy>(proxy);
  }
  base::Result<std::vector<db::Proxy>> ListProxies() override { return std::vector<db::Proxy>{}; }
  base::Error UpdateProxy(const db::Proxy&) override { return {}; }

  base::Error AssignProfilesToGroup(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<db::Group> CreateGroup(const db::Group& group) override {
    db::Group out = group;
    out.ID = "g2";
    return out;
  }
  base::Error DeleteGroup(const std::string&) override { return {}; }
  base::Result<std::optional<db::Group>> GetGroup(const std::string& id) override {
    if (id != "g1") return std::optional<db::Group>();
    db::Group group;
    group.ID = "g1";
    group.Name = "Work";
    group.Color = "#6366f1";
    group.Icon = "folder";
    return std::optional<db::Group>(group);
  }
  base::Result<std::vector<db::Group>> ListGroups() override { return std::vector<db::Group>{}; }
  base::Error UpdateGroup(const db::Group&) override { return {}; }

  bool IsProfileRunning(const std::string&) override { return false; }
  base::Error LaunchProfile(const std::string&) override { return {}; }
  base::Error StopProfile(const std::string&) override { return {}; }
};

struct StubKernel : chromium::Kernel {
  base::Result<chromium::Capabilities> Capabilities(const chromium::Target&) const override {
    return chromium::Capabilities{};
  }
  std::string DisplayName() const override { return "Larkspire"; }
  chromium::KernelID ID() const override { return "larkspire"; }
  bool Supports(const chromium::Version&) const override { return true; }
};

api::Server& RunningServer() {
  static api::Server* server = [] {
    auto backend = std::make_shared<StubBackend>();
    api::ServerConfig config;
    config.port = 0;
    config.backend.Profiles = backend;
    config.backend.Proxies = backend;
    config.backend.Groups = backend;
    config.runner = backend;
    config.backend.LookupKernel = [](const std::string& family) -> base::Result<chromium::Binding> {
      if (family != "larkspire") return base::Fail(base::Wrap(chromium::ErrUnknownKernel, family));
      chromium::Binding b;
      b.kernel = std::make_shared<StubKernel>();
      return b;
    };
    config.extension_group_exists = [](const std::string& id) -> base::Result<bool> { return id == "e1"; };
    config.interfaces = []() -> base::Result<std::vector<services::NetworkInterface>> {
      return std::vector<services::NetworkInterface>{};
    };
    auto* s = new api::Server(std::move(config));
    s->SetToken(kToken);
    auto err = s->RebindAddress("127.0.0.1", 0);
    FUZZ_CHECK(!err, err.message());
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  api::Server& server = RunningServer();
  (void)api::testing::RawExchange(server.port(), fuzz::Text(data, size));
  const std::string health = api::testing::RawExchange(
      server.port(), "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200 "), health);
  return 0;
}
