// The REST server over the services on a real database, driven by requests
// built from the OpenAPI document's request examples: every operation
// answers its success status, and every exchange (successes and error
// envelopes alike) fits the document's schemas with no member the document
// leaves out, as checked by tools/openapi/contract.js.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/openapi_document.h"
#include "api/testing/fake_devtools.h"
#include "base/strings.h"
#include "base/testing/command.h"
#include "browser/testing/kernel_hosting.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/zip_writer.h"
#include "proxy/engine/testing/peers.h"
#include "services/localapi/localapi_testutil.h"
#include "services/profile_launch_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

namespace fs = std::filesystem;
using jsonutil::Json;
using testing::BodyOf;
using namespace std::chrono_literals;

std::string KernelZip(const std::string& major) {
  using browser::testing::ZipSpec;
  return browser::testing::WriteZip(
      {ZipSpec::Dir("larkspire-linux/"),
       ZipSpec::File("larkspire-linux/larkspire", browser::testing::KernelScriptOf(major), 0755),
       ZipSpec::File("larkspire-linux/larkspire.version", major + ".0.7000.1\n", 0644)});
}

std::string Root() { return WRENMOOR_SOURCE_ROOT; }

// One request of the suite and its answer, as the contract check reads it.
struct Exchange {
  std::string operation;
  long status = 0;
  // The document's schema for the operation decides what may stand here. Null means nothing was
  // sent, which is different from an empty object, sent as {}.
  Json request;  // null: no body
  // Copied from `conforming_` when the request is sent, so one test can mix requests meant to fit
  // the schemas with requests meant to break them.
  bool request_conforms = true;
  // The parsed body, the raw text as a JSON string when it does not parse, or null when the answer
  // had no body, as with a 204.
  Json response;
  std::string content_type;
};

class OpenAPIContractTest : public testing::LocalAPIServerTest {
 protected:
  OpenAPIContractTest() {
    // The options have to be complete here, because the base SetUp moves them into the services.
    // `hosting_` and `trash_` are members and so are already built when this body runs.
    browser_options_.kernel_catalog = std::make_shared<browser::KernelCatalog>(hosting_.Settings());
    browser_options_.kernel_trash = [this](const fs::path& dir) -> base::Error {
      std::error_code ec;
      fs::create_directories(trash_, ec);
      // A rename does not cross filesystems; `trash_` lies under `tmp_`, as the data directory
      // does. `ec` holds the outcome of this call alone, so a trash folder that could not be
      // created shows up as a failed rename.
      fs::rename(dir, trash_ / dir.filename(), ec);
      return ec ? base::Error::New(ec.message()) : base::Error{};
    };
  }

  void SetUp() override {
    // The base comes first: it opens the database, the services and the server, and `server_` is
    // needed at the end of this method.
    testing::LocalAPIServerTest::SetUp();
    network_ = std::make_unique<services::testing::ExitNetwork>(data_);
    auto parsed = jsonutil::Parse(api::OpenAPIDocument());
    ASSERT_TRUE(parsed.has_value());
    doc_ = std::move(*parsed);
    for (auto& [path, item] : doc_["paths"].items()) {
      // Indexes the document by operation id, so a "patch" entry with the id "patch_groups_id" is
      // found as {"patch", its path}. Every member of a path item is read as a method, so a
      // path-level member such as `parameters` would break this loop. Two operations with one id
      // would collapse into one entry, which the count of 44 in the first test would reveal.
      for (auto& [method, op] : item.items()) operations_[op["operationId"].get<std::string>()] = {method, path};
    }
    // Remote mode: the DevTools gateway answers, every address handed out
    // is the loopback one.
    ASSERT_FALSE(server_->RebindAddress("0.0.0.0", 0));
  }
  void TearDown() override {
    // Both peers are stopped even in tests that never called StartPeers(), so Stop() has to cope
    // with a peer that was not started. `network_` goes last, after the base has closed the server
    // and the services.
    chromium_.Stop();
    socks_.Stop();
    testing::LocalAPIServerTest::TearDown();
    network_.reset();
  }
  void Configure(api::ServerConfig& c) override {
    // The base fills the config first, so that the line after it has the last word on
    // `interfaces`. With an empty list, the answers cannot depend on the network cards of the
    // machine running the test.
    testing::LocalAPIServerTest::Configure(c);
    c.interfaces = [] { return std::vector<services::NetworkInterface>{}; };
  }

