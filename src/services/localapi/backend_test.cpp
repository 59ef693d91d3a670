#include "services/localapi/backend.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "api/errors.h"
#include "appevents/events.h"
#include "base/files.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/process_records.h"
#include "cookie/cookie.h"
#include "db/db.h"
#include "db/errors.h"
#include "db/groups.h"
#include "db/profiles.h"
#include "kernels/larkspire/validator.h"
#include "services/browser_service.h"
#include "services/config_write_guards.h"
#include "services/cookie_service.h"
#include "services/group_service.h"
#include "services/kernel_alignment.h"
#include "services/kernel_catalog.h"
#include "services/localapi/localapi_testutil.h"
#include "services/pending_markers.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/services_testutil.h"

namespace wrenmoor::services::localapi {
namespace {

namespace c = chromium;

std::string CodeOf(const base::Error& err) {
  auto e = api::FindAPIError(err);
  return e ? e->Code : "";
}

TEST(LocalAPIClassification, ServiceRefusalsByIdentity) {
  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {RetiredKernelError(139), 422, "kernel_version_unsupported"},
      {api::APIError{502, "proxy_test_failed", "x"}.AsError(), 502, "proxy_test_failed"},
      {c::ErrUnknownKernel, 422, "unknown_kernel_family"},
      {db::ErrNotFound, 404, "not_found"},
      {db::ErrProxyUpstreamCycle, 422, "invalid_proxy_chain"},
      {db::ErrProxyUpstreamUnavailable, 422, "invalid_proxy_chain"},
      {db::ErrProxyUpstreamInUse, 409, "proxy_in_use"},
      {ErrInvalidGroupInput, 422, "invalid_input"},
      {db::ErrInvalidGroupIcon, 422, "invalid_input"},
      {ErrProfileRunning, 409, "profile_running"},
      {ErrCookieExportProfileRunning, 409, "profile_running"},
      {browser::ErrLarkspireProfileRunning, 409, "profile_running"},
      {ErrKernelInUse, 409, "profile_running"},
      {kernels::larkspire::ErrLarkspireUA, 422, "invalid_configuration"},
      {c::ErrInvalidFingerprintRequest, 422, "invalid_configuration"},
      {cookie::ErrInvalidCookieInput, 422, "invalid_configuration"},
      {db::ErrKernelFamilyRequired, 422, "invalid_configuration"},
      {ErrCookieExportMissing, 409, "cookies_unavailable"},
      {browser::ErrLarkspireEndpointNotReady, 503, "browser_not_ready"},
      {browser::ErrLarkspireExitedBeforeReady, 503, "browser_not_ready"},
      {browser::ErrLarkspireKernelUnidentified, 503, "browser_not_ready"},
      {ErrKernelNotInstalled, 404, "kernel_not_found"},
  };
  for (const auto& cs : cases) {
    auto got = ClassifyLocalAPIError(base::Wrap(base::Wrap(cs.err, "step"), "operation"));
    ASSERT_TRUE(got) << cs.err.message();
    EXPECT_EQ(got->Status, cs.status) << cs.err.message();
    EXPECT_EQ(got->Code, cs.code) << cs.err.message();
  }
  EXPECT_EQ(ClassifyLocalAPIError(RetiredKernelError(139))->Message, RetiredKernelError(139).message());
  // A retired kernel comes first although it also wraps a catalog refusal.
  EXPECT_TRUE(RetiredKernelError(120).Is(ErrKernelVersionNotInCatalog));
  EXPECT_FALSE(ClassifyLocalAPIError(base::Error::New("环境正在运行")));
}

TEST(LocalAPIClassification, KernelServiceFailures) {
  struct Case {
    base::Error err;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {RetiredKernelError(139), 422, "kernel_version_unsupported", RetiredKernelError(139).message()},
      {ErrKernelVersionNotCanonical, 422, "invalid_input", "version must be a canonical positive integer string"},
      {ErrKernelVersionNotInCatalog, 422, "kernel_version_unsupported",
       "This kernel version is not supported by the catalog for this platform"},
      {ErrKernelAlreadyInstalled, 409, "kernel_already_installed",
       "The kernel is already installed and will not be overwritten"},
      {ErrKernelInstallJobNotFound, 404, "kernel_installation_not_found",
       "Installation job not found in this application session"},
      {ErrKernelInstalling, 409, "kernel_install_busy", "Kernel installation is still in progress"},
      {ErrKernelInUse, 409, "kernel_in_use", "Stop all environments using this kernel before removal"},
      {ErrKernelNotInstalled, 404, "kernel_not_installed", "The requested managed kernel is not installed"},
      {db::ErrNotFound, 500, "internal_error", "Kernel operation failed"},
  };
  for (const auto& cs : cases) {
    const api::APIError got = KernelAPIError(base::Wrap(cs.err, "kernel"));
    EXPECT_EQ(got.Status, cs.status) << cs.err.message();
    EXPECT_EQ(got.Code, cs.code) << cs.err.message();
    EXPECT_EQ(got.Message, cs.message) << cs.err.message();
  }
}

class LocalAPIBackendTest : public testing::ProfileServiceFixture {
 protected:
  LocalAPIBackendTest() : ProfileServiceFixture("local-api") {
    proxies_ = std::make_unique<ProxyService>(*db_, dir_.path(), browser_.get());
    groups_ = std::make_unique<GroupService>(*db_, browser_.get());
    cookies_ = std::make_unique<CookieService>(*db_, dir_.path(), browser_.get());
    backend_ = NewLocalAPIBackend(*profiles_, *proxies_, *groups_, *browser_, *cookies_);
  }

