#include "gui/editor/profile_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/larkfp.h"
#include "gui/kernels/install.h"
#include "gui/kernels/section.h"
#include "jsonutil/record.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::editor {
namespace {

// Background work held until the test lets it run, in order.
class HeldJobs : public EditorJobs {
 public:
  void Start(std::function<std::function<void()>()> work) override { queue_.push_back(std::move(work)); }
  std::size_t pending() const { return queue_.size(); }
  // Runs the oldest job and applies its result.
  void RunOne() {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    if (auto apply = work()) apply();
  }
  void RunAll() {
    while (!queue_.empty()) RunOne();
  }
  // Runs the oldest job and keeps its result for later.
  std::function<void()> RunHeld() {
    auto work = std::move(queue_.front());
    queue_.pop_front();
    return work();
  }

 private:
  std::deque<std::function<std::function<void()>()>> queue_;
};

// The family's own generator and checks, one installed kernel, cookies
// read from memory.
class FakeBackend : public EditorBackend {
 public:
  FormData LocalData(std::string_view) override {
    FormData data;
    data.kernels = kernels;
    data.ua_versions = {"150", "148"};
    data.proxies = proxies;
    return data;
  }
  base::Result<std::optional<services::LarkspireKernelCatalog>> KernelCatalog() override {
    services::LarkspireKernelCatalog catalog;
    catalog.platform = {"linux", "x64"};
    catalog.versions.push_back({.version = "151.0.7100.2"});
    return std::optional(catalog);
  }
  base::Result<c::Fingerprint> Generate(std::string_view family, const c::GenerateRequest& request) override {
    ++generations;
    auto binding = GuiBinding(family);
    if (!binding) return base::Fail(binding.error());
    c::GenerateRequest seeded = request;
    seeded.seed = "editor";
    return binding->generator->Generate(seeded);
  }
  base::Result<services::LarkspireNativeSnapshot> NativeSnapshot(std::string_view) override { return snapshot; }
  base::Result<std::string> ReadCookieFile(const std::string& path, std::string_view) override {
    return files.at(path);
  }

  std::vector<std::string> kernels{"150.0.7000.12"};
  std::vector<db::Proxy> proxies;
  services::LarkspireNativeSnapshot snapshot;
  std::map<std::string, std::string> files;
  int generations = 0;
};

struct Saved {
  bool create = false;
  bool replace_cookies = false;
  bool replace_tabs = false;
  db::Profile profile;
  std::function<void(base::Error)> done;
};

class ProfileFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { locales::SetLocale("en"); }

  ProfileFormTest() : form(Env()) {}

  EditorEnv Env() {
    EditorEnv env;
    env.backend = &backend;
    env.jobs = &jobs;
    env.host_os = "linux";
    env.save = [this](bool create, bool cookies, bool tabs, std::function<void(base::Error)> done, db::Profile p) {
      saves.push_back({create, cookies, tabs, std::move(p), std::move(done)});
    };
    env.pick_cookie_file = [this] { return next_file; };
    env.install = &install;
    env.confirm = &confirm;
    env.host_platform = {"linux", "amd64"};
    return env;
  }

  // A new profile, loaded and generated.
  void OpenNew() {
    form.Show(nullptr);
    jobs.RunAll();
    ASSERT_EQ(form.err, "");
    ASSERT_FALSE(form.loading);
  }

  db::Profile Stored() {
    db::Profile p;
    p.id = "p1";
    p.name = "Stored";
    p.kernel_family = "larkspire";
    auto fp = NewProfileFingerprint("linux");
    SetFingerprintOS(fp, "linux:all");
    SetFingerprintKernelVersion(fp, "150.0.7000.12");
    fp.gpu.mode = "real";  // nothing generated to check against
    p.fingerprint.json = *c::EncodeFingerprint(fp);
    p.cookies = R"([{"name":"a","value":"1","domain":"example.com"}])";
    p.open_urls = std::vector<std::string>{"https://example.com"};
    return p;
  }

  // Submits and answers the save with `error`; the message left in err.
  std::string SubmitMessage() {
    saves.clear();
    form.err.clear();
    form.Submit();
    if (!saves.empty()) {
      saves.back().done({});
      return "";
    }
    return form.err;
  }

