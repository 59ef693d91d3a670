#include "services/extension_store.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/testing/command.h"
#include "base/testing/temp_dir.h"
#include "browser/testing/kernel_process.h"
#include "db/db.h"
#include "jsonutil/json.h"
#include "proxy/testing/http_server.h"
#include "services/extension_service.h"

namespace wrenmoor::services {
namespace {

namespace fs = std::filesystem;
using proxy::testing::Reply;
using proxy::testing::Request;

// Gives each test a service on a fresh database in its own temporary directory. No store opener is
// set here, so a test sees the "application is not ready" state until it installs one.
class ExtensionStoreWindowTest : public ::testing::Test {
 protected:
  ExtensionStoreWindowTest() {
    auto opened = db::DB::Open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    service_ = std::make_unique<ExtensionService>(*db_, dir_.path(), nullptr,
                                                  ExtensionServiceOptions{.store_origin = "https://store.test"});
  }
  ~ExtensionStoreWindowTest() override {
    // The service was built on *db_, so it has to go before the database is closed.
    service_.reset();
    (void)db_->Close();
  }

  // Members are destroyed in reverse order, so the directory outlives the database and the service
  // that were opened on it.
  base::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<ExtensionService> service_;
};

TEST_F(ExtensionStoreWindowTest, OpenExtensionStore) {
  // Without an opener the call fails even though the store, theme and language are valid.
  EXPECT_EQ(service_->OpenExtensionStore("chrome", "light", "en").message(), "application is not ready");
  std::vector<ExtensionStoreWindow> opened;
  // Captured by reference below, so assigning it later changes what the opener returns without
  // setting a new one. Its empty value means success.
  base::Error opener_error;
  service_->SetStoreOpener([&](const ExtensionStoreWindow& window) {
    opened.push_back(window);
    return opener_error;
  });
  // One call and its expected outcome. Rows that expect an error leave the last two members at
  // their defaults, because no window is compared for them.
  struct Case {
    std::string store, theme, language;
    std::string error;  // empty: opened
    std::string want_theme = "";
    std::string want_language = "";
  } cases[] = {
      {"chrome", "light", "en", "", "light", "en"},
      {"  Chrome_Web_Store ", "LIGHT", " EN ", "", "light", "en"},
      {"CHROME", "", "", "", "dark", "zh-cn"},
      {"chrome", "solarized", "zh-CN", "", "dark", "zh-cn"},
      {"edge", "light", "en", "unknown extension store: edge"},
      {" Firefox ", "light", "en", "unknown extension store:  Firefox "},
  };
  // The rows show that store names are matched after trimming and lowering: "  Chrome_Web_Store "
  // opens the Chrome store. The error text quotes the input untouched, so " Firefox " keeps its
  // capital and both spaces.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    // Emptied per row, so that the size checks count this row's call alone.
    opened.clear();
    auto err = service_->OpenExtensionStore(c.store, c.theme, c.language);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      // An unknown store has to be turned down before the opener is called.
      EXPECT_TRUE(opened.empty());
      continue;
    }
    // An ASSERT, because opened[0] is read below and must exist.
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].Name, "extension-store-chrome");
    EXPECT_EQ(opened[0].Title, "Chrome Web Store");
    EXPECT_EQ(opened[0].URL, "https://store.test/");
    EXPECT_EQ(opened[0].Theme, c.want_theme);
    // The expected script is built from the normalised language, so this fails if " EN " reaches
    // the script builder as typed.
    EXPECT_EQ(opened[0].Script, ChromeStoreInstallButtonJS(c.want_language));
  }
  // The opener's own error comes back unchanged; clearing it makes the store unavailable again.
  opener_error = base::Error::New("extension store is unavailable");
  EXPECT_TRUE(service_->OpenExtensionStore("chrome", "light", "en") == opener_error);
  // A null opener brings back the same error as never having set one.
  service_->SetStoreOpener(nullptr);
  EXPECT_EQ(service_->OpenExtensionStore("chrome", "light", "en").message(), "application is not ready");
}

