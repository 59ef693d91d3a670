// The profile editor's dialog under Xvfb over the real profile, browser,
// proxy and group services on a temporary database: a stored profile
// opened, edited through its fields and saved (the stored row changes),
// checks shown in the footer on their tab, cancel leaving the store as it
// was, the frame by window width, the proxy cards and the camera runtime
// card.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "db/proxy.h"
#include "gui/app.h"
#include "gui/editor/camera_check.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/profile_form.h"
#include "gui/editor_dialog.h"
#include "gui/editor_fingerprint_view.h"
#include "gui/editor_host.h"
#include "gui/kernels/section.h"
#include "gui/kernels_host.h"
#include "gui/main_window.h"
#include "gui/profiles/testing/page_fixture.h"
#include "gui/testing/gui_fixture.h"
#include "jsonutil/json.h"

namespace wrenmoor::gui {
namespace {

// The services' own calls, the download catalog left out: it would be read
// from the network.
class LocalBackend : public editor::EditorBackend {
 public:
  using EditorBackend::EditorBackend;
  base::Result<std::optional<services::LarkspireKernelCatalog>> KernelCatalog() override {
    return std::optional<services::LarkspireKernelCatalog>();
  }
};

class EditorViewsTest : public profiles::testing::PageFixture {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    window_ = std::make_unique<QWidget>();
    window_->resize(1200, 800);
    window_->show();
    EditorHostHooks hooks;
    hooks.notify = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
      return "toast-" + std::to_string(toasts_.size());
    };
    hooks.updated = [this](const db::Profile& p) { updated_.push_back(p); };
    hooks.created = [this](const db::Profile& p) { created_.push_back(p); };
    // Another location hides the profile list the editor belongs to.
    hooks.view.navigate = [this](std::string location) {
      shown_ = location == "/profiles";
      navigated_.push_back(std::move(location));
    };
    hooks.view.shown = [this] { return shown_; };
    const EditorHostServices services{.profiles = profile_service_.get(),
                                      .browser = browser_.get(),
                                      .groups = group_service_.get(),
                                      .proxies = proxy_service_.get()};
    host_ = std::make_unique<ProfileEditorHost>(
        window_.get(), services, std::move(hooks),
        std::make_unique<LocalBackend>(editor::EditorBackend::Services{
            .browser = browser_.get(), .groups = group_service_.get(), .proxies = proxy_service_.get()}));
    host_->Restyle(KitStyle{});
  }
  void TearDown() override {
    host_.reset();
    window_.reset();
    QCoreApplication::processEvents();
  }

  editor::ProfileForm& form() { return host_->form(); }
  // Opens the editor and waits for its loads.
  void Open(const db::Profile* p) {
    host_->Open(p);
    ASSERT_TRUE(testing::WaitUntil([&] { return !form().loading && !form().native_busy && !form().catalog_loading; }));
    Settle();
  }
  // The frame the last change asked for, and its layouts.
  void Settle() {
    host_->dialog().Refresh();
    QCoreApplication::processEvents();
  }
  template <class W>
  W* Find(const char* name) {
    W* w = host_->dialog().panel()->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) {
    auto* b = Find<QAbstractButton>(name);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->isEnabled()) << name;
    QTest::mouseClick(b, Qt::LeftButton);
    Settle();
  }
  void Type(QWidget* w, const QString& text) {
    QTest::keyClicks(w, text);
    Settle();
  }
  QString Status() { return Find<QLabel>("footer-status")->text(); }
  // The application of a main window over the fixture's services; without
  // a browser service its start-up checks ask nothing.
  std::unique_ptr<App> MainWindowApp() {
    return std::make_unique<App>(Services{.profile = profile_service_.get(),
                                          .proxy = proxy_service_.get(),
                                          .group = group_service_.get(),
                                          .data_dir = std::filesystem::path(dir_.path()) / "app"},
                                 "");
  }

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<ProfileEditorHost> host_;
  std::vector<std::string> toasts_;
  std::vector<db::Profile> updated_;
  std::vector<db::Profile> created_;
  std::vector<std::string> navigated_;
  bool shown_ = true;
};