  // The peers the routes reach: a proxy, and a browser whose DevTools
  // endpoint every running profile reports.
  void StartPeers() {
    // A SOCKS5 peer with a password for the proxy routes.
    socks_port_ = proxy::engine::testing::FreePort();
    std::string error;
    ASSERT_TRUE(
        socks_.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-u", "user", "-P", "secret"},
                     socks_port_, &error))
        << error;
    // Debian's chromium stands in for the kernel's DevTools endpoint.
    auto kernel = browser::testing::SharedStandInKernel();
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
    auto switches = browser::testing::ChromiumHeadlessSwitches();
    switches.insert(switches.begin(), {"--disable-background-networking", "--disable-sync"});
    ASSERT_TRUE(chromium_.Start(kernel->executable, fs::path(tmp_.path()) / "chromium", switches, &error)) << error;
    const int port = chromium_.devtools_port();
    auto version = jsonutil::Parse(browser::testing::DevToolsGet(port, "/json/version"));
    ASSERT_TRUE(version.has_value() && version->contains("webSocketDebuggerUrl"));
    runtime_->Report({chromium_.pid(), port, "http://127.0.0.1:" + std::to_string(port),
                      (*version)["webSocketDebuggerUrl"].get<std::string>()});
  }

  // The operation's request example with these top-level members set.
  Json Example(const std::string& operation, const Json& set = Json::object()) {
    const auto& [method, path] = operations_.at(operation);
    const Json& op = doc_["paths"][path][method];
    Json example =
        op.contains("requestBody") ? op["requestBody"]["content"]["application/json"].value("example", Json()) : Json();
    EXPECT_FALSE(example.is_null()) << operation << " has no request example";
    for (auto& [name, value] : set.items()) {
      EXPECT_TRUE(example.contains(name)) << operation << "'s example has no " << name;
      example[name] = value;
    }
    return example;
  }

  // The operation's path with its parameters filled in.
  std::string PathOf(const std::string& operation, const std::map<std::string, std::string>& params) {
    std::string path = operations_.at(operation).second;
    for (const auto& [name, value] : params) {
      const std::string key = "{" + name + "}";
      // Each search starts again from the front, so a value must not contain its own placeholder
      // or the loop would not end. Parameters the path lacks are ignored, which lets the 401 loop
      // pass one map to all its operations.
      for (auto at = path.find(key); at != std::string::npos; at = path.find(key)) path.replace(at, key.size(), value);
    }
    // A brace left over means the caller forgot a parameter.
    EXPECT_EQ(path.find('{'), std::string::npos) << operation << ": " << path;
    return path;
  }

  // Sends the operation's request and records the exchange.
  api::testing::HttpResult Call(const std::string& operation, const std::map<std::string, std::string>& params,
                                const Json& body = Json(), std::vector<std::string> headers = {},
                                bool authorised = true, const std::string& query = "") {
    // The document writes methods in lower case, while HTTP methods are case-sensitive: "patch" is
    // sent as "PATCH".
    const std::string method = base::ToUpper(operations_.at(operation).first);
    const std::string url = URL(PathOf(operation, params) + query);
    if (authorised) headers.push_back(std::string("Authorization: Bearer ") + api::testing::kToken);
    std::optional<std::string> sent;
    // A null body sends neither content nor a Content-Type header. To send an empty object, pass
    // Json::object().
    if (!body.is_null()) {
      sent = body.dump();
      headers.push_back("Content-Type: application/json");
    }
    auto res = api::testing::Send({.method = method, .url = url, .headers = std::move(headers), .body = sent});
    Exchange x{operation, res.status, body, conforming_, Json(), res.Header("content-type")};
    if (!res.body.empty()) {
      auto parsed = jsonutil::Parse(res.body);
      x.response = parsed ? *parsed : Json(res.body);
    }
    exchanges_.push_back(std::move(x));
    // Counts the operation as called whatever it answered; the status is for the caller to
    // compare. An operation that fails is thus reported once, and not again as missing.
    called_.insert(operation);
    return res;
  }

  // Every recorded exchange against the document.
  void CheckExchanges() {
    Json all = Json::array();
    for (const auto& x : exchanges_) {
      all.push_back({{"operation", x.operation},
                     {"status", x.status},
                     {"request", x.request},
                     {"request_conforms", x.request_conforms},
                     {"response", x.response},
                     {"content_type", x.content_type}});
    }
    const fs::path file = fs::path(tmp_.path()) / "exchanges.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the script opens the file. With a named stream still open, the script could read a file cut
    // short.
    std::ofstream(file) << all.dump();
    // Needs `node` on the path. Error output is joined to the normal output so that a failure
    // prints the script's own messages. The script reads openapi.json from the source tree, while
    // `doc_` comes from api::OpenAPIDocument(), so the two have to agree.
    const auto out = base::testing::RunCommand("node '" + Root() + "/tools/openapi/contract.js' '" + Root() +
                                               "/src/api/openapi.json' '" + file.string() + "' 2>&1");
    EXPECT_TRUE(out.ok()) << out.text;
  }

  // Asks every 20 ms until the job is no longer "running", for at most about 60 seconds. After
  // that the last body is returned as it is, so a returned body may still say "running". Each poll
  // goes through Call() and is therefore recorded and checked against the document as well.
  Json WaitInstalled(const std::string& job) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto res = Call("get_kernel_installation", {{"family", "larkspire"}, {"job_id", job}});
      Json body = BodyOf(res);
      if (body.value("status", "") != "running" || std::chrono::steady_clock::now() > until) return body;
      std::this_thread::sleep_for(20ms);
    }
  }

  browser::testing::KernelHosting hosting_;
  fs::path trash_ = fs::path(tmp_.path()) / "trash";
  std::unique_ptr<services::testing::ExitNetwork> network_;
  proxy::engine::testing::Peer socks_;
  std::uint16_t socks_port_ = 0;
  browser::testing::KernelProcess chromium_;
  Json doc_;
  std::map<std::string, std::pair<std::string, std::string>> operations_;  // id → method, path
  std::vector<Exchange> exchanges_;
  std::set<std::string> called_;
  // Whether the requests sent are meant to fit the document.
  bool conforming_ = true;
};