// Languages and themes are trimmed and lowered, then matched as whole words: " En" becomes "en",
// while "english" is not taken for English and falls back to "zh-cn".
TEST(ExtensionStoreTexts, Languages) {
  EXPECT_EQ(NormalizeExtensionStoreLanguage(" En"), "en");
  EXPECT_EQ(NormalizeExtensionStoreLanguage("english"), "zh-cn");
  EXPECT_EQ(NormalizeExtensionStoreTheme(" Light "), "light");
  EXPECT_EQ(NormalizeExtensionStoreTheme("DARK"), "dark");
  // An unsupported language such as "fr" gets the Chinese texts, the same fallback as in the
  // normaliser.
  const ExtensionStoreTexts en = ExtensionStoreTextsFor("en"), zh = ExtensionStoreTextsFor("fr");
  EXPECT_EQ(en.timeout, "Install timed out. Check your network and try again.");
  EXPECT_EQ(en.connectionFailed, "Unable to connect Wrenmoor install service");
  EXPECT_EQ(zh.install, "安装到 Wrenmoor");
  EXPECT_EQ(zh.installed, "已安装");

  const std::string script = ChromeStoreInstallButtonJS("en");
  // The page is given one self-invoking function, checked here at its opening and at the end by
  // its closing line.
  EXPECT_TRUE(script.starts_with("(function () {\n")) << script.substr(0, 80);
  // The page test finds the button by this id and expects messages with the two prefixes below, so
  // a change to one of them must be made there too.
  EXPECT_NE(script.find(R"(const buttonId = "wrenmoor-chrome-extension-install";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const installPrefix = "wrenmoor:install-chrome-extension:";)"), std::string::npos);
  EXPECT_NE(script.find(R"(const statePrefix = "wrenmoor:chrome-extension-state:";)"), std::string::npos);
  // The texts are embedded as a JSON object. The search stops after the second entry's comma, so
  // later entries may change without breaking it.
  EXPECT_NE(script.find(R"(const texts = {"install":"Install to Wrenmoor","installing":"Installing...",)"),
            std::string::npos);
  EXPECT_TRUE(script.ends_with("})();\n"));
}

TEST(ExtensionStoreAnswers, EveryTextIsAStringLiteral) {
  EXPECT_EQ(StoreInstallStateAnswer(true, "Ad \"Blocker\""),
            R"(window.__wrenmoorExtensionInstallState && )"
            R"(window.__wrenmoorExtensionInstallState(true, "Ad \"Blocker\"");)");
  EXPECT_EQ(StoreInstallResultAnswer(false, "</script>\n\u2028"),
            R"(window.__wrenmoorExtensionInstallResult && )"
            R"(window.__wrenmoorExtensionInstallResult(false, "\u003c/script\u003e\n\u2028");)");
  EXPECT_EQ(StoreInstallProgressAnswer("downloading"), R"(window.__wrenmoorExtensionInstallProgress && )"
                                                       R"(window.__wrenmoorExtensionInstallProgress("downloading");)");
}

// The page script in a headless chromium on a loopback store page, with a
// stand-in for the shell's web channel that records what the page sends.
constexpr std::string_view kStubBridge = R"js(
window.__sentToBridge = [];
window.qt = { webChannelTransport: {} };
window.QWebChannel = function (transport, ready) {
  ready({ objects: { ExtensionStore: { Message: function (text, done) {
    window.__sentToBridge.push(text);
    if (window.__bridgeRejects) throw new Error(window.__bridgeRejects);
    done(window.__bridgeRefuses);
  } } } });
};)js";

// Two runs of A to P, 32 letters in total. The page address carries the upper-case form, while the
// messages sent to the bridge must carry the lower-case one.
constexpr std::string_view kUpperID = "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP";
constexpr std::string_view kLowerID = "abcdefghijklmnopabcdefghijklmnop";
// A second valid id, used to show that moving to another extension starts a new check.
const std::string kOtherID(32, 'p');

// What the driver reports after one step. The sent list is cumulative: the stub bridge appends to
// it until it is evaluated again on a page.
struct Seen {
  bool exists = false;
  std::string state, label, message, background, color, cursor, opacity;
  bool disabled = false;
  std::vector<std::string> sent;
  // The hostile name in the test tries to set a flag on the window; Check expects this to be false
  // after every step.
  bool injected = false;
};

