#include "desktop/extension_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "browser/testing/https_server.h"
#include "db/db.h"
#include "db/extensions.h"
#include "extension/testing/pack.h"
#include "gui/testing/gui_fixture.h"
#include "services/extension_service.h"

namespace wrenmoor::desktop {
namespace {

namespace fs = std::filesystem;
using browser::testing::TestHttpsServer;
using browser::testing::TestRequest;
using browser::testing::TestResponse;
using gui::testing::GuiEnvironment;
using gui::testing::WaitUntil;

constexpr char kStoreID[] = "abcdefghijklmnopabcdefghijklmnop";
// A look-alike of the store's host that the engine resolves to the loopback
// server too.
constexpr char kLookAlikeHost[] = "chromewebstore.google.com.evil.test";

TEST(TrustedChromeStoreURL, Origins) {
  const struct {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://chromewebstore.google.com/", true},
      {"https://chromewebstore.google.com/detail/x/abcdefghijklmnopabcdefghijklmnop", true},
      {"https://chrome.google.com/webstore/detail/abc", true},
      {"https://ChromeWebStore.Google.COM/", true},
      {"https://chromewebstore.google.com:8443/", true},
      {"https://chrome.google.com:1/", true},
      {"HTTPS://chromewebstore.google.com/", false},
      {"http://chromewebstore.google.com/", false},
      {"https://sub.chromewebstore.google.com/", false},
      {"https://chromewebstore.google.com.evil.test/", false},
      {"https://chromewebstore.google.com@evil.test/", false},
      {"https://evil.test/?u=https://chromewebstore.google.com/", false},
      {"https://google.com/", false},
      {"https://accounts.google.com/", false},
      {"wss://chromewebstore.google.com/", false},
      {"chromewebstore.google.com/", false},
      {"https://", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustedChromeStoreURL(c.url), c.trusted) << c.url;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One real CRX3 for the binary, packed once by chromium.
const std::string& PackedCRX() {
  static const std::string* bytes = [] {
    static base::testing::TempDir dir("wrenmoor-store-crx");
    const fs::path source = dir / "Store Pick";
    fs::create_directories(source);
    std::ofstream(source / "manifest.json") << R"({"manifest_version":3,"name":"Store Pick","version":"1.2.3"})";
    auto crx = extension::testing::PackWithChromium(source, dir / "work");
    return new std::string(crx.has_value() ? Slurp(*crx) : std::string());
  }();
  return *bytes;
}

// The standard error stream goes to a file while this lives.
class StderrFile {
 public:
  explicit StderrFile(fs::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  std::string Text() const {
    std::fflush(stderr);
    return Slurp(path_);
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// The page every store path answers: its own script records the answers
// the application evaluates, in order.
constexpr char kPage[] = R"(<!doctype html><html><head><title>Store</title><script>
window.answers = [];
for (const name of ["__wrenmoorExtensionInstallState", "__wrenmoorExtensionInstallProgress",
                    "__wrenmoorExtensionInstallResult"]) {
  const original = window[name];
  window[name] = function (...args) { window.answers.push([name.replace("__wrenmoorExtensionInstall", "")].concat(args)); return original.apply(this, args); };
}
</script></head><body>store</body></html>)";

// A loopback store reached under the store's own host names, an extension
// service over a fresh database, and the store over them.
class ExtensionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuiEnvironment& gui = GuiEnvironment::Get();
    ASSERT_TRUE(gui.ok()) << gui.error();
    server_.Handle("/", [](const TestRequest&) { return Html(); });
    server_.Handle(std::string("/detail/store-pick/") + kStoreID, [](const TestRequest&) { return Html(); });
    server_.Handle("/service/update2/crx", [this](const TestRequest&) {
      std::lock_guard lock(mu_);
      return crx_answer_;
    });
    auto opened = db::DB::Open(data_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
    fs::create_directories(temp_);
    extensions_ = std::make_unique<services::ExtensionService>(
        *db_, data_, nullptr,
        services::ExtensionServiceOptions{.crx_endpoint = server_.Url("/service/update2/crx"),
                                          .store_origin = StoreOrigin("chromewebstore.google.com"),
                                          .temp_dir = temp_,
                                          .ca_pem = certificates_.ca_pem});
    store_ = std::make_unique<ExtensionStore>(
        *extensions_, ExtensionStoreOptions{.extra_root_pem = certificates_.ca_pem, .page_icons = false});
    extensions_->SetStoreOpener(store_->Opener());
  }

  void TearDown() override {
    if (extensions_) extensions_->SetStoreOpener(nullptr);
    store_.reset();
    extensions_.reset();
    if (db_) (void)db_->Close();
    server_.Stop();
  }

  static TestResponse Html() {
    TestResponse answer;
    answer.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    answer.body = kPage;
    return answer;
  }

  std::string StoreOrigin(const std::string& host) const {
    return "https://" + host + ":" + server_.host().substr(server_.host().rfind(':') + 1);
  }

  void AnswerCRX(TestResponse answer) {
    std::lock_guard lock(mu_);
    crx_answer_ = std::move(answer);
  }

  base::Error OpenStore() { return extensions_->OpenExtensionStore("chrome", "light", "en"); }

  QWebEngineView* Window() { return store_->Window(services::kChromeStoreWindowName); }

  // The script's result in the store window's page, or an invalid variant
  // after 10 s.
  QVariant Evaluate(QWebEngineView* window, const QString& script) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<QVariant>();
    window->page()->runJavaScript(script, [done, result](const QVariant& value) {
      *result = value;
      *done = true;
    });
    if (!WaitUntil([&] { return done->load(); })) return {};
    return *result;
  }

  // Waits until the page has recorded `count` answers; their JSON.
  std::string AnswersOnceThere(QWebEngineView* window, int count) {
    std::string answers;
    WaitUntil(
        [&] {
          const QString json = Evaluate(window, QStringLiteral("JSON.stringify(window.answers || [])")).toString();
          answers = json.toStdString();
          return QJsonDocument::fromJson(json.toUtf8()).array().size() >= count;
        },
        20'000);
    return answers;
  }

  bool Loaded(QWebEngineView* window, const std::string& url) {
    return WaitUntil(
        [&] {
          return window->page()->url().toString().toStdString() == url &&
                 Evaluate(window, QStringLiteral("document.readyState")).toString() == "complete";
        },
        20'000);
  }

  void Navigate(QWebEngineView* window, const std::string& url) {
    window->page()->load(QUrl(QString::fromStdString(url)));
    ASSERT_TRUE(Loaded(window, url)) << url;
  }

  // Sends a message over the page's web channel, as the page script does.
  void SendFromPage(QWebEngineView* window, const std::string& message) {
    Evaluate(window, QStringLiteral("new QWebChannel(qt.webChannelTransport, function (c) {"
                                    " c.objects.ExtensionStore.Message(%1, function () {}); }); true")
                         .arg(QString::fromStdString("\"" + message + "\"")));
  }

  std::string DetailURL(const std::string& host) const { return StoreOrigin(host) + "/detail/store-pick/" + kStoreID; }

  // The store window on the test extension's page, which has been told the
  // extension is not installed; none when it could not get there.
  QWebEngineView* NotInstalledDetailPage() {
    if (OpenStore()) return nullptr;
    QWebEngineView* window = Window();
    if (window == nullptr) return nullptr;
    const std::string url = DetailURL("chromewebstore.google.com");
    window->page()->load(QUrl(QString::fromStdString(url)));
    if (!Loaded(window, url) || AnswersOnceThere(window, 1) != R"([["State",false,""]])") return nullptr;
    return window;
  }

  base::testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  fs::path temp_ = dir_ / "tmp";
  browser::testing::TestCertificates certificates_ = browser::testing::MakeTestCertificates(
      dir_ / "ca", {"chromewebstore.google.com", "chrome.google.com", kLookAlikeHost});
  TestHttpsServer server_{certificates_};
  std::mutex mu_;
  TestResponse crx_answer_ = TestResponse::Status(404);
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<services::ExtensionService> extensions_;
  std::unique_ptr<ExtensionStore> store_;
};

// The engine maps the store's hosts to the loopback server, and every other
// name to nothing; it reads this before its first page.
class StoreEngineFlags : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
             "--disable-gpu --host-resolver-rules=\"MAP chromewebstore.google.com 127.0.0.1, "
             "MAP chrome.google.com 127.0.0.1, MAP chromewebstore.google.com.evil.test 127.0.0.1, "
             "MAP * ~NOTFOUND\"",
             1);
  }
};
const auto* const kStoreEngineFlags = ::testing::AddGlobalTestEnvironment(new StoreEngineFlags);

TEST_F(ExtensionStoreTest, OneWindowPerStore) {
  ASSERT_FALSE(OpenStore());
  QWebEngineView* first = Window();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), "Chrome Web Store");
  EXPECT_EQ(first->size(), QSize(1180, 780));
  EXPECT_EQ(first->minimumSize(), QSize(900, 620));
  EXPECT_EQ(first->page()->backgroundColor(), QColor("#ffffff"));
  const std::string home = StoreOrigin("chromewebstore.google.com") + "/";
  ASSERT_TRUE(Loaded(first, home));
  Navigate(first, DetailURL("chromewebstore.google.com"));