TEST_F(OpenAPIContractTest, EveryOperationTakesItsExampleAndAnswersAsDocumented) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  const auto v150 = hosting_.HostArchive("150", 20260422, "linux", "x64", KernelZip("150"));
  hosting_.ServeCatalog({v150});
  const std::map<std::string, std::string> family{{"family", "larkspire"}};

  // Ids the later steps fill into paths and bodies.
  std::string job, proxy, group, profile, copy, credential, target;
  Json fingerprint;

  struct Step {
    std::string operation;
    long status;
    std::function<api::testing::HttpResult()> send;
    std::function<void(const Json&)> keep = nullptr;
  };
  const Step steps[] = {
      {"get_health", 200, [&] { return Call("get_health", {}, Json(), {}, false); }},
      {"get_openapi.json", 200, [&] { return Call("get_openapi.json", {}); }},
      {"get_kernel_families", 200, [&] { return Call("get_kernel_families", {}); }},
      {"get_available_kernels", 200, [&] { return Call("get_available_kernels", family); }},
      {"install_kernel", 202, [&] { return Call("install_kernel", family, Example("install_kernel")); },
       [&](const Json& b) { job = b.value("job_id", ""); }},
      {"get_kernel_installation", 200,
       [&] {
         WaitInstalled(job);
         return Call("get_kernel_installation", {{"family", "larkspire"}, {"job_id", job}});
       }},
      {"get_kernels", 200, [&] { return Call("get_kernels", family); }},
      {"post_fingerprints_generate", 200,
       [&] { return Call("post_fingerprints_generate", {}, Example("post_fingerprints_generate")); },
       [&](const Json& b) { fingerprint = b; }},
      {"post_fingerprints_random", 200,
       [&] { return Call("post_fingerprints_random", {}, Example("post_fingerprints_random")); }},
      {"post_proxies", 201,
       [&] {
         return Call(
             "post_proxies", {},
             Example("post_proxies",
                     {{"host", "127.0.0.1"}, {"port", socks_port_}, {"username", "user"}, {"password", "secret"}}));
       },
       [&](const Json& b) { proxy = b.value("id", ""); }},
      {"get_proxies", 200, [&] { return Call("get_proxies", {}); }},
      {"get_proxies_id", 200,
       [&] {
         return Call("get_proxies_id", {{"id", proxy}});
       }},
      {"patch_proxies_id", 200,
       [&] {
         return Call("patch_proxies_id", {{"id", proxy}}, Example("patch_proxies_id"));
       }},
      {"post_proxies_id_test", 200,
       [&] {
         return Call("post_proxies_id_test", {{"id", proxy}});
       }},
      {"post_groups", 201, [&] { return Call("post_groups", {}, Example("post_groups")); },
       [&](const Json& b) { group = b.value("id", ""); }},
      {"get_groups", 200, [&] { return Call("get_groups", {}); }},
      {"get_groups_id", 200,
       [&] {
         return Call("get_groups_id", {{"id", group}});
       }},
      {"patch_groups_id", 200,
       [&] {
         return Call("patch_groups_id", {{"id", group}}, Example("patch_groups_id"));
       }},
      {"post_profiles", 201,
       [&] {
         return Call(
             "post_profiles", {},
             Example("post_profiles", {{"fingerprint", fingerprint}, {"proxy_id", proxy}, {"group_id", group}}));
       },
       [&](const Json& b) { profile = b.value("id", ""); }},
      {"get_profiles", 200, [&] { return Call("get_profiles", {}); }},
      {"get_profiles_id", 200,
       [&] {
         return Call("get_profiles_id", {{"id", profile}});
       }},
      {"patch_profiles_id", 200,
       [&] {
         return Call("patch_profiles_id", {{"id", profile}}, Example("patch_profiles_id"));
       }},
      {"post_profiles_id_duplicate", 201,
       [&] {
         return Call("post_profiles_id_duplicate", {{"id", profile}}, Example("post_profiles_id_duplicate"));
       },
       [&](const Json& b) { copy = b.value("id", ""); }},
      {"post_groups_id_profiles", 200,
       [&] {
         return Call("post_groups_id_profiles", {{"id", group}},
                     Example("post_groups_id_profiles", {{"profile_ids", {profile, copy}}}));
       }},
      {"get_kernel_usage", 200,
       [&] {
         return Call("get_kernel_usage", {{"family", "larkspire"}, {"version", "150"}});
       }},
      {"post_profiles_id_cookies", 200,
       [&] {
         return Call("post_profiles_id_cookies", {{"id", profile}}, Example("post_profiles_id_cookies"));
       }},
      // Before the first launch the export answers with the cookies waiting
      // for it.
      {"get_profiles_id_cookies", 200,
       [&] {
         return Call("get_profiles_id_cookies", {{"id", profile}});
       }},
      {"post_profiles_id_launch_check", 200,
       [&] {
         return Call("post_profiles_id_launch_check", {{"id", profile}}, Example("post_profiles_id_launch_check"));
       }},
      {"post_profiles_id_launch", 200,
       [&] {
         return Call("post_profiles_id_launch", {{"id", profile}}, Example("post_profiles_id_launch"));
       },
       [&](const Json& b) {
         // ws://host/api/v1/profiles/<id>/cdp/<credential>/devtools/browser/<target>
         const std::string ws = b.value("ws_endpoint", "");
         const std::string marker = "/cdp/";
         const auto at = ws.find(marker);
         if (at == std::string::npos) return;
         const auto end = ws.find('/', at + marker.size());
         credential = ws.substr(at + marker.size(), end - at - marker.size());
         target = ws.substr(ws.rfind('/') + 1);
       }},
      {"get_profiles_running", 200, [&] { return Call("get_profiles_running", {}); }},
      {"get_profiles_id_status", 200,
       [&] {
         return Call("get_profiles_id_status", {{"id", profile}});
       }},
      {"get_profiles_id_cdp_credential", 200,
       [&] {
         return Call("get_profiles_id_cdp_credential", {{"id", profile}, {"credential", credential}}, Json(), {},
                     false);
       }},
      {"get_profiles_id_cdp_credential_json", 200,
       [&] {
         return Call("get_profiles_id_cdp_credential_json", {{"id", profile}, {"credential", credential}}, Json(), {},
                     false);
       }},
      {"get_profiles_id_cdp_credential_json_version", 200,
       [&] {
         return Call("get_profiles_id_cdp_credential_json_version", {{"id", profile}, {"credential", credential}},
                     Json(), {}, false);
       }},
      {"get_profiles_id_cdp_credential_json_list", 200,
       [&] {
         return Call("get_profiles_id_cdp_credential_json_list", {{"id", profile}, {"credential", credential}}, Json(),
                     {}, false);
       }},
      {"get_profiles_id_cdp_credential_json_protocol", 200,
       [&] {
         return Call("get_profiles_id_cdp_credential_json_protocol", {{"id", profile}, {"credential", credential}},
                     Json(), {}, false);
       }},
      {"get_profiles_id_cdp_credential_devtools_kind_target", 101,
       [&] {
         const std::string op = "get_profiles_id_cdp_credential_devtools_kind_target";
         api::testing::WebSocketClient ws;
         api::testing::HttpResult res;
         res.status = ws.Open(
             server_->port(),
             PathOf(op, {{"id", profile}, {"credential", credential}, {"kind", "browser"}, {"target", target}}));
         exchanges_.push_back({op, res.status, Json(), true, Json(), ""});
         called_.insert(op);
         return res;
       }},
      {"post_profiles_id_stop", 200,
       [&] {
         return Call("post_profiles_id_stop", {{"id", profile}});
       }},
      {"post_profiles_batch", 200,
       [&] {
         return Call("post_profiles_batch", {}, Example("post_profiles_batch", {{"ids", {profile, copy}}}));
       }},
      {"delete_profiles_id_cache", 200,
       [&] {
         return Call("delete_profiles_id_cache", {{"id", profile}});
       }},
      {"delete_profiles_id", 204,
       [&] {
         return Call("delete_profiles_id", {{"id", copy}});
       }},
      {"delete_groups_id", 204,
       [&] {
         return Call("delete_groups_id", {{"id", group}});
       }},
      {"uninstall_kernel", 200,
       [&] {
         // Asked first, the removal names the profiles that use the kernel.
         EXPECT_EQ(Call("uninstall_kernel", {{"family", "larkspire"}, {"version", "150"}},
                        Example("uninstall_kernel", {{"confirmed_profile_ids", Json::array()}}))
                       .status,
                   409);
         return Call("uninstall_kernel", {{"family", "larkspire"}, {"version", "150"}},
                     Example("uninstall_kernel", {{"confirmed_profile_ids", {profile}}}));
       }},
      {"delete_proxies_id", 204,
       [&] {
         Call("delete_profiles_id", {{"id", profile}});
         return Call("delete_proxies_id", {{"id", proxy}});
       }},
  };
  for (const Step& step : steps) {
    auto res = step.send();
    EXPECT_EQ(res.status, step.status) << step.operation << ": " << res.body;
    if (step.keep && res.status == step.status) step.keep(BodyOf(res));
  }

  std::set<std::string> documented;
  for (const auto& [id, where] : operations_) documented.insert(id);
  EXPECT_EQ(called_, documented);
  EXPECT_EQ(documented.size(), 44u);
  CheckExchanges();
}