  FakeBackend backend;
  HeldJobs jobs;
  std::vector<Saved> saves;
  CookieFileChoice next_file;
  kernels::PageEnv kernel_env;
  kernels::KernelInstall install{&kernel_env};
  kernels::KernelConfirm confirm;
  ProfileForm form;
};

TEST_F(ProfileFormTest, NewProfileStartsFromTheHostAndGenerates) {
  form.Show(nullptr);
  EXPECT_TRUE(form.open);
  EXPECT_TRUE(form.loading);
  EXPECT_EQ(form.fp.identity.os, "linux");
  EXPECT_EQ(form.proxy_mode, "direct");
  EXPECT_EQ(form.KernelDownloadHint(""), "Checking available kernel downloads…");
  jobs.RunAll();
  EXPECT_EQ(form.kernels, std::vector<std::string>{"150.0.7000.12"});
  EXPECT_EQ(FingerprintKernelVersion(form.fp), "150.0.7000.12");
  EXPECT_EQ(backend.generations, 1);
  EXPECT_FALSE(form.fp.identity.user_agent.value_or("").empty());
  EXPECT_EQ(form.available, std::vector<std::string>{"151.0.7100.2"});
  EXPECT_EQ(form.KernelDownloadHint("150.0.7000.12"), "");
  EXPECT_EQ(form.KernelDownloadHint("151.0.7100.2"),
            "The fingerprint uses Chromium 151.0.7100.2, which is not installed locally. Download and install it to "
            "continue using this version.");
  EXPECT_EQ(form.KernelDownloadHint("139"), "Chrome 139 is no longer supported. Choose another kernel.");
}

TEST_F(ProfileFormTest, ReopeningDropsOldResults) {
  form.Show(nullptr);
  auto stale = jobs.RunHeld();  // the first session's local data
  auto stored = Stored();
  form.Show(&stored);
  stale();  // arrives after the reopen: dropped
  EXPECT_TRUE(form.loading);
  EXPECT_EQ(form.name, "Stored");
  jobs.RunAll();
  EXPECT_FALSE(form.loading);
  EXPECT_EQ(backend.generations, 0);  // a stored profile is not regenerated
  EXPECT_EQ(FingerprintKernelVersion(form.fp), "150.0.7000.12");
}

TEST_F(ProfileFormTest, CloseWhileSavingIsRefused) {
  OpenNew();
  form.Submit();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(form.saving);
  form.Close();
  EXPECT_TRUE(form.open);
  // Opening another profile meanwhile does not replace the form.
  const std::int64_t session = form.session;
  auto other = Stored();
  form.Show(&other);
  EXPECT_TRUE(form.saving);
  EXPECT_EQ(form.session, session);
  EXPECT_FALSE(form.profile.has_value());
  saves[0].done(base::Error::New("disk full"));
  EXPECT_FALSE(form.saving);
  EXPECT_TRUE(form.open);
  EXPECT_EQ(form.err, "disk full");
  form.Close();
  EXPECT_FALSE(form.open);
}

TEST_F(ProfileFormTest, SubmitChecksPortsAddressesAndThresholds) {
  OpenNew();
  form.proxy_mode = "legacy";
  form.settings.proxy = c::ProxyEndpoint{.scheme = "socks5", .host = "127.0.0.1"};
  const struct {
    std::int64_t port;
    bool ok;
  } ports[] = {{0, false}, {1, true}, {65535, true}, {65536, false}};
  for (const auto& tc : ports) {
    form.settings.proxy->port = tc.port;
    form.tab = "basic";
    EXPECT_EQ(SubmitMessage().empty(), tc.ok) << tc.port;
    if (!tc.ok) {
      EXPECT_EQ(form.tab, "proxy");
    }
    form.open = true;
    form.session++;
  }
  form.settings.proxy->host = "   ";
  EXPECT_EQ(SubmitMessage(), "Enter a proxy host and a valid port (an integer from 1 to 65535).");
  form.proxy_mode = "direct";

  form.fp.hardware.mac_address_mode = "custom";
  const struct {
    std::string mac;
    bool ok;
  } macs[] = {{"AA-bb-0C-dd-EE-ff", true}, {"aa:bb:cc:dd:ee:ff", true}, {"aa:bb-cc:dd-ee:ff", true}, {"", true},
              {"aa:bb:cc:dd:ee", false},   {"a:bb:cc:dd:ee:ff", false}};
  for (const auto& tc : macs) {
    form.fp.hardware.mac_address = tc.mac;
    EXPECT_EQ(SubmitMessage(), tc.ok ? "" : "Use the MAC address format 00:00:00:00:00:00.") << tc.mac;
    form.open = true;
  }
  form.fp.hardware.mac_address = "";

  form.settings.advanced.browser_settings_mode = "custom";
  form.settings.advanced.disable_image = true;
  const struct {
    std::optional<double> size;
    bool ok;
  } sizes[] = {{0, true}, {2048, true}, {2048.5, false}, {-1, false}, {std::nullopt, true}};
  for (const auto& tc : sizes) {
    form.settings.advanced.image_size = tc.size;
    EXPECT_EQ(SubmitMessage(), tc.ok ? "" : "The image size threshold must be an integer from 0 to 2048.");
    form.open = true;
  }
  form.settings.advanced.disable_image = false;
  form.settings.advanced.image_size = -1;
  EXPECT_EQ(SubmitMessage(), "");
}