// One action and what must hold after it. The exists member is expected to be true unless a step
// says otherwise, so steps on a page without the button have to set it to false; the other
// expectations are skipped when left out.
struct Step {
  std::string name;
  std::string action;  // "open", "eval" or "advance"
  std::string arg;     // the URL or the script
  int ms = 0;
  // What the button shows afterwards; absent members are not compared.
  std::optional<bool> exists = true;
  std::optional<std::string> state{};
  std::optional<std::string> label{};
  std::optional<std::string> message{};
  std::optional<std::vector<std::string>> sent{};
};

class StorePageScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = "<!doctype html><html><head><title>Store</title></head><body><h1>An extension</h1></body></html>";
    for (const std::string& path :
         {"/detail/ad-blocker/" + std::string(kUpperID), std::string("/category/extensions")}) {
      // The handler returns page_ as it stands when the request arrives, and holds a pointer to
      // the fixture, which owns the server.
      server_.Handle(path, [this](const Request&) {
        return Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = page_};
      });
    }
    auto kernel = browser::testing::SharedStandInKernel();
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
    std::string error;
    // The profile lives in the fixture's temporary directory, so no browser state carries over
    // between tests.
    ASSERT_TRUE(
        chromium_.Start(kernel->executable, dir_ / "profile", browser::testing::ChromiumHeadlessSwitches(), &error))
        << error;
  }
  // Runs before the members are destroyed, so the browser is stopped while its profile directory
  // and the server still exist.
  void TearDown() override { chromium_.Stop(); }

  // Runs the steps in one page and returns what the button showed after each.
  std::vector<Seen> Drive(const std::vector<Step>& steps) {
    jsonutil::Json input = {{"browser_url", "http://127.0.0.1:" + std::to_string(chromium_.devtools_port())},
                            {"steps", jsonutil::Json::array()}};
    for (const auto& step : steps) {
      jsonutil::Json s = {{"name", step.name}, {"action", step.action}};
      if (step.action == "open") s["url"] = server_.Url(step.arg);
      if (step.action == "eval") s["script"] = step.arg;
      if (step.action == "advance") s["ms"] = step.ms;
      input["steps"].push_back(s);
    }
    const fs::path file = dir_ / "steps.json";
    std::ofstream(file) << input.dump();
    const std::string root = WRENMOOR_SOURCE_ROOT;
    const std::string command = "node '" + root + "/tools/storepage/drive.js' '" + file.string() + "' 2>&1";
    const auto run = base::testing::RunCommand(command);
    EXPECT_TRUE(run.ok()) << run.text;
    const std::string& out = run.text;
    std::vector<Seen> seen;
    auto parsed = jsonutil::Json::parse(out, nullptr, false);
    EXPECT_TRUE(parsed.is_array()) << out;
    if (!parsed.is_array()) return seen;
    for (const auto& o : parsed) {
      Seen s;
      s.exists = o["exists"];
      s.state = o["state"];
      s.label = o["label"];
      s.message = o["message"];
      s.background = o["background"];
      s.color = o["color"];
      s.cursor = o["cursor"];
      s.opacity = o["opacity"];
      s.disabled = o["disabled"];
      s.sent = o["sent"].get<std::vector<std::string>>();
      s.injected = o["injected"];
      seen.push_back(std::move(s));
    }
    return seen;
  }
  void Check(const std::vector<Step>& steps) {
    const std::vector<Seen> seen = Drive(steps);
    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      const Step& want = steps[i];
      if (want.exists) {
        EXPECT_EQ(seen[i].exists, *want.exists);
      }
      if (want.state) {
        EXPECT_EQ(seen[i].state, *want.state);
      }
      if (want.label) {
        EXPECT_EQ(seen[i].label, *want.label);
      }
      if (want.message) {
        EXPECT_EQ(seen[i].message, *want.message);
      }
      if (want.sent) {
        EXPECT_EQ(seen[i].sent, *want.sent);
      }
      EXPECT_FALSE(seen[i].injected);
      looks_.push_back(seen[i]);
    }
  }
  static std::string Click() {
    const std::string button = "document.getElementById(\"wrenmoor-chrome-extension-install\")";
    return button + ".click(); " + button + ".click();";
  }
  static std::string Navigate(const std::string& path) { return "history.pushState({}, \"\", \"" + path + "\");"; }

  base::testing::TempDir dir_;
  proxy::testing::TestHttpServer server_;
  std::string page_;
  browser::testing::KernelProcess chromium_;
  std::vector<Seen> looks_;
};