  db::Profile Stored(const std::string& name) {
    db::Profile p{.name = name, .kernel_family = "larkspire"};
    p.fingerprint.json = *c::EncodeFingerprint(fingerprint_);
    p.cookies = "[]";
    p.open_urls = std::vector<std::string>{"https://a.example/"};
    EXPECT_TRUE(db::Profiles(*db_).CreateProfile(p).ok());
    return p;
  }
  db::Profile Read(const std::string& id) {
    auto p = db::Profiles(*db_).GetProfile(id);
    EXPECT_TRUE(p.has_value() && *p);
    return p.has_value() && *p ? **p : db::Profile{};
  }
  std::string Setting(std::string_view prefix, const std::string& id) {
    return *db_->GetSetting(std::string(prefix) + id);
  }
  db::Group Group(const std::string& name) {
    db::Group g{.Name = name};
    EXPECT_TRUE(db::Groups(*db_).CreateGroup(g).ok());
    return g;
  }

  std::unique_ptr<ProxyService> proxies_;
  std::unique_ptr<GroupService> groups_;
  std::unique_ptr<CookieService> cookies_;
  api::Backend backend_;
};

// A store that cannot grow (its disk full) and a file write that finds no
// space both answer 507 with the message of their own, not "Operation
// failed".
TEST_F(LocalAPIBackendTest, AFullDiskAnswersInsufficientStorage) {
  db::Profile p = Stored("one");
  const base::Error store_full = db_->WithConn([&](db::Conn& conn) -> base::Error {
    auto pages = conn.QueryInt64("PRAGMA page_count");
    if (!pages || !pages->has_value()) return base::Error::New("no page count");
    if (auto err = conn.Exec("PRAGMA max_page_count = " + std::to_string(**pages))) return err;
    base::Error write = conn.Exec("UPDATE profiles SET notes = ? WHERE id = ?", std::string(1 << 20, 'n'), p.id);
    (void)conn.Exec("PRAGMA max_page_count = 1073741823");
    return write;
  });
  ASSERT_TRUE(store_full);
  const base::Error no_space = base::PathError("write", dir_.path() + "/profiles/x", ENOSPC);
  for (const base::Error& err : {store_full, no_space}) {
    const api::APIError got = api::ClassifyError(backend_, base::Wrap(err, "保存环境"));
    EXPECT_EQ(got.Status, 507) << err.message();
    EXPECT_EQ(got.Code, "insufficient_storage") << err.message();
    EXPECT_EQ(got.Message, "The data directory's disk is full") << err.message();
  }
  // Every other store failure still answers as before.
  EXPECT_EQ(api::ClassifyError(backend_, base::PathError("write", "/x", EIO)).Status, 500);
}

TEST_F(LocalAPIBackendTest, PatchWritesThePendingMarkersAnEditNeeds) {
  db::Profile p = Stored("one");
  // An edit saved earlier is still pending.
  ASSERT_FALSE(db_->SetSetting(std::string(kCookiePendingKeyPrefix) + p.id, LarkspireCookieDigest("[]")));
  const std::string cookies = R"([{"name":"a","value":"1","domain":".example.com","path":"/"}])";
  auto patched = backend_.PatchProfile(p.id, [&](db::Profile& stored) {
    stored.cookies = cookies;
    stored.open_urls = std::vector<std::string>{"  https://b.example/ ", "", "https://c.example/"};
    stored.name = "   ";
    return base::Error{};
  });
  ASSERT_TRUE(patched) << patched.error().message();
  const std::vector<std::string> tabs{"https://b.example/", "https://c.example/"};
  EXPECT_EQ(patched->name, "未命名环境");
  EXPECT_EQ(patched->open_urls, tabs);
  EXPECT_EQ(Setting(kCookiePendingKeyPrefix, p.id), LarkspireCookieDigest(cookies));
  EXPECT_EQ(Setting(kTabsPendingKeyPrefix, p.id), LarkspireTabsDigest(tabs));
  EXPECT_EQ(changes_.load(), 1);

  // What the next launch reads: both edits pending, the marker matching.
  auto cookie_state = ReadLarkspireCookiePending(*db_, p.id);
  ASSERT_TRUE(cookie_state) << cookie_state.error().message();
  EXPECT_TRUE(cookie_state->pending);
  EXPECT_EQ(cookie_state->profile.cookies, cookies);
  auto tab_state = ReadLarkspireTabsPending(*db_, p.id);
  ASSERT_TRUE(tab_state) << tab_state.error().message();
  EXPECT_TRUE(tab_state->pending);

  // An edit that changes neither leaves the markers as they are.
  ASSERT_TRUE(backend_.PatchProfile(p.id, [](db::Profile& stored) {
    stored.notes = "n";
    return base::Error{};
  }));
  EXPECT_EQ(Setting(kCookiePendingKeyPrefix, p.id), LarkspireCookieDigest(cookies));
}

TEST_F(LocalAPIBackendTest, PatchAndDeleteRefuseWithoutWriting) {
  db::Profile p = Stored("one");
  const auto before = testing::SettingsRows(*db_);
  db::Profile stored = Read(p.id);
  const api::ProfileMutation rename = [](db::Profile& s) {
    s.name = "two";
    return base::Error{};
  };
  const base::Error own = base::Error::New("refused by the handler");

  struct Case {
    std::string what;
    std::function<base::Error()> call;
    std::function<bool(const base::Error&)> expected;
  };
  const Case cases[] = {
      {"patch of a running profile", [&] { return backend_.PatchProfile(p.id, rename).error(); },
       [](const base::Error& e) { return e.Is(ErrProfileRunning); }},
      {"delete of a running profile", [&] { return backend_.Profiles->DeleteProfile(p.id); },
       [](const base::Error& e) { return e.Is(ErrProfileRunning); }},
      {"a refused mutation",
       [&] {
         runtime_->Exit({.profile_id = p.id});
         // The exit writes the stopped status (and its time, which moves
         // when a second has passed); the refusal writes nothing after it.
         stored = Read(p.id);
         return backend_
             .PatchProfile(p.id,
                           [&](db::Profile& s) {
                             s.name = "changed";
                             return own;
                           })
             .error();
       },
       [&](const base::Error& e) { return e.Is(own); }},
      {"an invalid fingerprint",
       [&] {
         return backend_
             .PatchProfile(p.id,
                           [](db::Profile& s) {
                             s.fingerprint.json = R"({"kernel":{"family":"other"}})";
                             return base::Error{};
                           })
             .error();
       },
       [](const base::Error& e) { return static_cast<bool>(e); }},
      {"patch of an unknown profile", [&] { return backend_.PatchProfile("nope", rename).error(); },
       [](const base::Error& e) { return e.Is(db::ErrNotFound); }},
      {"delete of an unknown profile", [&] { return backend_.Profiles->DeleteProfile("nope"); },
       [](const base::Error& e) { return e.Is(db::ErrNotFound); }},
  };
  runtime_->Run(p.id);
  for (const auto& cs : cases) {
    base::Error err = cs.call();
    EXPECT_TRUE(cs.expected(err)) << cs.what << ": " << err.message();
    EXPECT_EQ(Read(p.id), stored) << cs.what;
    EXPECT_EQ(testing::SettingsRows(*db_), before) << cs.what;
  }
  EXPECT_EQ(changes_.load(), 0);

  // The REST delete never stops a browser; a closed profile goes.
  EXPECT_FALSE(backend_.Profiles->DeleteProfile(p.id));
  EXPECT_FALSE(*db::Profiles(*db_).GetProfile(p.id));
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(LocalAPIBackendTest, GroupAssignmentIsOneTransaction) {
  db::Profile a = Stored("a");
  db::Profile b = Stored("b");
  db::Group g = Group("g");
  db::Group h = Group("h");
  ASSERT_FALSE(backend_.Groups->AssignProfilesToGroup(h.ID, {a.id, b.id}));

  struct Case {
    std::string what;
    std::string group;
    std::vector<std::string> ids;
    bool run_b;
    std::function<bool(const base::Error&)> expected;
  };
  const Case cases[] = {
      {"unknown group", "nope", {a.id, b.id}, false, [](const base::Error& e) { return e.Is(db::ErrNotFound); }},
      {"one unknown profile",
       g.ID,
       {a.id, "nope", b.id},
       false,
       [](const base::Error& e) { return e.Is(db::ErrNotFound); }},
      {"a running second profile",
       g.ID,
       {a.id, b.id},
       true,
       [](const base::Error& e) { return e.Is(ErrProfileRunning); }},
  };
  for (const auto& cs : cases) {
    if (cs.run_b) runtime_->Run(b.id);
    base::Error err = backend_.Groups->AssignProfilesToGroup(cs.group, cs.ids);
    runtime_->Exit({.profile_id = b.id});
    EXPECT_TRUE(cs.expected(err)) << cs.what << ": " << err.message();
    EXPECT_EQ(Read(a.id).group_id, h.ID) << cs.what;
    EXPECT_EQ(Read(b.id).group_id, h.ID) << cs.what;
  }
  const int before = changes_.load();
  ASSERT_FALSE(backend_.Groups->AssignProfilesToGroup(g.ID, {a.id}));
  EXPECT_EQ(Read(a.id).group_id, g.ID);
  ASSERT_FALSE(backend_.Groups->AssignProfilesToGroup("", {a.id, b.id}));
  EXPECT_EQ(Read(a.id).group_id, std::nullopt);
  EXPECT_EQ(Read(b.id).group_id, std::nullopt);
  EXPECT_EQ(changes_.load(), before + 2);
  ASSERT_FALSE(backend_.Groups->AssignProfilesToGroup(g.ID, {}));
  EXPECT_EQ(changes_.load(), before + 2);
}

TEST_F(LocalAPIBackendTest, RuntimeViews) {
  db::Profile p = Stored("one");
  EXPECT_TRUE(backend_.Runtime("nope").error().Is(db::ErrNotFound));
  auto stopped = backend_.Runtime(p.id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->pid, 0);
  // A runtime that cannot tell the endpoint: running means not ready.
  runtime_->Run(p.id);
  EXPECT_EQ(ClassifyLocalAPIError(backend_.Runtime(p.id).error())->Code, "browser_not_ready");

  auto endpoints = std::make_shared<testing::EndpointRuntime>();
  BrowserService browser(*db_, dir_.path(), BrowserService::Options{.runtime = endpoints});
  api::Backend backend = NewLocalAPIBackend(*profiles_, *proxies_, *groups_, browser, *cookies_);
  EXPECT_EQ(backend.Runtime(p.id)->status, "stopped");
  endpoints->kernel.Run(p.id);
  auto running = backend.Runtime(p.id);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->status, "running");
  EXPECT_EQ(running->pid, 4242);
  EXPECT_EQ(running->debug_port, 9333);
  EXPECT_EQ(running->cdp_url, "http://127.0.0.1:9333");
  EXPECT_EQ(running->ws_endpoint, "ws://127.0.0.1:9333/devtools/browser/x");
  endpoints->ready = false;
  EXPECT_EQ(ClassifyLocalAPIError(backend.Runtime(p.id).error())->Code, "browser_not_ready");
}

TEST_F(LocalAPIBackendTest, ProxyTestsAnswerWithTheirCodeAndTheProbesStageAndReason) {
  EXPECT_TRUE(backend_.TestProxy("nope").error().Is(db::ErrNotFound));
  // A proxy on a loopback port nothing listens on.
  auto created =
      proxies_->CreateProxy(db::Proxy{.Name = "closed", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 9});
  ASSERT_TRUE(created) << created.error().message();
  auto tested = backend_.TestProxy(created->ID);
  ASSERT_FALSE(tested);
  EXPECT_EQ(CodeOf(tested.error()), "proxy_test_failed");
  EXPECT_EQ(tested.error().message(), "代理连通性测试失败：代理检测（延迟检测）：连接被拒绝");
}

TEST_F(LocalAPIBackendTest, FamiliesAndManagedKernels) {
  // A second family: the larkspire services under another id.
  auto larkspire = browser_->Binding("larkspire");
  ASSERT_TRUE(larkspire);
  class Renamed final : public c::Kernel {
   public:
    explicit Renamed(std::shared_ptr<const c::Kernel> inner) : inner_(std::move(inner)) {}
    base::Result<c::Capabilities> Capabilities(const c::Target& t) const override { return inner_->Capabilities(t); }
    std::string DisplayName() const override { return "Test family"; }
    c::KernelID ID() const override { return "atest"; }
    bool Supports(const c::Version& v) const override { return inner_->Supports(v); }

   private:
    std::shared_ptr<const c::Kernel> inner_;
  };
  c::Binding other = *larkspire;
  other.kernel = std::make_shared<Renamed>(larkspire->kernel);
  ASSERT_FALSE(browser_->registry().Register(other));

  auto families = backend_.KernelFamilies();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].family, "atest");
  EXPECT_EQ(families[0].display_name, "Test family");
  EXPECT_EQ(families[1].family, "larkspire");

  auto installed = backend_.Kernels("atest");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_TRUE(installed->empty());
  const std::string unavailable = "kernel_management_unavailable";
  EXPECT_EQ(CodeOf(backend_.AvailableKernels("atest").error()), unavailable);
  EXPECT_EQ(CodeOf(backend_.InstallKernel("atest", "150").error()), unavailable);
  EXPECT_EQ(CodeOf(backend_.KernelInstallation("atest", "job").error()), unavailable);
  EXPECT_EQ(CodeOf(backend_.KernelUsage("atest", "150").error()), unavailable);
  EXPECT_EQ(CodeOf(backend_.UninstallKernel("atest", "150", {}).error()), unavailable);
  for (const std::string family : {"", "nope"}) {
    EXPECT_EQ(CodeOf(backend_.Kernels(family).error()), "unknown_kernel_family") << family;
    EXPECT_EQ(CodeOf(backend_.KernelUsage(family, "150").error()), "unknown_kernel_family") << family;
  }
  EXPECT_EQ(CodeOf(backend_.InstallKernel("larkspire", "0150").error()), "invalid_input");
  EXPECT_EQ(CodeOf(backend_.KernelInstallation("larkspire", "job").error()), "kernel_installation_not_found");
}

}  // namespace
}  // namespace wrenmoor::services::localapi