// Refusals caused by the request's content answer as input errors with
// their reason in the request's language, in the documented envelope.
TEST_F(OpenAPIContractTest, RefusalsOfTheRequestsContentAreInputErrors) {
  const Json trojan_key_alone = {
      {"name", "t"}, {"protocol", "trojan"}, {"host", "127.0.0.1"},
      {"port", 443}, {"password", "p"},      {"config_json", R"({"tls":{"enabled":true,"client_key":["k"]}})"}};
  const Json shadowsocks_object = {
      {"name", "s"},         {"protocol", "shadowsocks"},
      {"host", "127.0.0.1"}, {"port", 8388},
      {"password", "p"},     {"config_json", R"({"method":"aes-128-gcm","shadowsocks":{"method":"aes-128-gcm"}})"}};
  const Json snell = {{"name", "n"}, {"protocol", "snell"}, {"host", "127.0.0.1"}, {"port", 9000}, {"password", "psk"}};
  const auto target = [](std::int64_t major, const std::string& selected, const std::string& os,
                         const std::string& version) {
    Json kernel = {{"family", "larkspire"}, {"major", major}};
    if (!selected.empty()) kernel["selected_version"] = selected;
    Json t = {{"kernel", kernel}, {"os", os}};
    if (!version.empty()) t["os_version"] = version;
    return Json{{"kernel_family", "larkspire"}, {"target", t}};
  };
  const std::string zh = "Accept-Language: zh-CN";
  const std::string en = "Accept-Language: en";
  struct Case {
    std::string what;
    std::string operation;
    Json body;
    std::string language;
    long status;
    std::string code;
    std::string message;  // how the message begins
  };
  const Case cases[] = {
      {"trojan with a client key alone", "post_proxies", trojan_key_alone, en, 422, "invalid_input",
       "Invalid proxy node configuration: "},
      {"the same in Chinese", "post_proxies", trojan_key_alone, zh, 422, "invalid_input", "代理节点配置无效: "},
      {"shadowsocks with a shadowsocks object", "post_proxies", shadowsocks_object, en, 422, "invalid_input",
       "Invalid proxy node configuration: "},
      {"snell", "post_proxies", snell, en, 422, "invalid_input",
       "Invalid proxy node configuration: the node's protocol has no published wire format"},
      {"snell in Chinese", "post_proxies", snell, zh, 422, "invalid_input",
       "代理节点配置无效: 节点协议没有公开的线路格式"},
      {"an unknown system", "post_fingerprints_generate", target(150, "", "beos", ""), en, 422, "invalid_configuration",
       "Invalid generation target: target.os"},
      {"a system version that is no version", "post_fingerprints_generate", target(150, "", "macos", "all"), en, 422,
       "invalid_configuration", "Invalid generation target: target.os_version"},
      {"a Linux version", "post_fingerprints_generate", target(150, "", "linux", "22.04"), en, 422,
       "invalid_configuration", "Invalid generation target: target.os_version"},
      {"a selected version of another major", "post_fingerprints_generate", target(150, "151", "linux", ""), en, 422,
       "invalid_configuration", "Invalid generation target: target.kernel"},
      {"the member in Chinese", "post_fingerprints_generate", target(150, "", "beos", ""), zh, 422,
       "invalid_configuration", "生成目标无效：target.os"},
      {"a profile without fingerprint",
       "post_profiles",
       {{"name", "p"}, {"kernel_family", "larkspire"}},
       en,
       422,
       "invalid_input",
       "fingerprint is required"},
      {"a member the document does not name",
       "post_groups",
       {{"name", "g"}, {"colour", "red"}},
       en,
       400,
       "unknown_field",
       ""},
  };
  conforming_ = false;
  for (const Case& c : cases) {
    auto res = Call(c.operation, {}, c.body, {c.language});
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    const Json error = BodyOf(res)["error"];
    EXPECT_EQ(error.value("code", ""), c.code) << c.what << ": " << res.body;
    EXPECT_TRUE(error.value("message", "").starts_with(c.message)) << c.what << ": " << res.body;
  }
  // An empty association id names nothing.
  auto fingerprint = Call("post_fingerprints_generate", {}, Example("post_fingerprints_generate"));
  ASSERT_EQ(fingerprint.status, 200) << fingerprint.body;
  for (const std::string member : {"group_id", "proxy_id", "extension_group_id"}) {
    Json body = Example("post_profiles", {{"fingerprint", BodyOf(fingerprint)},
                                          {"group_id", nullptr},
                                          {"proxy_id", nullptr},
                                          {"extension_group_id", nullptr}});
    body[member] = "";
    auto res = Call("post_profiles", {}, body);
    EXPECT_EQ(res.status, 422) << member << ": " << res.body;
    EXPECT_EQ(BodyOf(res)["error"].value("message", ""), member + " does not refer to an existing " +
                                                             (member == "group_id"   ? "group"
                                                              : member == "proxy_id" ? "proxy"
                                                                                     : "extension group"))
        << member;
  }
  conforming_ = true;
  // The snell node is refused on change too, and stored nowhere.
  auto made = Call("post_proxies", {}, Example("post_proxies"));
  ASSERT_EQ(made.status, 201) << made.body;
  auto changed = Call("patch_proxies_id", {{"id", BodyOf(made).value("id", "")}}, {{"protocol", "snell"}});
  EXPECT_EQ(changed.status, 422) << changed.body;
  EXPECT_EQ(BodyOf(Call("get_proxies", {}))["total"], 1);
  // Every operation behind the token answers 401 without it.
  const std::map<std::string, std::string> params{{"id", "00000000-0000-4000-8000-000000000000"},
                                                  {"family", "larkspire"},
                                                  {"version", "150"},
                                                  {"job_id", "00000000-0000-4000-8000-000000000000"}};
  for (const auto& [id, where] : operations_) {
    const Json& op = doc_["paths"][where.second][where.first];
    if (op.contains("security") && op["security"].empty()) continue;
    EXPECT_EQ(Call(id, params, Json(), {}, false).status, 401) << id;
  }
  // A profile nobody made.
  EXPECT_EQ(Call("get_profiles_id", params).status, 404);
  CheckExchanges();
}