  // The second open comes from a background thread, as the extensions page
  // sends it; it re-uses the window and sends it home again.
  first->setWindowTitle("elsewhere");
  std::atomic<bool> done = false;
  base::Error second;
  std::thread opener([&] {
    second = OpenStore();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  opener.join();
  EXPECT_FALSE(second) << second.message();
  EXPECT_EQ(Window(), first);
  EXPECT_EQ(first->windowTitle(), "Chrome Web Store");
  EXPECT_TRUE(Loaded(first, home));

  // A closed window is forgotten; the next open makes a new one.
  first->close();
  EXPECT_EQ(Window(), nullptr);
  ASSERT_FALSE(OpenStore());
  EXPECT_NE(Window(), nullptr);
  EXPECT_TRUE(Loaded(Window(), home));
}

TEST_F(ExtensionStoreTest, CertificatesOfAnotherRootAreRefused) {
  base::testing::TempDir other_dir("wrenmoor-other-ca");
  const auto other = browser::testing::MakeTestCertificates(other_dir / "ca", {"chromewebstore.google.com"});
  extensions_->SetStoreOpener(nullptr);
  store_ = std::make_unique<ExtensionStore>(*extensions_,
                                            ExtensionStoreOptions{.extra_root_pem = other.ca_pem, .page_icons = false});
  extensions_->SetStoreOpener(store_->Opener());
  ASSERT_FALSE(OpenStore());
  QWebEngineView* window = Window();
  ASSERT_NE(window, nullptr);
  std::optional<bool> loaded;
  QObject::connect(window, &QWebEngineView::loadFinished, window, [&loaded](bool ok) { loaded = ok; });
  ASSERT_TRUE(WaitUntil([&] { return loaded.has_value(); }, 20'000));
  EXPECT_FALSE(*loaded);
  EXPECT_EQ(server_.RequestCount("/"), 0u);
}

TEST_F(ExtensionStoreTest, PagesOffTheStoreHostsAreRefused) {
  ASSERT_FALSE(OpenStore());
  QWebEngineView* window = Window();
  ASSERT_NE(window, nullptr);
  Navigate(window, DetailURL(kLookAlikeHost));
  // The page script asks for the state by itself; the user's click follows.
  const std::string first = AnswersOnceThere(window, 1);
  EXPECT_EQ(first, R"([["Result",false,"Untrusted extension store origin"]])");
  Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install').click(); true"));
  EXPECT_EQ(AnswersOnceThere(window, 2), R"([["Result",false,"Untrusted extension store origin"],)"
                                         R"(["Result",false,"Untrusted extension store origin"]])");
  EXPECT_EQ(server_.RequestCount("/service/update2/crx"), 0u);
}

TEST_F(ExtensionStoreTest, InstalledExtensionIsAnsweredWithoutDownload) {
  db::Extension e;
  e.name = R"(Already "There" </script>)";
  e.version = "1.0";
  e.browser_type = "larkspire";
  e.install_source = "chrome_web_store";
  e.source_id = kStoreID;
  e.path = (fs::path(data_) / "extensions" / "there").string();
  ASSERT_FALSE(db::Extensions(*db_).CreateExtension(e));

  ASSERT_FALSE(OpenStore());
  QWebEngineView* window = Window();
  ASSERT_NE(window, nullptr);
  Navigate(window, DetailURL("chromewebstore.google.com"));
  const std::string state = R"(["State",true,"Already \"There\" </script>"])";
  EXPECT_EQ(AnswersOnceThere(window, 1), "[" + state + "]");
  EXPECT_EQ(Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install')"
                                            ".dataset.state"))
                .toString(),
            "installed");
  // An install request for it (the button is disabled, so straight over
  // the channel) gets the installed state again and starts no download.
  SendFromPage(window, std::string(services::kStoreInstallMessagePrefix) + kStoreID);
  EXPECT_EQ(AnswersOnceThere(window, 2), "[" + state + "," + state + "]");
  // A state question without an id is answered as not installed.
  SendFromPage(window, std::string(services::kStoreStateMessagePrefix));
  EXPECT_EQ(AnswersOnceThere(window, 3), "[" + state + "," + state + R"(,["State",false,""]])");
  EXPECT_EQ(server_.RequestCount("/service/update2/crx"), 0u);
}

TEST_F(ExtensionStoreTest, InstallShowsProgressAndResult) {
  const std::string& crx = PackedCRX();
  ASSERT_FALSE(crx.empty()) << "chromium could not pack the extension";
  const struct {
    const char* name;
    TestResponse answer;
    const char* result;
  } cases[] = {
      {"refused", TestResponse::Status(404), R"(["Result",false,"download chrome extension: HTTP 404"])"},
      {"served",
       [&] {
         TestResponse answer;
         answer.headers = {{"Content-Type", "application/x-chrome-extension"}};
         answer.body = crx;
         return answer;
       }(),
       R"(["Result",true,"Installed Store Pick"])"},
  };
  ASSERT_FALSE(OpenStore());
  QWebEngineView* window = Window();
  ASSERT_NE(window, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCRX(c.answer);
    // On the former host of the store.
    Navigate(window, DetailURL("chrome.google.com") + "?case=" + c.name);
    ASSERT_EQ(AnswersOnceThere(window, 1), R"([["State",false,""]])");
    Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install').click(); true"));
    EXPECT_EQ(AnswersOnceThere(window, 3),
              std::string(R"([["State",false,""],["Progress","downloading"],)") + c.result + "]");
  }
  EXPECT_EQ(server_.RequestCount("/service/update2/crx"), 2u);
  auto state = extensions_->GetChromeExtensionInstallState(kStoreID);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->name, "Store Pick");
  EXPECT_EQ(Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install')"
                                            ".textContent"))
                .toString(),
            "Already installed");
}