TEST_F(ProfileFormTest, SubmitBuildsTheProfileRecord) {
  OpenNew();
  form.name = "   ";
  form.settings.tags = std::vector<std::string>{" a ", "b", "a"};
  form.fp.fonts.mode = "custom";
  form.fp.fonts.allowed = c::Texts{};
  form.Submit();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(saves[0].create);
  const auto& p = saves[0].profile;
  EXPECT_EQ(p.name, "Unnamed profile");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.kernel_family, "larkspire");
  EXPECT_FALSE(p.proxy.has_value());
  auto stored = c::DecodeFingerprint(p.fingerprint.json);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->identity.platform, "Linux x86_64");
  ASSERT_TRUE(stored->fonts.allowed.has_value());
  EXPECT_FALSE(stored->fonts.allowed->empty());  // the platform's base fonts
  saves[0].done({});
  EXPECT_FALSE(form.open);
}

TEST_F(ProfileFormTest, SavedProxyMustStillBeListed) {
  db::Proxy gone;
  gone.ID = "px";
  gone.Name = "Gone";
  gone.SubscriptionMissing = true;
  backend.proxies = {gone};
  OpenNew();
  form.proxy_mode = "saved";
  form.proxy_id = "px";
  EXPECT_EQ(SubmitMessage(), "Select an available saved proxy.");
  EXPECT_EQ(form.tab, "proxy");
}

TEST_F(ProfileFormTest, CookieImportsAndUndo) {
  auto stored = Stored();
  form.Show(&stored);
  jobs.RunAll();
  const std::string baseline = form.CookiesBaseline();

  // An import equal to the baseline still counts as a change.
  backend.files["same.json"] = baseline;
  next_file = {"same.json", {}};
  form.ImportCookies();
  EXPECT_TRUE(form.importing);
  jobs.RunAll();
  EXPECT_FALSE(form.importing);
  EXPECT_EQ(form.cookies, (CookieDraft{baseline, true}));
  form.Submit();
  ASSERT_EQ(saves.size(), 1u) << form.err;
  EXPECT_FALSE(saves[0].create);
  EXPECT_TRUE(saves[0].replace_cookies);
  saves[0].done(base::Error::New("later"));

  // Undo goes back to no draft at all.
  form.UndoCookies();
  EXPECT_FALSE(form.cookies.value.has_value());
  EXPECT_EQ(form.CookiesText(), baseline);

  // Two imports: undo returns to the first.
  backend.files["one.json"] = "[1]";
  backend.files["two.json"] = "[2]";
  next_file = {"one.json", {}};
  form.ImportCookies();
  jobs.RunAll();
  next_file = {"two.json", {}};
  form.ImportCookies();
  jobs.RunAll();
  EXPECT_EQ(form.CookiesText(), "[2]");
  form.UndoCookies();
  EXPECT_EQ(form.cookies, (CookieDraft{"[1]", true}));
  EXPECT_FALSE(form.undo.has_value());

  // A cancelled dialog changes nothing.
  next_file = {};
  form.ImportCookies();
  EXPECT_FALSE(form.importing);
  EXPECT_EQ(jobs.pending(), 0u);
}