// A member of a record's answer that its create or change body does not
// document is one the server does not take either.
TEST_F(OpenAPIContractTest, ReadOnlyMembersOfTheAnswersAreNotTaken) {
  auto fingerprint = Call("post_fingerprints_generate", {}, Example("post_fingerprints_generate"));
  ASSERT_EQ(fingerprint.status, 200) << fingerprint.body;
  auto profile = Call(
      "post_profiles", {},
      Example("post_profiles", {{"fingerprint", BodyOf(fingerprint)}, {"group_id", nullptr}, {"proxy_id", nullptr}}));
  ASSERT_EQ(profile.status, 201) << profile.body;
  auto proxy = Call("post_proxies", {}, Example("post_proxies"));
  ASSERT_EQ(proxy.status, 201) << proxy.body;
  auto group = Call("post_groups", {}, Example("post_groups"));
  ASSERT_EQ(group.status, 201) << group.body;
  struct Case {
    std::string operation;
    std::map<std::string, std::string> params;
    Json body;
    std::string answer;
  };
  const Case cases[] = {
      {"post_profiles", {}, Example("post_profiles", {{"fingerprint", BodyOf(fingerprint)}}), "Profile"},
      {"patch_profiles_id", {{"id", BodyOf(profile).value("id", "")}}, Example("patch_profiles_id"), "Profile"},
      {"post_proxies", {}, Example("post_proxies"), "Proxy"},
      {"patch_proxies_id", {{"id", BodyOf(proxy).value("id", "")}}, Example("patch_proxies_id"), "Proxy"},
      {"post_groups", {}, Example("post_groups"), "Group"},
      {"patch_groups_id", {{"id", BodyOf(group).value("id", "")}}, Example("patch_groups_id"), "Group"},
  };
  const Json& schemas = doc_["components"]["schemas"];
  conforming_ = false;
  for (const Case& c : cases) {
    const auto& [method, path] = operations_.at(c.operation);
    std::string ref = doc_["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]["$ref"];
    const Json& taken = schemas[ref.substr(ref.rfind('/') + 1)]["properties"];
    int probed = 0;
    for (auto& [member, schema] : schemas[c.answer]["properties"].items()) {
      if (taken.contains(member)) continue;
      Json body = c.body;
      body[member] = "x";
      auto res = Call(c.operation, c.params, body);
      EXPECT_EQ(res.status, 400) << c.operation << " took " << member << ": " << res.body;
      EXPECT_EQ(BodyOf(res)["error"].value("code", ""), "unknown_field") << c.operation << " " << member;
      ++probed;
    }
    EXPECT_GT(probed, 0) << c.operation;
  }
  CheckExchanges();
}

}  // namespace
}  // namespace wrenmoor::services::localapi
