// bench-deps: api services_localapi services db
// GET /api/v1/profiles?page_size=200 over 10,000 stored profiles, every one
// sent with its live status and redacted (cookies, an inline proxy with a
// password, a two-hop proxy chain with secret options, a vendor value with
// a password member, a 4 KB fingerprint), every third one running. Two back
// ends: an in-memory table that hands out a copy of every profile per call,
// as the store does, and the program's own: the service adapter over the
// profile and browser services and an SQLite database in a temporary
// directory.
// Target: under 150 ms a request, end to end over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/server.h"
#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "profile_services.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/group_service.h"
#include "services/larkspire_runtime.h"
#include "services/localapi/backend.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace wrenmoor;

constexpr int kProfiles = 10'000;
using bench::kToken;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) {
    std::fprintf(stderr, "missing %s\n", path.c_str());
    std::abort();
  }
  return text.str();
}

// The i-th stored profile; the store assigns id, number and times.
db::Profile Sample(int i, const std::string& fingerprint) {
  db::Profile p;
  p.name = "Profile " + std::to_string(i);
  p.kernel_family = "larkspire";
  p.fingerprint.json = fingerprint;
  p.cookies = R"([{"name":"sid","value":"secret","domain":".example.com","path":"/"}])";
  p.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"10.0.0.1","port":1080,"username":"u","password":"pw"})"}};
  p.kernel_settings.json =
      R"({"proxy_chain":[{"scheme":"shadowsocks","host":"a.example","port":8388,"password":"k",)"
      R"("config_json":"{\"method\":\"aes-256-gcm\",\"obfs\":{\"mode\":\"tls\",\"password\":\"o\"}}"},)"
      R"({"scheme":"vmess","host":"b.example","port":443,"username":"6f1c1e52-3c5e-4f2a-9d4b-2a4f3c1e0b9d",)"
      R"("config_json":"{\"tls\":{\"server_name\":\"b.example\",\"client_key\":\"PEM\"}}"}],)"
      R"("persist_extensions":{"kind":"object","object":[{"name":"Password","value":{"kind":"string",)"
      R"("string":"s"}},{"name":"id","value":{"kind":"string","string":"abc"}}]}})";
  p.tags = std::vector<std::string>{"shop", "vip"};
  p.open_urls = std::vector<std::string>{"https://example.com/"};
  p.status = "stopped";
  return p;
}

std::string FullFingerprint() {
  return ReadFile(std::string(WRENMOOR_BENCH_SOURCE_ROOT) + "/src/chromium/testdata/full_fingerprint.json");
}

class Store : public api::ProfileManager,
              public api::ProxyManager,
              public api::GroupManager,
              public api::ProfileLauncher {
 public:
  Store() {
    const std::string fp = FullFingerprint();
    for (int i = 0; i < kProfiles; ++i) {
      db::Profile p = Sample(i, fp);
      p.id = "0b8f2d2e-8f39-4c2b-9a53-" + std::to_string(100000000000 + i);
      p.display_id = i + 1;
      p.created_at = base::Time::Unix(1700000000 + i);
      p.updated_at = p.created_at;
      profiles_.push_back(std::move(p));
    }
  }
  base::Result<db::Profile> CreateProfile(const db::Profile& p) override { return p; }
  base::Error DeleteProfile(const std::string&) override { return {}; }
  base::Result<db::Profile> DuplicateProfile(const std::string&, const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<std::optional<db::Profile>> GetProfile(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Profile>> ListProfiles() override { return profiles_; }
  base::Error UpdateProfile(const db::Profile&) override { return {}; }
  base::Result<db::Proxy> CreateProxy(const db::Proxy& p) override { return p; }
  base::Error DeleteProxy(const std::string&) override { return {}; }
  base::Result<std::optional<db::Proxy>> GetProxy(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Proxy>> ListProxies() override { return std::vector<db::Proxy>{}; }
  base::Error UpdateProxy(const db::Proxy&) override { return {}; }
  base::Error AssignProfilesToGroup(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<db::Group> CreateGroup(const db::Group& g) override { return g; }
  base::Error DeleteGroup(const std::string&) override { return {}; }
  base::Result<std::optional<db::Group>> GetGroup(const std::string&) override { return std::nullopt; }
  base::Result<std::vector<db::Group>> ListGroups() override { return std::vector<db::Group>{}; }
  base::Error UpdateGroup(const db::Group&) override { return {}; }
  // Every third profile runs; the answer comes from a locked table, as the
  // browser service's does.
  bool IsProfileRunning(const std::string& id) override {
    std::lock_guard lock(mu_);
    return (id.back() - '0') % 3 == 0;
  }
  base::Error LaunchProfile(const std::string&) override { return {}; }
  base::Error StopProfile(const std::string&) override { return {}; }

 private:
  std::mutex mu_;
  std::vector<db::Profile> profiles_;
};

std::unique_ptr<api::Server> Serve(api::ServerConfig config) {
  config.port = 0;
  auto server = std::make_unique<api::Server>(std::move(config));
  server->SetToken(kToken);
  bench::Check(server->RebindAddress("127.0.0.1", 0), "bind");
  return server;
}

api::ServerConfig InMemory() {
  auto store = std::make_shared<Store>();
  api::ServerConfig config;
  config.backend.Profiles = store;
  config.backend.Proxies = store;
  config.backend.Groups = store;
  config.runner = store;
  return config;
}

// The services over a database of kProfiles profiles whose fingerprint
// the larkspire generator made (the profile service decodes each one for
// its device details).
struct Services : bench::ProfileServices {
  Services() {
    const std::string fp = bench::GeneratedFingerprint(*browser);
    fingerprint_bytes = fp.size();
    db::Profiles rows(*store.db);
    for (int i = 0; i < kProfiles; ++i) {
      db::Profile p = Sample(i, fp);
      bench::Check(rows.CreateProfile(p), "create profile");
      if (i % 3 == 0) runtime->Run(p.id);
    }
  }

  std::size_t fingerprint_bytes = 0;
};

// Page 3 of 200 over one kept-alive connection. The first request, the
// only one over profiles the service has not listed before, is not timed;
// its time is the counter "first_ms".
void ListPages(benchmark::State& state, api::Server& server) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(server.port())});
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, "/api/v1/profiles?page=3&page_size=200", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, std::string("Bearer ") + kToken);
  req.keep_alive(true);
  std::size_t bytes = 0;
  auto list = [&] {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200 || res.body().find(R"("total":10000)") == std::string::npos ||
        res.body().find("secret") != std::string::npos ||
        res.body().find(R"("status":"running")") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer %d: %.300s\n", res.result_int(), res.body().c_str());
      std::abort();
    }
    bytes = res.body().size();
  };
  const auto first = std::chrono::steady_clock::now();
  list();
  state.counters["first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  for (auto _ : state) list();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ListTwoHundredOfTenThousand(benchmark::State& state) {
  auto server = Serve(InMemory());
  ListPages(state, *server);
}

void BM_ListTwoHundredOfTenThousandThroughTheServices(benchmark::State& state) {
  Services services;
  auto server = services.Serve();
  ListPages(state, *server);
  state.counters["fingerprint_bytes"] = static_cast<double>(services.fingerprint_bytes);
}

BENCHMARK(BM_ListTwoHundredOfTenThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListTwoHundredOfTenThousandThroughTheServices)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