TEST_F(ProfileFormTest, ImportDuringGenerationKeepsItsOwnFlag) {
  OpenNew();
  form.Generate(c::Fingerprint{});
  EXPECT_EQ(form.busy, "generate");
  backend.files["c.json"] = "[3]";
  next_file = {"c.json", {}};
  form.ImportCookies();  // allowed while a generation runs
  EXPECT_TRUE(form.importing);
  jobs.RunOne();  // the generation finishes first
  EXPECT_EQ(form.busy, "");
  EXPECT_TRUE(form.importing);
  EXPECT_TRUE(form.Disabled());
  const int before = backend.generations;
  form.Generate(c::Fingerprint{});  // refused: the import is still running
  form.SelectKernel("150.0.7000.12");
  EXPECT_EQ(jobs.pending(), 1u);
  jobs.RunAll();
  EXPECT_EQ(backend.generations, before);
  EXPECT_FALSE(form.importing);
  EXPECT_EQ(form.CookiesText(), "[3]");
}

// Actions that start background work wait for a save, a load or another
// job: none of them may change the form under it.
TEST_F(ProfileFormTest, ActionsWaitWhileTheFormIsBusy) {
  const std::function<void()> actions[] = {
      [&] {
        form.addition = "[9]";
        form.MergeCookies();
      },
      [&] { form.RandomField("canvas_id", ""); },
      [&] { form.SelectHardwareOption(HardwareOption{.ProfileID = "other"}); },
  };
  const std::function<void()> busy_states[] = {
      [&] { form.Generate(c::Fingerprint{}); },  // a job
      [&] { form.Submit(); },                    // a save
  };
  for (std::size_t b = 0; b < std::size(busy_states); ++b) {
    for (std::size_t a = 0; a < std::size(actions); ++a) {
      SCOPED_TRACE(testing::Message() << "busy " << b << ", action " << a);
      OpenNew();
      saves.clear();
      busy_states[b]();
      ASSERT_TRUE(!form.busy.empty() || form.Disabled());
      const std::string busy = form.busy;
      const std::size_t pending = jobs.pending();
      const std::string cookies = form.CookiesText();
      actions[a]();
      EXPECT_EQ(form.busy, busy);
      EXPECT_EQ(jobs.pending(), pending);
      jobs.RunAll();
      for (auto& save : saves) save.done(base::kOk);
      EXPECT_EQ(form.CookiesText(), cookies);
    }
  }
}

TEST_F(ProfileFormTest, SelectKernelKeepsOnlyCompatibleSystems) {
  OpenNew();
  form.fp.identity.os_selection_mode = "range";
  form.fp.identity.os_candidates = c::Texts{"macos:12", "windows:11"};
  backend.kernels = {"151.0.7100.2", "150.0.7000.12"};
  form.kernels = {"151.0.7100.2", "150.0.7000.12"};
  form.SelectKernel("151.0.7100.2");
  jobs.RunAll();
  EXPECT_EQ(form.err, "");
  EXPECT_EQ(form.fp.identity.os_candidates, c::Texts{"windows:11"});
  EXPECT_EQ(form.fp.identity.os, "windows");
  EXPECT_EQ(form.fp.kernel.major, 151);

  // None compatible: only the version changes.
  form.fp.identity.os_candidates = c::Texts{"macos:12"};
  form.fp.generation.randomize_on_launch = true;
  const int before = backend.generations;
  form.SelectKernel("151.0.7100.2");
  EXPECT_EQ(jobs.pending(), 0u);
  EXPECT_EQ(backend.generations, before);
  EXPECT_EQ(form.fp.generation, (c::Generation{.randomize_on_launch = true}));
}

TEST_F(ProfileFormTest, ProxyModeOfStoredProfiles) {
  const struct {
    std::optional<std::string> proxy_id;
    std::optional<std::string> scheme;
    std::string mode;
  } cases[] = {{std::nullopt, "None", "direct"}, {std::nullopt, "no_proxy", "direct"},
               {std::nullopt, "", "direct"},     {std::nullopt, "socks5", "legacy"},
               {"px", "socks5", "saved"},        {std::nullopt, std::nullopt, "direct"}};
  for (const auto& tc : cases) {
    auto p = Stored();
    p.proxy_id = tc.proxy_id;
    if (tc.scheme) p.proxy = db::ProxyEndpoint{{jsonutil::Encode(c::ProxyEndpoint{.scheme = *tc.scheme})}};
    form.Show(&p);
    EXPECT_EQ(form.proxy_mode, tc.mode) << tc.scheme.value_or("-");
    jobs.RunAll();
  }
  auto legacy = Stored();
  legacy.proxy = db::ProxyEndpoint{
      {jsonutil::Encode(c::ProxyEndpoint{.scheme = "SOCKS5", .host = "h", .port = 1080, .config_json = " "})}};
  form.Show(&legacy);
  auto draft = form.LegacyProxy();
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->Name, "Stored · Proxy");
  EXPECT_EQ(draft->Protocol, "SOCKS5");
  EXPECT_EQ(draft->ConfigJSON, "{}");
  jobs.RunAll();
}