TEST_F(ExtensionStoreTest, ClosingDoesNotWaitForADownload) {
  TestResponse stalled;
  stalled.body = std::string(4096, 'x');
  stalled.content_length = 1 << 20;
  stalled.stall_after = 16;
  AnswerCRX(stalled);
  QWebEngineView* window = NotInstalledDetailPage();
  ASSERT_NE(window, nullptr);
  Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install').click(); true"));
  ASSERT_TRUE(WaitUntil([&] { return server_.RequestCount("/service/update2/crx") == 1; }, 20'000));
  // The download holds on; the store goes at once and the install ends.
  extensions_->SetStoreOpener(nullptr);
  store_.reset();
  auto state = extensions_->GetChromeExtensionInstallState(kStoreID);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->has_value());
}

TEST_F(ExtensionStoreTest, OpensRacingWithTheCloseAreRefused) {
  // An open from another thread waits for the GUI thread, which takes no
  // events here, as after its loop ended; closing the store answers it.
  std::atomic<bool> done = false;
  base::Error raced;
  std::thread opener([&] {
    raced = OpenStore();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  store_->Close();
  for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load());
  opener.join();
  EXPECT_EQ(raced.message(), "extension store is unavailable");
  QCoreApplication::processEvents();
  EXPECT_EQ(Window(), nullptr);
  // Later opens are refused at once, also once the store is gone.
  EXPECT_EQ(OpenStore().message(), "extension store is unavailable");
  store_.reset();
  std::thread late([&] { raced = OpenStore(); });
  late.join();
  EXPECT_EQ(raced.message(), "extension store is unavailable");
  EXPECT_EQ(OpenStore().message(), "extension store is unavailable");
}

TEST_F(ExtensionStoreTest, RefusedMessagesFailInThePage) {
  ASSERT_FALSE(OpenStore());
  QWebEngineView* window = Window();
  ASSERT_NE(window, nullptr);
  // The page's object answers for no window: every message is refused.
  QWebChannel* channel = window->page()->webChannel();
  ASSERT_NE(channel, nullptr);
  channel->deregisterObject(channel->registeredObjects().value(QStringLiteral("ExtensionStore")));
  channel->registerObject(QStringLiteral("ExtensionStore"), new ExtensionStoreBridge(*store_, nullptr, channel));
  Navigate(window, DetailURL("chromewebstore.google.com"));
  EXPECT_EQ(AnswersOnceThere(window, 1), R"([["Result",false,"extension store is unavailable"]])");
  EXPECT_EQ(Evaluate(window, QStringLiteral("document.getElementById('wrenmoor-chrome-extension-install')"
                                            ".dataset.state"))
                .toString(),
            "error");
}

TEST_F(ExtensionStoreTest, AnswersThePageCannotTakeAreLogged) {
  QWebEngineView* window = NotInstalledDetailPage();
  ASSERT_NE(window, nullptr);
  Evaluate(window, QStringLiteral("window.__wrenmoorExtensionInstallResult = 5; true"));
  std::string log;
  {
    StderrFile standard_error(dir_ / "stderr.log");
    NotifyExtensionStoreInstallResult(window, false, "boom");
    NotifyExtensionStoreInstallState(window, false, "");
    EXPECT_TRUE(WaitUntil(
        [&] {
          log = standard_error.Text();
          return log.find("extension store page script failed: ") != std::string::npos;
        },
        20'000));
    EXPECT_EQ(AnswersOnceThere(window, 2), R"([["State",false,""],["State",false,""]])");
    log = standard_error.Text();
  }
  const std::string line =
      "extension store page script failed: TypeError: window.__wrenmoorExtensionInstallResult is not a function";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("page script failed", log.find("page script failed") + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace wrenmoor::desktop