TEST_F(EditorViewsTest, StoredProfileEditedThroughItsFieldsAndSaved) {
  const db::Profile stored = Create("Shop", [](db::Profile& p) {
    p.notes = "old notes";
    p.tags = std::vector<std::string>{"a"};
  });
  Open(&stored);
  EXPECT_TRUE(host_->dialog().is_open());
  EXPECT_EQ(Find<QLabel>("editor-title")->text(), "Edit browser profile");
  auto* name = Find<QLineEdit>("name");
  auto* notes = Find<QPlainTextEdit>("notes");
  ASSERT_TRUE(name && notes);
  EXPECT_EQ(name->text(), "Shop");
  EXPECT_EQ(notes->toPlainText(), "old notes");
  EXPECT_TRUE(Find<QAbstractButton>("tab-basic")->isChecked());
  EXPECT_EQ(Status(), "Settings will be saved to this browser profile");

  name->selectAll();
  Type(name, "Mail");
  notes->selectAll();
  Type(notes, "new notes");
  auto* draft = Find<QLineEdit>("draft");
  Type(draft, "  b ");
  QTest::keyClick(draft, Qt::Key_Return);
  Settle();
  // An existing tag and a blank draft add nothing.
  Type(draft, "a");
  QTest::keyClick(draft, Qt::Key_Return);
  QTest::keyClick(draft, Qt::Key_Return);
  Settle();
  EXPECT_EQ(form().settings.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(draft->text(), "");
  EXPECT_EQ(form().name, "Mail");
  testing::SaveGrab(*window_, "profile-editor-basic");

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  Settle();
  EXPECT_FALSE(host_->dialog().is_open());
  const db::Profile saved = Stored(stored.id);
  EXPECT_EQ(saved.name, "Mail");
  EXPECT_EQ(saved.notes, "new notes");
  EXPECT_EQ(saved.tags, (std::vector<std::string>{"a", "b"}));
  // The fingerprint is stored as the editor keeps it: the same identity.
  auto before = chromium::DecodeFingerprint(stored.fingerprint.json);
  auto after = chromium::DecodeFingerprint(saved.fingerprint.json);
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_EQ(after->identity.user_agent, before->identity.user_agent);
  EXPECT_EQ(after->hardware.cpu_cores, before->hardware.cpu_cores);
  ASSERT_EQ(updated_.size(), 1u);
  EXPECT_EQ(updated_[0].name, "Mail");
  EXPECT_NE(std::find(toasts_.begin(), toasts_.end(), "success: Profile saved"), toasts_.end());
}

TEST_F(EditorViewsTest, CancelKeepsTheStoredProfile) {
  const db::Profile stored = Create("Keep");
  Open(&stored);
  auto* name = Find<QLineEdit>("name");
  name->selectAll();
  Type(name, "Changed");
  Type(Find<QPlainTextEdit>("notes"), "typed");
  Click("cancel");
  EXPECT_FALSE(form().open);
  EXPECT_FALSE(host_->dialog().is_open());
  const db::Profile after = Stored(stored.id);
  EXPECT_EQ(after.name, "Keep");
  EXPECT_EQ(after.notes, "");
  EXPECT_TRUE(updated_.empty());
  // Reopened, the editor shows what is stored, not what was typed.
  Open(&after);
  EXPECT_EQ(Find<QLineEdit>("name")->text(), "Keep");
  EXPECT_EQ(Find<QPlainTextEdit>("notes")->toPlainText(), "");
}

TEST_F(EditorViewsTest, FailedChecksShownInTheFooterOnTheirTab) {
  // An inline proxy without a valid port: refused on the proxy tab.
  const db::Profile stored = Create(
      "Inline", [](db::Profile& p) { p.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"::1","port":0})"}}; });
  Open(&stored);
  EXPECT_EQ(form().proxy_mode, "legacy");
  Click("save");
  EXPECT_TRUE(form().open);
  EXPECT_EQ(form().tab, "proxy");
  EXPECT_TRUE(Find<QAbstractButton>("tab-proxy")->isChecked());
  EXPECT_FALSE(Find<QAbstractButton>("tab-basic")->isChecked());
  EXPECT_EQ(Status().toStdString(), form().err);
  EXPECT_FALSE(form().err.empty());
  EXPECT_EQ(Find<QLabel>("footer-status")->styleSheet().contains("rgba(233, 104, 104, 255)"), true);
  EXPECT_EQ(Stored(stored.id).name, "Inline");
  EXPECT_TRUE(updated_.empty());

  // A new profile without an installed kernel: refused on the device tab.
  form().Close();
  Open(nullptr);
  EXPECT_EQ(Find<QLabel>("editor-title")->text(), "New browser profile");
  Click("save");
  EXPECT_EQ(form().tab, "device");
  EXPECT_TRUE(Find<QAbstractButton>("tab-device")->isChecked());
  EXPECT_FALSE(Status().isEmpty());
  EXPECT_NE(Status(), "Settings will be saved to this browser profile");
  EXPECT_TRUE(created_.empty());
}

TEST_F(EditorViewsTest, FrameBySummaryAndWindowWidth) {
  const db::Profile stored = Create("Wide");
  struct Case {
    int width;
    bool summary;
    int summary_width;
  };
  for (const Case& c : {Case{800, false, 0}, Case{801, true, 280}, Case{1100, true, 280}, Case{1101, true, 300}}) {
    window_->resize(c.width, 800);
    QCoreApplication::processEvents();
    Open(&stored);
    auto* summary = Find<QScrollArea>("summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(!summary->isHidden(), c.summary) << c.width;
    if (c.summary) {
      EXPECT_EQ(summary->width(), c.summary_width) << c.width;
      auto* browser = summary->findChild<QWidget*>("Browser");
      ASSERT_NE(browser, nullptr);
      EXPECT_EQ(browser->findChild<QLabel*>("value")->text(), "Chromium [150]");
      auto* ua = summary->findChild<QWidget*>("User-Agent");
      ASSERT_NE(ua, nullptr);
      EXPECT_TRUE(ua->property("stacked").toBool());
    }
    form().Close();
    Settle();
  }
}

TEST_F(EditorViewsTest, ProxyCardsSearchAndSelection) {
  db::Proxy saved{.Name = "Tokyo", .Protocol = "socks5", .Host = "2001:db8::1", .Port = 443};
  auto made = proxy_service_->CreateProxy(saved);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const db::Profile stored = Create("Inline", [](db::Profile& p) {
    p.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"::1","port":1080})"}};
  });
  Open(&stored);
  Click("tab-proxy");
  auto* cards = Find<QScrollArea>("proxy-cards");
  ASSERT_NE(cards, nullptr);
  auto* legacy = cards->findChild<QAbstractButton*>("legacy");
  ASSERT_NE(legacy, nullptr);
  EXPECT_TRUE(legacy->isChecked());
  // IPv6 hosts are bracketed, the inline endpoint's as the saved proxy's.
  EXPECT_EQ(legacy->findChild<QLabel*>("endpoint")->text(), "[::1]:1080");
  auto* card = cards->findChild<QAbstractButton*>(QString::fromStdString(made->ID));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<QLabel*>("endpoint")->text(), "[2001:db8::1]:443");
  EXPECT_EQ(Find<QLabel>("proxy-description")->text(), "Selected: Current custom proxy");
  testing::SaveGrab(*window_, "profile-editor-proxy");

  QTest::mouseClick(card, Qt::LeftButton);
  Settle();
  EXPECT_EQ(form().proxy_mode, "saved");
  EXPECT_EQ(form().proxy_id, made->ID);
  EXPECT_EQ(Find<QLabel>("proxy-description")->text(), "Selected: Tokyo");

  // "local" keeps the direct option and hides the inline one.
  auto* search = Find<QWidget>("proxy-search")->findChild<QLineEdit*>("input");
  Type(search, "local");
  cards = Find<QScrollArea>("proxy-cards");
  EXPECT_NE(cards->findChild<QAbstractButton*>("direct"), nullptr);
  EXPECT_EQ(cards->findChild<QAbstractButton*>("legacy"), nullptr);
  EXPECT_EQ(cards->findChild<QAbstractButton*>(QString::fromStdString(made->ID)), nullptr);
  search->clear();
  Type(search, "zzz");
  cards = Find<QScrollArea>("proxy-cards");
  EXPECT_NE(cards->findChild<QWidget*>("proxies-empty"), nullptr);

  // The chosen proxy is what is stored.
  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  const db::Profile after = Stored(stored.id);
  EXPECT_EQ(after.proxy_id.value_or(""), made->ID);
  EXPECT_FALSE(after.proxy.has_value());
}