TEST_F(ProfileFormTest, RunningProfileIsLocked) {
  auto p = Stored();
  backend.snapshot.running = true;
  form.Show(&p);
  EXPECT_TRUE(form.ControlsLocked());  // its state is still being read
  jobs.RunAll();
  EXPECT_TRUE(form.EditingRunning());
  EXPECT_EQ(SubmitMessage(), "Stop the running profile before changing its settings.");
  EXPECT_EQ(form.tab, "basic");
}

TEST_F(ProfileFormTest, DownloadPromptRefusesConfirmsOrSaysNoPackage) {
  OpenNew();
  // An unsupported version: refused on the device tab.
  form.tab = "basic";
  form.PromptDownload("139.0.1.2", true);
  EXPECT_EQ(form.err, "Chrome 139 is no longer supported. Choose another kernel.");
  EXPECT_EQ(form.tab, "device");
  EXPECT_TRUE(form.scrolled_to_top);
  EXPECT_FALSE(confirm.open);

  // Not offered: the no-download notice.
  form.PromptDownload("152.0.1", false);
  EXPECT_EQ(form.err, "");
  EXPECT_TRUE(form.download_open);
  EXPECT_EQ(form.download_confirm, std::optional<std::string>("152.0.1"));

  // Offered but not in the catalog: a row of the version alone that cannot
  // be confirmed; the catalog's pair is named.
  form.available = {"152.0.1", "151.0.7100.2"};
  form.PromptDownload("152.0.1", true);
  EXPECT_FALSE(form.download_open);
  EXPECT_FALSE(form.download_confirm.has_value());
  ASSERT_TRUE(confirm.open);
  EXPECT_EQ(confirm.item.version, "152.0.1");
  EXPECT_FALSE(confirm.available());
  EXPECT_EQ(confirm.platform, (std::vector<std::string>{"linux", "x64"}));
  EXPECT_FALSE(confirm.installed || confirm.update);

  // In the catalog: confirmable in this session only.
  form.PromptDownload("151.0.7100.2", true);
  EXPECT_TRUE(confirm.available());
  form.Close();
  form.Show(nullptr);
  jobs.RunAll();
  EXPECT_FALSE(confirm.available());

  // An install already starting brings its dialog up instead.
  confirm = kernels::KernelConfirm{};
  install.starting = true;
  form.PromptDownload("151.0.7100.2", true);
  EXPECT_TRUE(install.open);
  EXPECT_FALSE(confirm.open);
  install.starting = false;
}

TEST_F(ProfileFormTest, ConfirmationBeforeTheCatalogNamesTheHostPair) {
  form.Show(nullptr);  // the catalog job not run yet
  form.available = {"151.0.7100.2"};
  form.ConfirmKernel("151.0.7100.2");
  EXPECT_EQ(confirm.platform, (std::vector<std::string>{"linux", "amd64"}));
  jobs.RunAll();
}

TEST_F(ProfileFormTest, AnAwaitedInstallSwitchesTheKernel) {
  OpenNew();
  form.available = {"151.0.7100.2"};
  form.await_install = "151.0.7100.2";
  // An update of it changes nothing; an unsupported one is not listed.
  form.Installed("151.0.7100.2", true);
  EXPECT_EQ(form.await_install, "151.0.7100.2");
  form.Installed("139.0.1", false);
  EXPECT_EQ(std::find(form.kernels.begin(), form.kernels.end(), "139.0.1"), form.kernels.end());
  form.Installed("151.0.7100.2", false);
  EXPECT_EQ(form.await_install, "");
  EXPECT_EQ(form.kernels.front(), "151.0.7100.2");
  jobs.RunAll();
  EXPECT_EQ(FingerprintKernelVersion(form.fp), "151.0.7100.2");
}

}  // namespace
}  // namespace wrenmoor::gui::editor