// Step order matters, because the page keeps its state and its sent list from one step to the
// next. The waits bracket the script's timers: still installing after 179,000 ms and timed out
// 1,500 ms later; a failed result still shown after 3,500 ms and idle 200 ms later. A time-out
// error is different and stays after another 10,000 ms.
TEST_F(StorePageScriptTest, TheButtonThroughItsStates) {
  const std::string script = ChromeStoreInstallButtonJS("en");
  const std::string state = "wrenmoor:chrome-extension-state:", install = "wrenmoor:install-chrome-extension:";
  // Closes a script element, adds an image with an error handler and ends a string literal. It is
  // passed as the installed name and must come back as the message, character for character.
  const std::string evil = "</script><img src=x onerror=\"window.__injected=true\">\"); window.__injected = true; (\"";
  const std::vector<std::string> checked{state + std::string(kLowerID)};
  // The whole list after the double click: one state check and one install request. The later step
  // that clicks an installed button expects this same list.
  const std::vector<std::string> clicked{state + std::string(kLowerID), install + std::string(kLowerID)};
  // clang-format off
  Check({
      {.name = "page opened", .action = "open", .arg = "/detail/ad-blocker/" + std::string(kUpperID), .exists = false},
      {.name = "script injected", .action = "eval", .arg = std::string(kStubBridge) + script,
       .state = "checking", .label = "Checking...", .sent = checked},
      {.name = "the id checked once", .action = "advance", .ms = 2000, .state = "checking", .sent = checked},
      {.name = "not installed", .action = "eval", .arg = StoreInstallStateAnswer(false, ""),
       .state = "idle", .label = "Install to Wrenmoor"},
      {.name = "two quick clicks send one message", .action = "eval", .arg = Click(),
       .state = "installing", .label = "Installing...", .sent = clicked},
      {.name = "downloading", .action = "eval", .arg = StoreInstallProgressAnswer("downloading"),
       .state = "installing", .label = "Downloading..."},
      {.name = "a key without text", .action = "eval", .arg = StoreInstallProgressAnswer("unpacking"),
       .state = "installing", .label = "unpacking"},
      {.name = "not yet timed out", .action = "advance", .ms = 179'000, .state = "installing"},
      {.name = "timed out", .action = "advance", .ms = 1'500, .state = "error", .label = "Install failed",
       .message = "Install timed out. Check your network and try again."},
      {.name = "a time-out error stays", .action = "advance", .ms = 10'000, .state = "error"},
      {.name = "installed, name kept as text", .action = "eval", .arg = StoreInstallStateAnswer(true, evil),
       .state = "installed", .label = "Already installed", .message = evil},
      {.name = "an installed button ignores clicks", .action = "eval", .arg = Click(), .state = "installed",
       .sent = clicked},
      {.name = "another extension", .action = "eval", .arg = Navigate("/detail/" + kOtherID), .state = "installed"},
      {.name = "checked at the next round", .action = "advance", .ms = 900, .state = "checking",
       .sent = std::vector<std::string>{clicked[0], clicked[1], state + kOtherID}},
      {.name = "idle again", .action = "eval", .arg = StoreInstallStateAnswer(false, ""), .state = "idle"},
      {.name = "clicked", .action = "eval", .arg = Click(), .state = "installing"},
      {.name = "failed", .action = "eval", .arg = StoreInstallResultAnswer(false, "boom"), .state = "error",
       .label = "Install failed", .message = "boom"},
      {.name = "still failed", .action = "advance", .ms = 3'500, .state = "error"},
      {.name = "back to idle", .action = "advance", .ms = 200, .state = "idle", .label = "Install to Wrenmoor"},
      {.name = "clicked again", .action = "eval", .arg = Click(), .state = "installing"},
      {.name = "installed", .action = "eval", .arg = StoreInstallResultAnswer(true, "Installed Ad Blocker"),
       .state = "installed", .message = "Installed Ad Blocker"},
      {.name = "the bridge rejects", .action = "eval",
       .arg = "window.__bridgeRejects = \"bridge down\";" + Navigate("/detail/x/" + std::string(30, 'b') + "CC/reviews")},
      {.name = "the rejection is the result", .action = "advance", .ms = 900, .state = "error",
       .message = "bridge down"},
      {.name = "the bridge refuses", .action = "eval",
       .arg = "delete window.__bridgeRejects; window.__bridgeRefuses = \"extension store is unavailable\";" +
              Navigate("/detail/" + std::string(32, 'd'))},
      {.name = "the refusal is the result", .action = "advance", .ms = 900, .state = "error",
       .message = "extension store is unavailable"},
      {.name = "the bridge answers again", .action = "eval", .arg = "delete window.__bridgeRefuses;"},
      {.name = "no bridge at all", .action = "eval",
       .arg = "delete window.QWebChannel;" + Navigate("/detail/" + std::string(32, 'c') + "?hl=en")},
      {.name = "a check without a bridge is idle", .action = "advance", .ms = 900, .state = "idle"},
      {.name = "a click without a bridge", .action = "eval", .arg = Click(), .state = "error",
       .message = "Unable to connect Wrenmoor install service"},
      {.name = "idle after the pause", .action = "advance", .ms = 3'600, .state = "idle"},
      {.name = "a page without an extension", .action = "eval", .arg = Navigate("/category/extensions")},
      {.name = "has no button", .action = "advance", .ms = 900, .exists = false},
      {.name = "an answer without a button does nothing", .action = "eval",
       .arg = StoreInstallResultAnswer(false, "late"), .exists = false},
      // The Chinese texts, on a page of their own.
      {.name = "a Chinese page", .action = "open", .arg = "/detail/ad-blocker/" + std::string(kUpperID),
       .exists = false},
      {.name = "Chinese script", .action = "eval", .arg = std::string(kStubBridge) + ChromeStoreInstallButtonJS("zh-cn"),
       .state = "checking", .label = "检查中...", .sent = checked},
      {.name = "Chinese installed", .action = "eval", .arg = StoreInstallStateAnswer(true, "广告拦截"),
       .state = "installed", .label = "已安装", .message = "广告拦截"},
      {.name = "a store page without an extension", .action = "open", .arg = "/category/extensions", .exists = false},
      {.name = "has no button either", .action = "eval",
       .arg = std::string(kStubBridge) + ChromeStoreInstallButtonJS("zh-cn"), .exists = false,
       .sent = std::vector<std::string>{}},
  });
  // clang-format on

  // The looks of the states.
  struct Look {
    // Index into looks_, and so into the step list above: 8 is "timed out" and 10 is "installed,
    // name kept as text". A step inserted before those moves the indices.
    std::size_t step;
    std::string background, color, cursor, opacity;
    // Installed is disabled yet fully opaque, unlike the two waiting states, while an error leaves
    // the button clickable.
    bool disabled;
  } looks[] = {
      {1, "rgb(51, 65, 85)", "rgb(226, 232, 240)", "wait", "0.78", true},    // checking
      {3, "rgb(16, 185, 129)", "rgb(3, 19, 13)", "pointer", "1", false},     // idle
      {4, "rgb(245, 158, 11)", "rgb(17, 24, 39)", "wait", "0.78", true},     // installing
      {8, "rgb(220, 38, 38)", "rgb(255, 241, 242)", "pointer", "1", false},  // error
      {10, "rgb(5, 150, 105)", "rgb(236, 253, 245)", "default", "1", true},  // installed
  };
  // The highest index used is 10, so 11 records are needed. A failed ASSERT inside Check returns
  // from Check alone, and this line stops the test in that case.
  ASSERT_GE(looks_.size(), 11u);
  for (const auto& l : looks) {
    SCOPED_TRACE(l.step);
    EXPECT_EQ(looks_[l.step].background, l.background);
    EXPECT_EQ(looks_[l.step].color, l.color);
    EXPECT_EQ(looks_[l.step].cursor, l.cursor);
    EXPECT_EQ(looks_[l.step].opacity, l.opacity);
    EXPECT_EQ(looks_[l.step].disabled, l.disabled);
  }
}

}  // namespace
}  // namespace wrenmoor::services