TEST_F(EditorViewsTest, FontListTicksAFontAndSavesItWithTheBaseFonts) {
  const db::Profile stored = Create("Fonts");
  Open(&stored);
  Click("tab-fingerprint");
  // Custom fonts with fonts already listed: no re-roll starts.
  Click("seg-font-1");
  EXPECT_EQ(form().fp.fonts.mode, "custom");
  EXPECT_EQ(form().busy, "");
  Settle();
  Click("fonts-toggle");
  auto* tab = host_->dialog().panel()->findChild<EditorFingerprintTab*>("fingerprint-tab");
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(tab->fonts_open());
  const auto& catalog = editor::EmbeddedFontCatalog();
  const std::string& base = catalog.at("linux").front();
  ASSERT_TRUE(tab->font_boxes().contains(base));
  EXPECT_TRUE(tab->font_boxes().at(base)->isChecked());
  EXPECT_FALSE(tab->font_boxes().at(base)->isEnabled());
  EXPECT_EQ(tab->font_boxes().size(), catalog.at("all").size());
  std::string extra;
  for (const auto& [name, box] : tab->font_boxes()) {
    if (!box->isChecked()) extra = name;
  }
  ASSERT_FALSE(extra.empty());
  QTest::mouseClick(tab->font_boxes().at(extra), Qt::LeftButton);
  Settle();
  ASSERT_TRUE(tab->font_boxes().contains(extra));
  EXPECT_TRUE(tab->font_boxes().at(extra)->isChecked());
  testing::SaveGrab(*window_, "profile-editor-fingerprint");

  // The search ignores case.
  auto* search = Find<QWidget>("font-search")->findChild<QLineEdit*>("input");
  Type(search, QString::fromStdString(extra).toUpper());
  EXPECT_TRUE(tab->font_boxes().contains(extra));
  EXPECT_LT(tab->font_boxes().size(), catalog.at("all").size());

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->fonts.mode, "custom");
  const auto& allowed = fp->fonts.allowed.value_or(chromium::Texts{});
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), extra), allowed.end());
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), base), allowed.end());
}

TEST_F(EditorViewsTest, CameraRuntimeCardOnTheAdvancedTab) {
  const db::Profile stored = Create("Camera");
  Open(&stored);
  editor::SetFingerprintKernelVersion(form().fp, "154");
  form().settings.advanced.browser_settings_mode = "custom";
  form().settings.advanced.virtual_camera = true;
  Click("tab-advanced");
  // The managed runtime of a new data folder is not installed.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Settle();
    return !host_->camera().checking && host_->camera().started;
  }));
  Settle();
  auto* card = Find<QWidget>("camera-runtime");
  ASSERT_NE(card, nullptr);
  EXPECT_FALSE(card->isHidden());
  Click("manage-camera-runtime");
  EXPECT_EQ(navigated_, std::vector<std::string>{"/settings?tab=engines"});
  // Away from its page the draft stays open but is not drawn; back on it,
  // the same draft shows and asks for the runtime again.
  EXPECT_FALSE(host_->dialog().is_open());
  EXPECT_TRUE(form().open);
  EXPECT_FALSE(host_->camera().started);
  shown_ = true;
  Settle();
  EXPECT_TRUE(host_->dialog().is_open());
  EXPECT_EQ(Find<QLineEdit>("name")->text(), "Camera");
  EXPECT_TRUE(host_->camera().started);
  // Below 154 no check runs and no card shows.
  editor::SetFingerprintKernelVersion(form().fp, "153");
  Settle();
  EXPECT_TRUE(card->isHidden());
  EXPECT_FALSE(host_->camera().started);
}

// In the main window the kernels page counts the profile list's profiles
// by their kernel major, once the list has loaded.
TEST_F(EditorViewsTest, TheKernelsPageCountsTheListsProfilesByMajor) {
  Create("One");
  Create("Two");
  std::unique_ptr<App> made = MainWindowApp();
  App& app = *made;
  auto window = std::make_unique<MainWindow>(app);
  kernels::KernelsSection& section = app.kernels().section();
  EXPECT_EQ(section.InUse("150"), "—");
  window->resize(1200, 800);
  window->show();
  app.Attach(window.get());
  ASSERT_TRUE(testing::WaitUntil([&] { return section.InUse("150") == "2"; })) << section.InUse("150");
  EXPECT_EQ(section.InUse("149"), "0");
  app.Attach(nullptr);
  window.reset();
  EXPECT_EQ(section.InUse("150"), "—") << "without the window no list counts";
  app.WaitForBackgroundWork();
}

// In the main window a draft left for the components tab stays open:
// the camera runtime card leads back to it.
TEST_F(EditorViewsTest, TheCameraCardLeadsBackToTheDraftInTheMainWindow) {
  std::unique_ptr<App> made = MainWindowApp();
  App& app = *made;
  auto window = std::make_unique<MainWindow>(app);
  window->resize(1200, 800);
  window->show();
  app.Attach(window.get());
  auto* create = window->findChild<QWidget*>("page-profiles")->findChild<QAbstractButton*>("new");
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return create->isVisible() && create->isEnabled(); }));
  QTest::mouseClick(create, Qt::LeftButton);
  auto* editor = window->findChild<QWidget*>("profile-editor");
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return editor->isVisible(); }));
  auto* name = editor->findChild<QLineEdit*>("name");
  ASSERT_NE(name, nullptr);
  QTest::keyClicks(name, "Draft");

  app.PushRoute("/settings?tab=engines");
  window->Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] { return !editor->isVisible(); }));
  auto* back = window->findChild<QWidget*>("page-settings")->findChild<QAbstractButton*>("return-camera-profile");
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return back->isVisible(); }));
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(app.router().location(), "/profiles");
  ASSERT_TRUE(testing::WaitUntil([&] { return editor->isVisible(); }));
  EXPECT_EQ(name->text(), "Draft");
  app.Attach(nullptr);
  window.reset();
  app.WaitForBackgroundWork();
}

}  // namespace
}  // namespace wrenmoor::gui
