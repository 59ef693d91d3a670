// The profile editor's dialog under Xvfb over the real profile, browser,
// proxy and group services on a temporary database: a stored profile
// opened, edited through its fields and saved (the stored row changes),
// checks shown in the footer on their tab, cancel leaving the store as it
// was, the frame by window width, the proxy cards and the camera runtime
// card.
#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QFontInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "chromium/registry.h"
#include "db/extensions.h"
#include "db/proxy.h"
#include "gui/editor/camera_check.h"
#include "gui/editor/editor_advanced_view.h"
#include "gui/editor/editor_device_view.h"
#include "gui/editor/editor_dialog.h"
#include "gui/editor/editor_fingerprint_view.h"
#include "gui/editor/editor_fp_select.h"
#include "gui/editor/editor_host.h"
#include "gui/editor/editor_languages_view.h"
#include "gui/editor/editor_media_view.h"
#include "gui/editor/fp_device.h"
#include "gui/editor/fp_kernel_policy.h"
#include "gui/editor/fp_values.h"
#include "gui/editor/fpdata.h"
#include "gui/editor/profile_form.h"
#include "gui/kernels/install.h"
#include "gui/kernels/kernels_host.h"
#include "gui/kernels/section.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/profiles/testing/page_fixture.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "jsonutil/json.h"
#include "locales/fingerprint_presets.h"
#include "locales/messages.h"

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

// Larkspire under another id, without WebGPU.
class NoWebGPUKernel : public chromium::Kernel {
 public:
  explicit NoWebGPUKernel(std::shared_ptr<const chromium::Kernel> real) : real_(std::move(real)) {}
  base::Result<chromium::Capabilities> Capabilities(const chromium::Target& target) const override {
    chromium::Target own = target;
    own.kernel.family = real_->ID();
    auto capabilities = real_->Capabilities(own);
    if (capabilities && capabilities->features) {
      (*capabilities->features)["webgpu"] = {std::string(chromium::kSupportUnsupported), "no WebGPU"};
    }
    return capabilities;
  }
  std::string DisplayName() const override { return "No WebGPU"; }
  chromium::KernelID ID() const override { return "no-webgpu"; }
  bool Supports(const chromium::Version& version) const override { return real_->Supports(version); }

 private:
  std::shared_ptr<const chromium::Kernel> real_;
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
                                      .proxies = proxy_service_.get(),
                                      .install = &install_,
                                      .confirm = &confirm_};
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
    // Rows a rebuild replaced go now, so a lookup by key finds the new ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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

  // Shows `window` over `app` and opens the profile editor with the list's
  // New Profile; none when it does not open.
  QWidget* OpenNewProfile(App& app, MainWindow& window) {
    window.resize(1200, 800);
    window.show();
    app.Attach(&window);
    auto* create = window.findChild<QWidget*>("page-profiles")->findChild<QAbstractButton*>("new");
    if (create == nullptr || !testing::WaitUntil([&] { return create->isVisible() && create->isEnabled(); })) {
      return nullptr;
    }
    QTest::mouseClick(create, Qt::LeftButton);
    auto* editor = window.findChild<QWidget*>("profile-editor");
    if (editor == nullptr || !testing::WaitUntil([&] { return editor->isVisible(); })) return nullptr;
    return editor;
  }

  kernels::PageEnv kernel_env_;
  kernels::KernelInstall install_{&kernel_env_};
  kernels::KernelConfirm confirm_;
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

// A screen reader's action on a tab opens it as a click does, and what it
// writes into the name field (replaced, inserted, deleted, set) is the
// form's name as typed text would be, and saved.
TEST_F(EditorViewsTest, ScreenReaderActionsAndWrittenTextReachTheForm) {
  const db::Profile stored = Create("Shop");
  Open(&stored);
  std::vector<editor::EditorTab> tabs = editor::ProfileFormTabs();
  std::reverse(tabs.begin(), tabs.end());
  for (const editor::EditorTab& t : tabs) {
    auto* b = Find<QAbstractButton>(("tab-" + t.id).c_str());
    ASSERT_NE(b, nullptr);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
    ASSERT_TRUE(a && a->actionInterface()) << t.id;
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), t.label);
    const QStringList actions = a->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty()) << t.id;
    a->actionInterface()->doAction(actions.first());
    Settle();
    EXPECT_EQ(form().tab, t.id);
    EXPECT_TRUE(Find<QAbstractButton>(("tab-" + t.id).c_str())->isChecked()) << t.id;
  }
  auto* name = Find<QLineEdit>("name");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(name);
  ASSERT_TRUE(a && a->editableTextInterface());
  struct Case {
    std::function<void(QAccessibleInterface*)> write;
    std::string name;
  };
  for (const Case& c : {
           Case{[](QAccessibleInterface* a) { a->editableTextInterface()->replaceText(0, 4, "Mail"); }, "Mail"},
           Case{[](QAccessibleInterface* a) { a->editableTextInterface()->insertText(4, " box"); }, "Mail box"},
           Case{[](QAccessibleInterface* a) { a->editableTextInterface()->deleteText(0, 5); }, "box"},
           Case{[](QAccessibleInterface* a) { a->setText(QAccessible::Value, "Post"); }, "Post"},
       }) {
    c.write(a);
    Settle();
    EXPECT_EQ(form().name, c.name);
    EXPECT_EQ(Find<QLineEdit>("name")->text().toStdString(), c.name);
  }
  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  EXPECT_EQ(Stored(stored.id).name, "Post");
}

TEST_F(EditorViewsTest, NothingDismissesTheDialogWhileItSaves) {
  const db::Profile stored = Create("Saving");
  const db::Profile other = Create("Other");
  Open(&stored);
  // The save's completion is held back: the form stays saving.
  form().saving = true;
  Settle();
  QWidget* modal = host_->dialog().panel()->parentWidget();
  ASSERT_NE(modal, nullptr);
  QTest::keyClick(modal, Qt::Key_Escape);
  Settle();
  EXPECT_FALSE(Find<QAbstractButton>("close")->isEnabled());
  EXPECT_FALSE(Find<QAbstractButton>("cancel")->isEnabled());
  // Another profile's edit action meanwhile.
  host_->Open(&other);
  Settle();
  EXPECT_TRUE(host_->dialog().is_open());
  EXPECT_TRUE(form().open);
  ASSERT_TRUE(form().profile.has_value());
  EXPECT_EQ(form().profile->id, stored.id);
  EXPECT_EQ(Find<QLineEdit>("name")->text(), "Saving");
  form().saving = false;
  Settle();
  QTest::keyClick(modal, Qt::Key_Escape);
  Settle();
  EXPECT_FALSE(host_->dialog().is_open());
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

// A refusal that names a field, asked for from another tab in a window too
// short to show the whole device tab: its tab is selected, its row scrolled
// into sight and its input focused, with the message shown in the footer.
TEST_F(EditorViewsTest, RefusalScrollsToTheFieldItNamesAndFocusesIt) {
  window_->resize(1280, 720);
  QCoreApplication::processEvents();
  const db::Profile stored = Create("Refused");
  Open(&stored);
  QApplication::setActiveWindow(window_.get());
  form().fp.hardware.mac_address_mode = "custom";
  form().fp.hardware.mac_address = "00:11:22";
  form().tab = "basic";
  Settle();
  Click("save");
  ASSERT_EQ(form().tab, "device");
  EXPECT_EQ(form().err, locales::ProfileFormUseTheMACAddressFormat());
  auto* area = qobject_cast<QScrollArea*>(Find<QStackedWidget>("editor-tabs")->currentWidget());
  ASSERT_NE(area, nullptr);
  // The tab is longer than its body: the row was below the fold.
  ASSERT_GT(area->widget()->height(), area->viewport()->height());
  EXPECT_GT(area->verticalScrollBar()->value(), 0) << area->verticalScrollBar()->maximum();
  auto* row = area->widget()->findChild<QWidget*>("field-mac_address");
  ASSERT_NE(row, nullptr);
  const QRect shown(row->mapTo(area->viewport(), QPoint(0, 0)), row->size());
  EXPECT_TRUE(area->viewport()->rect().contains(shown)) << shown.y() << " in " << area->viewport()->height();
  auto* input = row->findChild<QLineEdit*>("mac_address");
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(input->hasFocus());
  EXPECT_EQ(input->text(), "00:11:22");
  // The message, whole, inside the window.
  auto* status = Find<QLabel>("footer-status");
  EXPECT_EQ(status->text().toStdString(), form().err);
  EXPECT_TRUE(status->isVisible());
  const QRect line(status->mapTo(window_.get(), QPoint(0, 0)), status->size());
  EXPECT_TRUE(window_->rect().contains(line)) << line.y() << "+" << line.height();
  EXPECT_GE(status->height(), status->heightForWidth(status->width()));
  EXPECT_TRUE(updated_.empty());
}

// A wrapped value's lines start where a word starts: the line before ends
// in a space or a mark, never inside a run of letters.
std::vector<std::string> LinesBrokenInsideAWord(const QLabel& value) {
  std::vector<std::string> broken;
  const QString text = value.text();
  QTextLayout layout(text, value.font());
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(value.contentsRect().width());
    const qsizetype at = line.textStart();
    if (at > 0 && text[at - 1].isLetter() && text[at].isLetter()) {
      broken.push_back(text.left(at).toStdString() + " | " + text.mid(at).toStdString());
    }
  }
  layout.endLayout();
  return broken;
}

TEST_F(EditorViewsTest, FrameBySummaryAndWindowWidth) {
  const db::Profile stored = Create("Wide");
  struct Case {
    int width;
    bool summary;
    int summary_width;
    const char* locale = "en";
  };
  for (const Case& c : {Case{800, false, 0}, Case{801, true, 280}, Case{1100, true, 280}, Case{1101, true, 300},
                        Case{801, true, 280, "zh-Hans"}, Case{1280, true, 300, "zh-Hans"}}) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.width));
    locales::SetLocale(c.locale);
    AnnounceLanguageChange();
    window_->resize(c.width, 800);
    QCoreApplication::processEvents();
    Open(&stored);
    auto* summary = Find<QScrollArea>("summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(!summary->isHidden(), c.summary) << c.width;
    if (c.summary) {
      EXPECT_EQ(summary->width(), c.summary_width) << c.width;
      auto* browser = summary->findChild<QWidget*>(QString::fromStdString(locales::ProfilesColBrowser()));
      ASSERT_NE(browser, nullptr);
      EXPECT_EQ(browser->findChild<QLabel*>("value")->text(), "Chromium [150]");
      auto* ua = summary->findChild<QWidget*>("User-Agent");
      ASSERT_NE(ua, nullptr);
      EXPECT_TRUE(ua->property("stacked").toBool());
      for (QLabel* value : summary->widget()->findChildren<QLabel*>("value")) {
        for (const std::string& line : LinesBrokenInsideAWord(*value)) ADD_FAILURE() << line;
      }
    }
    form().Close();
    Settle();
  }
}

// At the window sizes a person uses, in both languages, every tab's label
// shows whole whichever tab is chosen (the chosen one in its heavier
// weight, which the bar must leave room for).
TEST_F(EditorViewsTest, EveryTabLabelShowsWholeAtCommonWindowSizes) {
  const db::Profile stored = Create("Tabs");
  for (const char* locale : {"en", "zh-Hans"}) {
    locales::SetLocale(locale);
    AnnounceLanguageChange();
    for (const QSize size : {QSize(1200, 800), QSize(1280, 720), QSize(1440, 900)}) {
      SCOPED_TRACE(std::string(locale) + " " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      window_->resize(size);
      QCoreApplication::processEvents();
      Open(&stored);
      const std::vector<editor::EditorTab> tabs = editor::ProfileFormTabs();
      for (const editor::EditorTab& chosen : tabs) {
        Click(("tab-" + chosen.id).c_str());
        for (const editor::EditorTab& tab : tabs) {
          auto* button = Find<QAbstractButton>(("tab-" + tab.id).c_str());
          ASSERT_NE(button, nullptr);
          EXPECT_EQ(button->text().toStdString(), tab.label);
          QFont shown = button->font();
          if (button->isChecked()) shown.setWeight(QFont::DemiBold);
          EXPECT_GE(button->width(), QFontMetrics(shown).horizontalAdvance(button->text()))
              << tab.label << " with " << chosen.id << " chosen";
        }
      }
      form().Close();
      Settle();
    }
  }
}

// Each tab's rows start at one column, and each row's controls at the start
// of its content column beside the label, also the controls narrower than
// the column (the device template's card, the language list) in a wide
// window.
TEST_F(EditorViewsTest, EveryRowKeepsToTheLabelColumn) {
  const db::Profile stored = Create("Columns");
  struct Case {
    const char* tab;
    std::vector<const char*> clicks;  // after the tab: what shows its rows
  };
  const std::vector<Case> cases{
      {"basic", {}}, {"device", {}}, {"fingerprint", {}}, {"fingerprint", {"seg-langs_mode-1"}}, {"advanced", {}}};
  // The shown rows off the column, or with a control off its content's start.
  const auto off_column = [&]() {
    std::vector<std::string> off;
    auto* area = qobject_cast<QScrollArea*>(Find<QStackedWidget>("editor-tabs")->currentWidget());
    if (!area || !area->widget()) return std::vector<std::string>{"no tab body"};
    std::optional<int> rows_start;
    for (QWidget* row : area->widget()->findChildren<QWidget*>()) {
      if (!row->objectName().startsWith("field-") || !row->isVisible() || !row->layout()) continue;
      auto* label = row->findChild<QLabel*>("label", Qt::FindDirectChildrenOnly);
      QLayout* content = row->layout()->count() > 1 ? row->layout()->itemAt(1)->layout() : nullptr;
      if (!label || !content) continue;
      const std::string name = row->objectName().toStdString();
      const int start = row->mapTo(area->widget(), QPoint(0, 0)).x();
      if (!rows_start) rows_start = start;
      if (start != *rows_start) off.push_back(name + " starts at " + std::to_string(start));
      const int controls = label->geometry().right() + 1 + row->layout()->spacing();
      for (int i = 0; i < content->count(); ++i) {
        QWidget* w = content->itemAt(i)->widget();
        if (!w || !w->isVisible()) continue;
        if (w->x() != controls) {
          off.push_back(name + "/" + w->objectName().toStdString() + " at " + std::to_string(w->x()) + ", not " +
                        std::to_string(controls));
        }
      }
    }
    return off;
  };
  for (const QSize size : {QSize(1280, 720), QSize(1440, 900), QSize(1600, 1000)}) {
    window_->resize(size);
    QCoreApplication::processEvents();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tab) + (c.clicks.empty() ? "" : std::string(" ") + c.clicks.front()) + " at " +
                   std::to_string(size.width()));
      Open(&stored);
      Click(("tab-" + std::string(c.tab)).c_str());
      for (const char* click : c.clicks) Click(click);
      EXPECT_EQ(off_column(), std::vector<std::string>{});
      form().Close();
      Settle();
    }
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

TEST_F(EditorViewsTest, LanguagesAreReorderedAndAddedUpToTenAndSaved) {
  const db::Profile stored = Create("Languages");
  Open(&stored);
  Click("tab-fingerprint");
  Click("seg-langs_mode-1");
  auto* tab = host_->dialog().panel()->findChild<EditorFingerprintTab*>("fingerprint-tab");
  ASSERT_NE(tab, nullptr);
  EditorLanguagesEditor* editor = tab->languages();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->list(), (std::vector<std::string>{"en-US", "en"}));
  EXPECT_EQ(editor->maximumWidth(), 516);
  EXPECT_LE(editor->width(), 516);
  auto* list = editor->findChild<QWidget*>("language-list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->accessibleName(), "Language priority");
  auto* second = list->findChild<QWidget*>("en");
  ASSERT_NE(second, nullptr);
  EXPECT_GE(second->height(), 40);
  // Its label in the kit's list row size, not the toolkit's default.
  auto* label = second->findChild<QLabel*>("text");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 13);
  auto* more = second->findChild<QAbstractButton*>("more");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(more->size(), QSize(24, 30));

  // The last row's menu: it cannot move down; to the top it goes first.
  QTest::mouseClick(more, Qt::LeftButton);
  QMenu* menu = editor->menu();
  ASSERT_NE(menu, nullptr);
  auto action = [&](const char* key) { return menu->findChild<QAction*>(key); };
  ASSERT_NE(action("Move down"), nullptr);
  EXPECT_FALSE(action("Move down")->isEnabled());
  EXPECT_TRUE(action("Move up")->isEnabled());
  EXPECT_TRUE(action("remove")->isEnabled());
  action("Move to top")->trigger();
  Settle();
  EXPECT_EQ(form().fp.locale.languages, (chromium::Texts{"en", "en-US"}));
  EXPECT_EQ(editor->list(), (std::vector<std::string>{"en", "en-US"}));

  // The dialog: listed presets are ticked, disabled and marked; eight new
  // ticks fill the list and lock the unticked rows.
  auto* add = editor->findChild<QAbstractButton*>("add-language");
  ASSERT_NE(add, nullptr);
  QTest::mouseClick(add, Qt::LeftButton);
  LanguagesDialog* dialog = editor->dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->is_open());
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->panel()->width(), 576);
  EXPECT_EQ(dialog->panel()->accessibleName(), "Add language");
  ASSERT_TRUE(dialog->boxes().contains("en-US"));
  CheckBox* listed = dialog->boxes().at("en-US");
  EXPECT_TRUE(listed->isChecked());
  EXPECT_FALSE(listed->isEnabled());
  EXPECT_NE(listed->parentWidget()->findChild<QLabel*>("added"), nullptr);
  EXPECT_TRUE(dialog->notice()->isHidden());

  QTest::keyClicks(dialog->search()->input(), "zzzzqq");
  QCoreApplication::processEvents();
  EXPECT_TRUE(dialog->boxes().empty());
  EXPECT_NE(dialog->panel()->findChild<QLabel*>("no-results"), nullptr);
  QTest::keyClick(dialog->search()->input(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(dialog->search()->input(), Qt::Key_Backspace);
  QCoreApplication::processEvents();
  std::vector<std::string> ticked;
  for (const auto& p : locales::EmbeddedFingerprintPresets().Languages) {
    if (ticked.size() == 8) break;
    if (p.Value == "en" || p.Value == "en-US") continue;
    ASSERT_TRUE(dialog->boxes().contains(p.Value));
    QTest::mouseClick(dialog->boxes().at(p.Value), Qt::LeftButton);
    QCoreApplication::processEvents();
    ticked.push_back(p.Value);
  }
  EXPECT_TRUE(dialog->state().Full());
  EXPECT_FALSE(dialog->notice()->isHidden());
  EXPECT_EQ(dialog->notice()->text(), "Select up to 10  languages");  // the two texts as they join
  for (const auto& [value, box] : dialog->boxes()) {
    const bool picked = std::find(ticked.begin(), ticked.end(), value) != ticked.end();
    EXPECT_EQ(box->isEnabled(), picked) << value;
  }
  QCoreApplication::processEvents();
  testing::SaveGrab(*window_, "languages-dialog");
  QTest::mouseClick(dialog->confirm(), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(dialog->is_open());
  ASSERT_EQ(editor->list().size(), 10u);
  EXPECT_EQ(editor->list().back(), ticked.back());

  // A tick cancelled is gone when the dialog opens again.
  QTest::mouseClick(add, Qt::LeftButton);
  EXPECT_TRUE(dialog->state().pending.empty());
  QTest::mouseClick(dialog->cancel(), Qt::LeftButton);
  EXPECT_FALSE(dialog->is_open());

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  ASSERT_TRUE(fp->locale.languages.has_value());
  EXPECT_EQ(fp->locale.languages->size(), 10u);
  EXPECT_EQ(fp->locale.languages->front(), "en");
}

// The fingerprint tab is made again when what it offers changes (a kernel
// list arriving, a switch flipped): an open add-language dialog stays open
// over the new rows and still writes the form.
TEST_F(EditorViewsTest, AddLanguageDialogOutlivesARebuildOfItsTab) {
  const db::Profile stored = Create("Languages");
  Open(&stored);
  Click("tab-fingerprint");
  Click("seg-langs_mode-1");
  auto* tab = host_->dialog().panel()->findChild<EditorFingerprintTab*>("fingerprint-tab");
  ASSERT_NE(tab, nullptr);
  ASSERT_NE(tab->languages(), nullptr);
  auto* add = tab->languages()->findChild<QAbstractButton*>("add-language");
  ASSERT_NE(add, nullptr);
  QTest::mouseClick(add, Qt::LeftButton);
  const QPointer<LanguagesDialog> dialog = tab->languages()->dialog();
  ASSERT_TRUE(dialog && dialog->is_open());

  const QPointer<EditorLanguagesEditor> before = tab->languages();
  form().fp.noise.speech_voices = !form().fp.noise.speech_voices.value_or(false);
  Settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(before.isNull()) << "the rows were made again";
  ASSERT_FALSE(dialog.isNull()) << "the dialog went with the old rows";
  EXPECT_TRUE(dialog->is_open());
  ASSERT_NE(tab->languages(), nullptr);
  EXPECT_EQ(tab->languages()->dialog(), dialog.data());

  std::string picked;
  for (const auto& p : locales::EmbeddedFingerprintPresets().Languages) {
    if (p.Value != "en" && p.Value != "en-US" && dialog->boxes().contains(p.Value)) {
      picked = p.Value;
      break;
    }
  }
  ASSERT_FALSE(picked.empty());
  QTest::mouseClick(dialog->boxes().at(picked), Qt::LeftButton);
  QTest::mouseClick(dialog->confirm(), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(dialog->is_open());
  EXPECT_EQ(form().fp.locale.languages, (chromium::Texts{"en-US", "en", picked}));
}

TEST_F(EditorViewsTest, MediaDevicesDialogChecksCustomCountsAndSavesThem) {
  const db::Profile stored = Create("Media");
  Open(&stored);
  Click("tab-fingerprint");
  auto* tab = host_->dialog().panel()->findChild<EditorFingerprintTab*>("fingerprint-tab");
  ASSERT_NE(tab, nullptr);
  if (!form().fp.media.enabled.value_or(false)) Click("switch-media");
  ASSERT_TRUE(form().fp.media.enabled.value_or(false));
  Click("edit-media");
  MediaDevicesDialog* dialog = tab->media();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->is_open());
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->panel()->width(), 460);
  EXPECT_EQ(dialog->panel()->accessibleName(), "Media devices");
  EXPECT_EQ(dialog->confirm()->accessibleName(), "Media devices · Confirm");
  EXPECT_EQ(dialog->count("camera")->size(), QSize(100, 36));
  EXPECT_EQ(dialog->count("camera")->accessibleName(), "Cameras count");

  // Custom counts: a 0 blocks Confirm and shows the error and the note.
  testing::Hover(dialog->automatic(), true);
  EXPECT_NE(dialog->automatic()->Track(),
            dialog->automatic()->isChecked() ? KitStyle{}.theme.accent : KitStyle{}.colors.control_off);
  testing::Hover(dialog->automatic(), false);
  if (dialog->automatic()->isChecked()) QTest::mouseClick(dialog->automatic(), Qt::LeftButton);
  ASSERT_FALSE(dialog->state().automatic);
  EXPECT_TRUE(dialog->count("camera")->isEnabled());
  EXPECT_FALSE(dialog->note()->text().isEmpty());
  dialog->count("camera")->selectAll();
  QTest::keyClicks(dialog->count("camera"), "0");
  EXPECT_FALSE(dialog->confirm()->isEnabled());
  EXPECT_EQ(dialog->error()->text(), "Media device counts must be integers from 1 to 9");
  EXPECT_TRUE(dialog->count("camera")->property("invalid").toBool());
  dialog->count("camera")->selectAll();
  QTest::keyClicks(dialog->count("camera"), "3");
  dialog->count("microphone")->selectAll();
  QTest::keyClicks(dialog->count("microphone"), "09");
  EXPECT_TRUE(dialog->confirm()->isEnabled());
  EXPECT_TRUE(dialog->error()->isHidden());
  QCoreApplication::processEvents();
  testing::SaveGrab(*window_, "media-dialog");

  // Cancel leaves the fingerprint as it was; reopening reads it again.
  const chromium::Fingerprint before = form().fp;
  QTest::mouseClick(dialog->cancel(), Qt::LeftButton);
  EXPECT_FALSE(dialog->is_open());
  EXPECT_EQ(form().fp, before);
  Click("edit-media");
  EXPECT_EQ(dialog->count("camera")->text().toStdString(), std::to_string(before.media.video_inputs.value_or(1)));

  testing::Hover(dialog->automatic(), true);
  EXPECT_NE(dialog->automatic()->Track(),
            dialog->automatic()->isChecked() ? KitStyle{}.theme.accent : KitStyle{}.colors.control_off);
  testing::Hover(dialog->automatic(), false);
  if (dialog->automatic()->isChecked()) QTest::mouseClick(dialog->automatic(), Qt::LeftButton);
  dialog->count("camera")->selectAll();
  QTest::keyClicks(dialog->count("camera"), "3");
  QTest::mouseClick(dialog->confirm(), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(dialog->is_open());
  EXPECT_EQ(form().fp.media.mode, "custom");
  EXPECT_EQ(form().fp.media.video_inputs, 3);

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->media.mode, "custom");
  EXPECT_EQ(fp->media.video_inputs, 3);
}

TEST_F(EditorViewsTest, PresetResolutionIsPickedFromTheSearchableSelect) {
  const db::Profile stored = Create("Resolution");
  Open(&stored);
  Click("tab-device");
  Click("seg-resolution-1");
  ASSERT_EQ(form().fp.screen.mode, "preset");
  auto* select = Find<EditorFpSelect>("select-resolution");
  ASSERT_NE(select, nullptr);
  EXPECT_EQ(select->height(), 40);
  EXPECT_LE(select->width(), 352);
  EXPECT_EQ(select->accessibleName(), "Preset resolution");
  QTest::mouseClick(select, Qt::LeftButton);
  ASSERT_TRUE(select->is_open());
  const auto& presets = locales::EmbeddedFingerprintPresets().Resolutions;
  EXPECT_EQ(select->filtered().size(), presets.size());
  EXPECT_LE(select->list()->maximumHeight(), 252);

  // Typing filters and highlights the first row; Up wraps to the last.
  const std::string wanted = presets.at(1).Value;
  QTest::keyClicks(select->search()->input(), QString::fromStdString(wanted));
  ASSERT_FALSE(select->filtered().empty());
  EXPECT_EQ(select->active(), 0);
  const int n = static_cast<int>(select->filtered().size());
  QTest::keyClick(select->search()->input(), Qt::Key_Up);
  EXPECT_EQ(select->active(), n - 1);
  QTest::keyClick(select->search()->input(), Qt::Key_Down);
  EXPECT_EQ(select->active(), 0);
  const std::string picked = select->filtered().front().Value;
  QTest::keyClick(select->search()->input(), Qt::Key_Return);
  Settle();
  EXPECT_FALSE(select->is_open());
  auto* after = Find<EditorFpSelect>("select-resolution");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->text().toStdString(), presets.at(1).DisplayLabel().empty() ? wanted : presets.at(1).DisplayLabel());
  EXPECT_FALSE(form().resolution_pending);
  EXPECT_EQ(picked, wanted);

  // A needle matching nothing shows the empty text; Enter picks nothing.
  QTest::mouseClick(after, Qt::LeftButton);
  QTest::keyClicks(after->search()->input(), "zzzz");
  EXPECT_TRUE(after->filtered().empty());
  EXPECT_NE(after->popover()->findChild<QLabel*>("no-results"), nullptr);
  QTest::keyClick(after->search()->input(), Qt::Key_Return);
  EXPECT_TRUE(after->is_open());
  QTest::keyClick(after->search()->input(), Qt::Key_Escape);
  Settle();
}

// Picks the row of `value` in an open searchable select by its search.
void PickFromSelect(EditorFpSelect* select, const std::string& value) {
  QTest::mouseClick(select, Qt::LeftButton);
  ASSERT_TRUE(select->is_open());
  QTest::keyClicks(select->search()->input(), QString::fromStdString(value));
  ASSERT_FALSE(select->filtered().empty());
  while (select->filtered().at(select->active()).Value != value) {
    const int before = select->active();
    QTest::keyClick(select->search()->input(), Qt::Key_Down);
    ASSERT_NE(select->active(), before);
  }
  QTest::keyClick(select->search()->input(), Qt::Key_Return);
}

TEST_F(EditorViewsTest, TimeZoneAndUiLanguageArePickedFromSearchableSelects) {
  const db::Profile stored = Create("Locale");
  Open(&stored);
  Click("tab-fingerprint");
  const auto& presets = locales::EmbeddedFingerprintPresets();
  form().fp.timezone.value = "local";
  EXPECT_EQ(Find<QWidget>("seg-timezone_mode")->toolTip().toStdString(),
            editor::FingerprintOptionHelp()["timezone_mode"][editor::Str(form().fp.timezone.mode)]);
  Click("seg-timezone_mode-2");
  EXPECT_EQ(Find<QWidget>("seg-timezone_mode")->toolTip(), "Use the specified time zone.");
  EXPECT_EQ(form().fp.timezone.value, presets.Timezones.front().Value);
  auto* zones = Find<EditorFpSelect>("select-timezone");
  ASSERT_NE(zones, nullptr);
  EXPECT_EQ(zones->accessibleName(), "Custom time zone");
  EXPECT_EQ(zones->text().toStdString(), presets.Timezones.front().DisplayLabel());
  const std::string zone = presets.Timezones.at(3).Value;
  PickFromSelect(zones, zone);
  Settle();
  EXPECT_EQ(form().fp.timezone.value, zone);
  EXPECT_EQ(Find<EditorFpSelect>("select-timezone")->text().toStdString(), presets.Timezones.at(3).DisplayLabel());
  // The row of the current value opens fourth from the top.
  form().fp.timezone.value = presets.Timezones.at(10).Value;
  host_->dialog().Refresh();
  Settle();
  zones = Find<EditorFpSelect>("select-timezone");
  QTest::mouseClick(zones, Qt::LeftButton);
  ASSERT_TRUE(zones->is_open());
  QCoreApplication::processEvents();
  EXPECT_EQ(zones->active(), 10);
  EXPECT_EQ(zones->list()->verticalScrollBar()->value(), 7 * 34);
  QTest::keyClick(zones->search()->input(), Qt::Key_Escape);
  Settle();
  const std::string zone_kept = form().fp.timezone.value.value_or("");
  EXPECT_EQ(zone_kept, presets.Timezones.at(10).Value);
  form().fp.timezone.value = zone;
  host_->dialog().Refresh();
  Settle();

  // A concrete UI language shows as custom and survives a trip through
  // "Based on language".
  EXPECT_EQ(host_->dialog().panel()->findChild<EditorFpSelect*>("select-ui_lang"), nullptr);
  Click("seg-ui_lang-2");
  EXPECT_EQ(form().fp.locale.ui_language, presets.UILanguages.front().Value);
  auto* ui = Find<EditorFpSelect>("select-ui_lang");
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->accessibleName(), "Custom UI language");
  const std::string language = presets.UILanguages.at(2).Value;
  PickFromSelect(ui, language);
  Settle();
  EXPECT_EQ(form().fp.locale.ui_language, language);
  Click("seg-ui_lang-0");
  EXPECT_EQ(form().fp.locale.ui_language, "langs");
  EXPECT_EQ(form().fp.locale.ui_language_value, language);
  EXPECT_EQ(host_->dialog().panel()->findChild<EditorFpSelect*>("select-ui_lang"), nullptr);
  Click("seg-ui_lang-2");
  EXPECT_EQ(form().fp.locale.ui_language, language);

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->timezone.mode, "custom");
  EXPECT_EQ(fp->timezone.value, zone);
  EXPECT_EQ(fp->locale.ui_language, language);
}

TEST_F(EditorViewsTest, CustomGeolocationFieldsAndPermission) {
  const db::Profile stored = Create("Geo");
  Open(&stored);
  Click("tab-fingerprint");
  form().fp.geo.position = std::nullopt;
  form().geoposition_draft = std::nullopt;
  Click("seg-geolocation-1");
  ASSERT_EQ(form().fp.geo.mode, "custom");
  // No coordinates yet: the accuracy reads 1000.
  EXPECT_EQ(form().geoposition_draft, ",,1000");
  auto* box = Find<QWidget>("coordinates");
  ASSERT_NE(box, nullptr);
  EXPECT_LE(box->width(), 516);
  auto* accuracy_box = box->findChild<QWidget*>("accuracy");
  EXPECT_EQ(accuracy_box->size(), QSize(120, 40));
  EXPECT_EQ(accuracy_box->mapTo(box, QPoint()).x(), box->findChild<QWidget*>("latitude")->mapTo(box, QPoint()).x());
  auto* latitude = box->findChild<QWidget*>("latitude")->findChild<QLineEdit*>("input");
  auto* longitude = box->findChild<QWidget*>("longitude")->findChild<QLineEdit*>("input");
  auto* accuracy = box->findChild<QWidget*>("accuracy")->findChild<QLineEdit*>("input");
  ASSERT_TRUE(latitude && longitude && accuracy);
  EXPECT_EQ(latitude->accessibleName(), "Latitude");
  EXPECT_EQ(accuracy->text(), "1000");
  EXPECT_TRUE(box->findChild<QLabel*>("accuracy-message")->isHidden());

  // A value with a blank before it passes the check and is stored as typed.
  Type(latitude, " 45.1");
  Type(longitude, "7.5");
  ASSERT_TRUE(form().fp.geo.position.has_value());
  EXPECT_EQ(form().fp.geo.position->latitude, 45.1);
  EXPECT_EQ(form().fp.geo.position->longitude, 7.5);
  EXPECT_TRUE(box->findChild<QWidget*>("latitude")->findChild<QLabel*>("message")->isHidden());
  Type(longitude, "x");
  EXPECT_FALSE(box->findChild<QWidget*>("longitude")->findChild<QLabel*>("message")->isHidden());
  QTest::keyClick(longitude, Qt::Key_Backspace);
  Settle();

  // The stepper: keys and buttons, clamped, and a word steps to the minimum.
  QTest::keyClick(accuracy, Qt::Key_Up);
  Settle();
  EXPECT_EQ(form().fp.geo.position->accuracy, 1001);
  Click("-1");
  EXPECT_EQ(accuracy->text(), "1000");
  accuracy->selectAll();
  Type(accuracy, "abc");
  EXPECT_FALSE(box->findChild<QLabel*>("accuracy-message")->isHidden());
  QTest::keyClick(accuracy, Qt::Key_Down);
  Settle();
  EXPECT_EQ(accuracy->text(), "10");
  EXPECT_FALSE(Find<QAbstractButton>("-1")->isEnabled());
  accuracy->selectAll();
  Type(accuracy, "5000");
  EXPECT_FALSE(Find<QAbstractButton>("1")->isEnabled());
  EXPECT_TRUE(box->findChild<QLabel*>("accuracy-message")->isHidden());

  Click("allow");
  EXPECT_EQ(form().fp.geo.permission, "allow");
  Click("seg-geolocation-2");
  EXPECT_EQ(host_->dialog().panel()->findChild<QWidget*>("geo-permission"), nullptr);
  EXPECT_EQ(host_->dialog().panel()->findChild<QWidget*>("coordinates"), nullptr);
  Click("seg-geolocation-1");

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; })) << form().err;
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->geo.mode, "custom");
  EXPECT_EQ(fp->geo.permission, "allow");
  ASSERT_TRUE(fp->geo.position.has_value());
  EXPECT_EQ(fp->geo.position->latitude, 45.1);
  EXPECT_EQ(fp->geo.position->longitude, 7.5);
  EXPECT_EQ(fp->geo.position->accuracy, 5000);
}

TEST_F(EditorViewsTest, HardwareNoiseGridReRollsASeedlessNoise) {
  const db::Profile stored = Create("Noise");
  Open(&stored);
  Click("tab-fingerprint");
  form().fp.noise.canvas = {.enabled = false, .seed = 0};
  form().fp.noise.audio = {.enabled = true, .seed = 7};
  host_->dialog().Refresh();
  Settle();
  auto* grid = Find<QWidget>("noise-grid");
  ASSERT_NE(grid, nullptr);
  auto* layout = qobject_cast<QGridLayout*>(grid->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->columnCount(), 2);
  EXPECT_EQ(layout->rowCount(), 3);
  EXPECT_EQ(layout->horizontalSpacing(), 16);
  for (const char* key :
       {"noise_canvas", "noise_webgl_image", "noise_audio", "noise_client_rects", "media", "speech"}) {
    auto* row = grid->findChild<QWidget*>(key);
    ASSERT_NE(row, nullptr) << key;
    EXPECT_GE(row->height(), 30) << key;
    auto* toggle = row->findChild<QAbstractButton*>(QString("switch-") + key);
    ASSERT_NE(toggle, nullptr) << key;
    EXPECT_EQ(toggle->size(), QSize(30, 17));
  }
  // A switch's track darkens toward the text colour under the pointer and
  // more while pressed; a disabled one keeps its track.
  {
    auto* toggle = Find<SettingSwitch>("switch-noise_client_rects");
    ASSERT_NE(toggle, nullptr);
    const KitStyle style{};
    const Color rest = toggle->isChecked() ? style.theme.accent : style.colors.control_off;
    // The track just beside the knob, which is as tall as the track allows.
    const QPoint spot(toggle->isChecked() ? 12 : 17, 8);
    const auto track = [&] {
      const QImage image = toggle->grab().toImage();
      return image.pixelColor(spot * image.devicePixelRatio());
    };
    struct Case {
      const char* state;
      bool enabled, hovered, pressed;
      Color expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"rest", true, false, false, rest},
             {"hovered", true, true, false, Mix(rest, style.theme.text, 0.08)},
             {"pressed", true, true, true, Mix(rest, style.theme.text, 0.12)},
             {"disabled hovered", false, true, false, rest},
             {"disabled pressed", false, true, true, rest},
         }) {
      toggle->setEnabled(c.enabled);
      testing::Hover(toggle, c.hovered);
      toggle->setDown(c.pressed);
      EXPECT_EQ(toggle->Track(), c.expected) << c.state;
      EXPECT_TRUE(testing::ColorNear(track(), ToQColor(c.expected))) << c.state << " " << track().name().toStdString();
    }
    toggle->setDown(false);
    testing::Hover(toggle, false);
    toggle->setEnabled(true);
  }
  // The re-roll button follows a noise that is on.
  EXPECT_EQ(grid->findChild<QWidget*>("noise_canvas")->findChild<QAbstractButton*>("random"), nullptr);
  auto* audio_reroll = grid->findChild<QWidget*>("noise_audio")->findChild<QAbstractButton*>("random");
  ASSERT_NE(audio_reroll, nullptr);
  EXPECT_EQ(audio_reroll->accessibleName(), "Randomize AudioContext noise");

  // Turning on a noise without a seed rolls one at once; one with a seed
  // only sets the flag.
  Click("switch-noise_canvas");
  EXPECT_EQ(form().fp.noise.canvas.enabled, true);
  ASSERT_TRUE(testing::WaitUntil([&] {
    Settle();
    return form().busy.empty();
  }));
  EXPECT_EQ(form().err, "");
  EXPECT_NE(form().fp.noise.canvas.seed.value_or(0), 0);
  EXPECT_EQ(form().fp.noise.canvas.enabled, true);
  Click("switch-noise_audio");
  EXPECT_EQ(form().fp.noise.audio.enabled, false);
  EXPECT_EQ(form().busy, "");
  Click("switch-noise_audio");
  EXPECT_EQ(form().fp.noise.audio.seed, 7);
  EXPECT_EQ(form().busy, "");

  // With randomize on launch a noise that is on cannot be turned off.
  form().fp.generation.randomize_on_launch = true;
  host_->dialog().Refresh();
  Settle();
  EXPECT_FALSE(Find<QAbstractButton>("switch-noise_canvas")->isEnabled());
  EXPECT_TRUE(Find<QAbstractButton>("switch-noise_client_rects")->isEnabled() ||
              form().fp.noise.client_rects.enabled.value_or(false));
  form().fp.generation.randomize_on_launch = false;
  host_->dialog().Refresh();
  Settle();

  const std::int64_t seed = *form().fp.noise.canvas.seed;
  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->noise.canvas.enabled, true);
  EXPECT_EQ(fp->noise.canvas.seed, seed);
}

TEST_F(EditorViewsTest, MobileRowsAndWebGPUFollowTheKernelsCapabilities) {
  const db::Profile stored = Create("Mobile");
  Open(&stored);
  Click("tab-fingerprint");
  struct Case {
    const char* os;
    const char* version;
    bool gyroscope, network;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"linux", "150", false, false},
           {"windows:11", "150", false, false},
           {"ios:17", "148", true, false},
           {"android:14", "150", true, true},
       }) {
    editor::SetFingerprintOS(form().fp, c.os);
    editor::SetFingerprintKernelVersion(form().fp, c.version);
    Settle();
    auto* panel = host_->dialog().panel();
    EXPECT_EQ(panel->findChild<QWidget*>("field-gyroscope") != nullptr, c.gyroscope) << c.os;
    EXPECT_EQ(panel->findChild<QWidget*>("field-network_information_type") != nullptr, c.network) << c.os;
    EXPECT_EQ(panel->findChild<QWidget*>("seg-gyroscope") != nullptr, c.gyroscope) << c.os;
    EXPECT_EQ(panel->findChild<QWidget*>("seg-network_information_type") != nullptr, c.network) << c.os;
    EXPECT_TRUE(Find<QWidget>("seg-webgpu")->isEnabled()) << c.os;
  }
  // The Android rows write what is picked.
  Click("seg-gyroscope-1");
  EXPECT_EQ(editor::Str(form().fp.noise.gyroscope), "noise");
  Click("seg-network_information_type-2");
  EXPECT_EQ(editor::Str(form().fp.features.network_information_type), "cellular");

  // A family that cannot emulate WebGPU leaves its choice disabled.
  auto larkspire = browser_->registry().Lookup("larkspire");
  ASSERT_TRUE(larkspire.has_value());
  chromium::Binding standin = *larkspire;
  standin.kernel = std::make_shared<NoWebGPUKernel>(larkspire->kernel);
  ASSERT_TRUE(browser_->registry().Register(standin).ok());
  form().fp.kernel.family = "no-webgpu";
  Settle();
  EXPECT_FALSE(Find<QWidget>("seg-webgpu")->isEnabled());
  form().fp.kernel.family = "larkspire";
  Settle();
  EXPECT_TRUE(Find<QWidget>("seg-webgpu")->isEnabled());
}

TEST_F(EditorViewsTest, FontSearchKeepsItsFocusWhileTyping) {
  const db::Profile stored = Create("Search");
  Open(&stored);
  Click("tab-fingerprint");
  Click("seg-font-1");
  Settle();
  Click("fonts-toggle");
  auto* tab = host_->dialog().panel()->findChild<EditorFingerprintTab*>("fingerprint-tab");
  ASSERT_NE(tab, nullptr);
  auto* search = Find<QWidget>("font-search")->findChild<QLineEdit*>("input");
  ASSERT_NE(search, nullptr);
  QApplication::setActiveWindow(window_.get());
  search->setFocus();
  const std::size_t all = tab->font_boxes().size();
  // Each key narrows the list under the same, still focused field.
  for (const char key : std::string("ar")) {
    QTest::keyClick(search, key);
    Settle();
    EXPECT_EQ(Find<QWidget>("font-search")->findChild<QLineEdit*>("input"), search);
    EXPECT_TRUE(search->hasFocus());
  }
  EXPECT_EQ(search->text(), "ar");
  EXPECT_LT(tab->font_boxes().size(), all);
  for (const auto& [name, box] : tab->font_boxes()) {
    EXPECT_NE(QString::fromStdString(name).toLower().indexOf("ar"), -1) << name;
  }
}

TEST_F(EditorViewsTest, ProxyCardsAndSummaryKeepTheirScrollPosition) {
  std::vector<std::string> ids;
  for (int i = 0; i < 14; ++i) {
    db::Proxy p{.Name = "Node " + std::to_string(i), .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1080 + i};
    auto made = proxy_service_->CreateProxy(p);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ids.push_back(made->ID);
  }
  window_->resize(1200, 520);
  QCoreApplication::processEvents();
  const db::Profile stored = Create("Scroll");
  Open(&stored);
  Click("tab-proxy");
  auto* cards = Find<QScrollArea>("proxy-cards");
  ASSERT_NE(cards, nullptr);
  ASSERT_GT(cards->verticalScrollBar()->maximum(), 0);
  const int cards_at = cards->verticalScrollBar()->maximum() / 2;
  cards->verticalScrollBar()->setValue(cards_at);
  QWidget* before = cards->widget();
  form().proxy_mode = "saved";
  form().proxy_id = ids.back();
  Settle();
  EXPECT_NE(cards->widget(), before);  // remade for the new choice
  EXPECT_EQ(cards->verticalScrollBar()->value(), cards_at);

  auto* summary = Find<QScrollArea>("summary");
  ASSERT_NE(summary, nullptr);
  ASSERT_GT(summary->verticalScrollBar()->maximum(), 0);
  const int summary_at = summary->verticalScrollBar()->maximum() / 2;
  summary->verticalScrollBar()->setValue(summary_at);
  before = summary->widget();
  form().fp.hardware.cpu_cores = form().fp.hardware.cpu_cores.value_or(4) + 2;
  Settle();
  EXPECT_NE(summary->widget(), before);
  EXPECT_EQ(summary->verticalScrollBar()->value(), summary_at);
}

db::Extension Ext(std::string id, std::string name, std::string author = "", std::string description = "") {
  db::Extension e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.author = std::move(author);
  e.description = std::move(description);
  e.version = "1.2";
  e.manifest_version = 3;
  return e;
}

TEST_F(EditorViewsTest, ExtensionsTabChoosesExtensionsOrAGroup) {
  const db::Profile stored = Create("Ext");
  Open(&stored);
  form().extensions = {Ext("e1", "Dev Tools", "", "Inspects pages"), Ext("e2", "Reader", "toolsmith"),
                       Ext("e3", "Notes"), Ext("e4", "Wallet"), Ext("e5", "Clock")};
  db::ExtensionGroup work{.id = "", .name = "Work", .browser_type = "", .extensions = {}, .created_at = {}};
  ASSERT_FALSE(db::Extensions(*db_).CreateExtensionGroup(work));
  work.extensions = {Ext("e3", "Notes")};
  form().ext_groups = {work};
  const QString g1 = QString::fromStdString(work.id);
  Click("tab-extensions");
  auto* cards = Find<QScrollArea>("ext-cards");
  ASSERT_NE(cards, nullptr);
  const auto card = [&](const char* key) { return cards->widget()->findChild<QAbstractButton*>(key); };
  ASSERT_NE(card("e1"), nullptr);
  ASSERT_NE(card("e5"), nullptr);
  // Two columns above 820: the second card stands beside the first.
  EXPECT_EQ(card("e2")->y(), card("e1")->y());
  EXPECT_GT(card("e2")->x(), card("e1")->x());
  EXPECT_EQ(card("e1")->findChild<QLabel*>("version")->text(), "v1.2 · MV3");
  EXPECT_EQ(Find<QLabel>("ext-description")->text(), "0 extensions selected");

  QTest::mouseClick(card("e4"), Qt::LeftButton);
  Settle();
  EXPECT_EQ(form().ext_ids, std::vector<std::string>{"e4"});
  EXPECT_TRUE(card("e4")->isChecked());
  // A search for two, one of them chosen: the box shows mixed.
  auto* search = Find<QWidget>("ext-search")->findChild<QLineEdit*>("input");
  Type(search, " TOOL");
  EXPECT_EQ(card("e3"), nullptr);
  QTest::mouseClick(card("e2"), Qt::LeftButton);
  Settle();
  auto* all = Find<PageCheckBox>("select-all");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->mixed());
  EXPECT_FALSE(all->isChecked());
  Click("select-all");
  EXPECT_EQ(form().ext_ids, (std::vector<std::string>{"e4", "e2", "e1"}));
  EXPECT_TRUE(all->isChecked());
  testing::SaveGrab(*window_, "profile-editor-extensions");
  Click("select-all");
  EXPECT_EQ(form().ext_ids, std::vector<std::string>{"e4"});
  search->clear();
  Settle();
  Type(search, "zzz");
  ASSERT_NE(cards->widget()->findChild<QWidget*>("ext-empty"), nullptr);
  EXPECT_EQ(cards->widget()->findChild<QWidget*>("ext-empty")->findChild<QLabel*>("text")->text(),
            "No matching results");
  // Clear drops choices hidden by the search too.
  QTest::mouseClick(Find<QWidget>("ext-selection")->findChild<QAbstractButton*>("clear"), Qt::LeftButton);
  Settle();
  EXPECT_TRUE(form().ext_ids.empty());

  // Groups: the search is emptied, "none" first, a click chooses.
  Click("ext-mode-1");
  EXPECT_EQ(form().ext_mode, "groups");
  EXPECT_EQ(form().ext_search, "");
  EXPECT_EQ(search->text(), "");
  EXPECT_TRUE(Find<QWidget>("ext-selection")->isHidden());
  ASSERT_NE(card("none"), nullptr);
  EXPECT_TRUE(card("none")->isChecked());
  const auto group_card = [&] { return cards->widget()->findChild<QAbstractButton*>(g1); };
  EXPECT_EQ(group_card()->findChild<QLabel*>("subtitle")->text(), "Notes");
  QTest::mouseClick(group_card(), Qt::LeftButton);
  Settle();
  EXPECT_EQ(form().ext_group_id, work.id);
  EXPECT_EQ(Find<QLabel>("ext-description")->text(), "Selected group: Work");
  Type(search, "notes");
  EXPECT_EQ(card("none"), nullptr);
  EXPECT_NE(group_card(), nullptr);

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; })) << form().err << " " << toasts_.back();
  const db::Profile saved = Stored(stored.id);
  EXPECT_EQ(saved.extension_group_id.value_or(""), work.id);
  EXPECT_TRUE(saved.extension_ids.value_or(std::vector<std::string>{}).empty());
}

TEST_F(EditorViewsTest, ExtensionCardsInOneColumnUpTo820AndLockedWhileSaving) {
  const db::Profile stored = Create("Narrow");
  for (const auto& [width, columns] : {std::pair{820, 1}, std::pair{821, 2}}) {
    window_->resize(width, 800);
    QCoreApplication::processEvents();
    Open(&stored);
    form().extensions = {Ext("e1", "One"), Ext("e2", "Two")};
    Click("tab-extensions");
    auto* cards = Find<QScrollArea>("ext-cards");
    ASSERT_NE(cards, nullptr);
    auto* one = cards->widget()->findChild<QAbstractButton*>("e1");
    auto* two = cards->widget()->findChild<QAbstractButton*>("e2");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(two->y() == one->y(), columns == 2) << width;
    // While the form is locked every control of the tab is.
    form().saving = true;
    Settle();
    one = Find<QScrollArea>("ext-cards")->widget()->findChild<QAbstractButton*>("e1");
    EXPECT_FALSE(one->isEnabled());
    EXPECT_FALSE(Find<QWidget>("ext-mode")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("ext-search")->findChild<QLineEdit*>("input")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("select-all")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("ext-selection")->findChild<QAbstractButton*>("clear")->isEnabled());
    form().saving = false;
    form().Close();
    Settle();
  }
  // With no extensions the body says so.
  Open(&stored);
  Click("tab-extensions");
  auto* empty = Find<QScrollArea>("ext-cards")->widget()->findChild<QWidget*>("ext-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->findChild<QLabel*>("text")->text(), "No extensions installed");
}

TEST_F(EditorViewsTest, DeviceTabKernelSystemsAndHardwareRows) {
  const db::Profile stored = Create("Device");
  Open(&stored);
  Click("tab-device");
  auto* tab = host_->dialog().panel()->findChild<EditorDeviceTab*>("device-tab");
  ASSERT_NE(tab, nullptr);
  const std::string version = editor::FingerprintKernelVersion(form().fp);
  auto* trigger = Find<QAbstractButton>("kernel-trigger");
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->accessibleName().toStdString(), "Chromium " + version + " kernel version");
  EXPECT_EQ(trigger->width(), 196);
  EXPECT_EQ(trigger->height(), 40);
  EXPECT_EQ(Find<QPlainTextEdit>("ua")->toPlainText().toStdString(), form().fp.identity.user_agent.value_or(""));

  // The kernel list: the version is marked; not installed and no catalog
  // yet, it offers a download, and its row asks for one.
  QTest::mouseClick(trigger, Qt::LeftButton);
  Settle();
  ASSERT_NE(tab->kernel_popup(), nullptr);
  EXPECT_TRUE(tab->kernel_popup()->isVisible());
  auto* row = tab->kernel_popup()->findChild<QWidget*>(QString::fromStdString(version));
  ASSERT_NE(row, nullptr);
  auto* item = row->findChild<QAbstractButton*>("select");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isChecked());
  EXPECT_EQ(row->height(), 34);
  EXPECT_NE(row->findChild<QAbstractButton*>("download"), nullptr);
  QTest::mouseClick(item, Qt::LeftButton);
  Settle();
  // Offered by no loaded catalog: the confirmation, which cannot confirm.
  EXPECT_TRUE(confirm_.open);
  EXPECT_EQ(confirm_.item.version, version);
  EXPECT_FALSE(confirm_.available());
  ASSERT_TRUE(testing::WaitUntil([&] { return tab->kernel_popup() == nullptr; }));
  confirm_ = kernels::KernelConfirm{};

  // A loaded catalog without it: the badge, then the no-download notice.
  form().kernel_platform = {"linux", "x64"};
  form().available.clear();
  QTest::mouseClick(trigger, Qt::LeftButton);
  Settle();
  ASSERT_NE(tab->kernel_popup(), nullptr);
  row = tab->kernel_popup()->findChild<QWidget*>(QString::fromStdString(version));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->findChild<QAbstractButton*>("download"), nullptr);
  EXPECT_NE(row->findChild<QWidget*>("unavailable"), nullptr);
  QTest::mouseClick(row->findChild<QAbstractButton*>("select"), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(confirm_.open);
  auto* notice = window_->findChild<QWidget*>("no-download");
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->findChild<QLabel*>("text")->text().toStdString(),
            "Chrome " + version + " is not installed. No package is available for this platform.");
  QTest::mouseClick(notice->findChild<QAbstractButton*>("cancel"), Qt::LeftButton);
  Settle();
  EXPECT_FALSE(form().download_open);
  EXPECT_FALSE(form().download_confirm.has_value());
  ASSERT_TRUE(testing::WaitUntil([&] { return !notice->isVisible(); }));

  // Five system tiles of 93 × 36 in one row, the chosen family marked.
  auto* platforms = Find<QWidget>("platforms");
  ASSERT_NE(platforms, nullptr);
  const std::string family = editor::OSParts(form().SelectedSystems().front()).first;
  int x = -1;
  for (const char* id : {"windows", "macos", "linux", "android", "ios"}) {
    auto* tile = platforms->findChild<QWidget*>(id);
    ASSERT_NE(tile, nullptr) << id;
    EXPECT_EQ(tile->size(), QSize(93, 36)) << id;
    EXPECT_GT(tile->x(), x) << id;
    x = tile->x();
    auto* check = tile->findChild<QAbstractButton*>("check");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->isChecked(), family == id) << id;
  }

  // A version list at its tile, "all" first; one version chosen.
  auto* windows = platforms->findChild<QWidget*>("windows");
  QTest::mouseClick(windows->findChild<QAbstractButton*>("versions"), Qt::LeftButton);
  Settle();
  ASSERT_NE(tab->versions_popup(), nullptr);
  EXPECT_TRUE(tab->versions_popup()->isVisible());
  EXPECT_EQ(tab->versions_popup()->width(), 184);
  auto* all = tab->versions_popup()->findChild<QWidget*>("all");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->findChild<QAbstractButton*>("item")->text(), "All Windows");
  auto* eleven = tab->versions_popup()->findChild<QWidget*>("11")->findChild<QAbstractButton*>("item");
  ASSERT_TRUE(eleven->isEnabled());
  testing::SaveGrab(*window_, "profile-editor-device");
  QTest::mouseClick(eleven, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] {
    Settle();
    return form().busy.empty();
  }));
  const auto systems = form().SelectedSystems();
  EXPECT_EQ(systems.back(), "windows:11");
  // The list stays open over the new choice.
  ASSERT_NE(tab->versions_popup(), nullptr);
  EXPECT_TRUE(tab->versions_popup()->findChild<QWidget*>("11")->findChild<QAbstractButton*>("item")->isChecked());
  tab->versions_popup()->close();
  Settle();

  // A custom device name and screen size, typed and saved.
  Click("seg-device_name_mode-1");
  EXPECT_EQ(form().fp.hardware.device_name_mode, "custom");
  auto* name = Find<QLineEdit>("device_name");
  ASSERT_NE(name, nullptr);
  name->clear();
  Type(name, "Desk-PC");
  EXPECT_EQ(form().fp.hardware.device_name, "Desk-PC");
  Click("seg-resolution-2");
  EXPECT_EQ(form().fp.screen.mode, "custom");
  auto* width = Find<QLineEdit>("Screen width");
  auto* height = Find<QLineEdit>("Screen height");
  ASSERT_TRUE(width && height);
  EXPECT_EQ(Find<QWidget>("screen-size")->width(), 358);
  width->clear();
  Type(width, "1280");
  height->clear();
  Type(height, "abc");
  EXPECT_FALSE(form().fp.screen.value.has_value());
  EXPECT_FALSE(Find<QLabel>("screen-message")->isHidden());
  height->clear();
  Type(height, "720");
  EXPECT_TRUE(Find<QLabel>("screen-message")->isHidden());
  ASSERT_TRUE(form().fp.screen.value.has_value());

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; }));
  auto fp = chromium::DecodeFingerprint(Stored(stored.id).fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->hardware.device_name.value_or(""), "Desk-PC");
  EXPECT_EQ(fp->screen.mode.value_or(""), "custom");
  ASSERT_TRUE(fp->screen.value.has_value());
  EXPECT_EQ(fp->screen.value->width, 1280);
  EXPECT_EQ(fp->screen.value->height, 720);
}

TEST_F(EditorViewsTest, DeviceTabChipsWithoutATemplateAndLockedRows) {
  const db::Profile stored = Create("Chips");
  Open(&stored);
  form().fp.hardware.cpu_cores_mode = "custom";
  form().fp.hardware.memory_mode = "custom";
  form().fp.hardware.memory_gb = 8;
  form().fp.generation.profile_id = std::nullopt;
  Click("tab-device");
  // A lookup of the template the profile had may still be running.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Settle();
    return !form().template_loading;
  }));
  EXPECT_EQ(Find<QLabel>("cpu-value")->text().toStdString(),
            std::to_string(form().fp.hardware.cpu_cores.value_or(0)) + " cores");
  EXPECT_EQ(Find<QLabel>("ram-value")->text(), "8 GB");
  EXPECT_EQ(Find<QWidget>("device-template")->findChild<QLabel*>("details")->text(),
            "No device template. Generate a new fingerprint first");
  // Randomised on launch, a custom device name cannot be edited.
  form().fp.hardware.device_name_mode = "custom";
  form().fp.generation.randomize_on_launch = true;
  Settle();
  EXPECT_FALSE(Find<QWidget>("seg-device_name_mode")->isEnabled());
  EXPECT_FALSE(Find<QWidget>("device_name")->isEnabled());
  EXPECT_FALSE(Find<QWidget>("random-device_name")->isEnabled());
  form().fp.hardware.mac_address_mode = "real";
  Settle();
  EXPECT_TRUE(Find<QWidget>("seg-mac_address_mode")->isEnabled());
}

TEST_F(EditorViewsTest, DeviceTabKernelListWhileAnInstallRuns) {
  const db::Profile stored = Create("Installing");
  Open(&stored);
  const std::string version = editor::FingerprintKernelVersion(form().fp);
  form().kernels = {version};
  form().kernel_platform = {"linux", "x64"};
  form().available = {"152.0.1", "153.0.1"};
  install_.starting = true;
  install_.version = "153.0.1";
  Click("tab-device");
  auto* tab = host_->dialog().panel()->findChild<EditorDeviceTab*>("device-tab");
  ASSERT_NE(tab, nullptr);
  auto* trigger = Find<QAbstractButton>("kernel-trigger");
  QTest::mouseClick(trigger, Qt::LeftButton);
  Settle();
  ASSERT_NE(tab->kernel_popup(), nullptr);
  const auto row = [&](const std::string& v) {
    return tab->kernel_popup()->findChild<QWidget*>(QString::fromStdString(v));
  };
  // The installing version shows its progress; other downloads wait.
  ASSERT_NE(row("153.0.1"), nullptr);
  auto* progress = row("153.0.1")->findChild<QAbstractButton*>("progress");
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->accessibleName().startsWith("View Chrome 153.0.1 "));
  auto* download = row("152.0.1")->findChild<QAbstractButton*>("download");
  ASSERT_NE(download, nullptr);
  EXPECT_FALSE(download->isEnabled());
  // The installed current version has no download and only closes the list.
  EXPECT_EQ(row(version)->findChild<QAbstractButton*>("download"), nullptr);
  const std::string before = *chromium::EncodeFingerprint(form().fp);
  QTest::mouseClick(row(version)->findChild<QAbstractButton*>("select"), Qt::LeftButton);
  Settle();
  EXPECT_EQ(tab->kernel_popup(), nullptr);
  EXPECT_EQ(*chromium::EncodeFingerprint(form().fp), before);
  EXPECT_EQ(form().busy, "");
  // The progress button brings the install's dialog up.
  QTest::mouseClick(trigger, Qt::LeftButton);
  Settle();
  ASSERT_NE(tab->kernel_popup(), nullptr);
  QTest::mouseClick(row("153.0.1")->findChild<QAbstractButton*>("progress"), Qt::LeftButton);
  Settle();
  EXPECT_TRUE(install_.open);
  EXPECT_EQ(tab->kernel_popup(), nullptr);
  install_.starting = false;
}

TEST_F(EditorViewsTest, AdvancedTabSwitchesCacheKindsAndLaunchArguments) {
  const db::Profile stored = Create("Advanced");
  Open(&stored);
  form().settings.advanced = chromium::LaunchSettings{};
  form().settings.advanced.browser_settings_mode = "default";
  Click("tab-advanced");
  const auto switches = [&] { return host_->dialog().panel()->findChild<QWidget*>("browser-switches"); };
  EXPECT_EQ(switches(), nullptr);
  Click("seg-browser_settings_mode-1");
  const chromium::LaunchSettings& a = form().settings.advanced;
  EXPECT_EQ(a.browser_settings_mode, "custom");
  EXPECT_EQ(a.image_size.value_or(0), 10);
  // Restore previous tabs shows ticked when absent; unticked, false is kept.
  form().settings.advanced.restore_tabs.reset();
  Settle();
  auto* restore = Find<QAbstractButton>("openfb_tab");
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->isChecked());
  QTest::mouseClick(restore, Qt::LeftButton);
  Settle();
  EXPECT_EQ(a.restore_tabs, std::optional<bool>(false));
  // The threshold waits for image blocking, keeping its value.
  auto* size = Find<QDoubleSpinBox>("image-size");
  ASSERT_NE(size, nullptr);
  EXPECT_FALSE(size->isEnabled());
  EXPECT_EQ(size->value(), 10);
  Click("disable_image");
  size = Find<QDoubleSpinBox>("image-size");
  EXPECT_TRUE(size->isEnabled());
  EXPECT_EQ(size->width(), 150);

  // Clearing before launch: "All" until custom lists the eight kinds.
  Click("del_slow_storage_switch");
  auto* all = Find<QAbstractButton>("cache-mode-all");
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(all->isChecked());
  EXPECT_EQ(host_->dialog().panel()->findChild<QWidget*>("cache-cookie"), nullptr);
  form().settings.advanced.clear_cache_types.clear();
  Click("cache-mode-custom");
  EXPECT_EQ(a.clear_cache_mode, "custom");
  for (const auto& [value, label] : CacheTypes()) {
    EXPECT_NE(host_->dialog().panel()->findChild<QWidget*>(QString::fromStdString("cache-" + value)), nullptr) << value;
  }
  ASSERT_TRUE(a.clear_cache_types.empty());
  Settle();  // the new rows' layout
  ASSERT_GT(Find<QWidget>("cache-history")->height(), 0);
  Click("cache-history");
  EXPECT_EQ(a.clear_cache_types, std::vector<std::string>{"history"});
  Click("cache-history");
  EXPECT_TRUE(a.clear_cache_types.empty());
  Click("cache-history");
  testing::SaveGrab(*window_, "profile-editor-advanced");

  // Default again keeps every switch.
  Click("seg-browser_settings_mode-0");
  EXPECT_EQ(a.browser_settings_mode, "default");
  EXPECT_EQ(a.disable_image, std::optional<bool>(true));
  EXPECT_EQ(switches(), nullptr);

  // Ports while protection is on; repeated flags become one line.
  Click("seg-port_scan_protection-0");
  EXPECT_EQ(form().fp.features.port_scan_protection, "on");
  auto* ports = Find<QLineEdit>("ports");
  ASSERT_NE(ports, nullptr);
  Type(ports, "8080,9000");
  EXPECT_EQ(form().fp.features.allow_scan_ports, "8080,9000");
  auto* args = Find<QPlainTextEdit>("args");
  ASSERT_NE(args, nullptr);
  QApplication::setActiveWindow(window_.get());
  args->setFocus();
  args->clear();
  Type(args, "--lang=en");
  QTest::keyClick(args, Qt::Key_Return);
  Type(args, "window-size=1,2");
  Find<QLineEdit>("ports")->setFocus();
  Settle();
  EXPECT_EQ(args->toPlainText(), "lang=en\nwindow-size=1,2");
  Click("seg-hardware_acceleration-2");
  EXPECT_EQ(form().fp.features.hardware_acceleration, "off");

  Click("save");
  ASSERT_TRUE(testing::WaitUntil([&] { return !form().open; })) << form().err;
  const db::Profile saved = Stored(stored.id);
  auto settings = jsonutil::Decode<chromium::LaunchSettings>(saved.kernel_settings.json);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->browser_settings_mode, "default");
  EXPECT_EQ(settings->restore_tabs, std::optional<bool>(false));
  EXPECT_EQ(settings->clear_cache_types, std::vector<std::string>{"history"});
  auto fp = chromium::DecodeFingerprint(saved.fingerprint.json);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->features.allow_scan_ports.value_or(""), "8080,9000");
  EXPECT_EQ(fp->features.hardware_acceleration.value_or(""), "off");
  ASSERT_TRUE(fp->features.launch_args.has_value());
  EXPECT_EQ(fp->features.launch_args->at("lang"), "en");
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
  QWidget* editor = OpenNewProfile(app, *window);
  ASSERT_NE(editor, nullptr) << "New Profile opened no editor";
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

// In the main window the proxy tab's Add Proxy opens the application's
// proxy editor over the profile editor; the proxy it saves is stored and
// becomes the draft's proxy.
TEST_F(EditorViewsTest, AddProxyOpensTheProxyEditorAndSelectsWhatItSaves) {
  std::unique_ptr<App> made = MainWindowApp();
  App& app = *made;
  auto window = std::make_unique<MainWindow>(app);
  QWidget* editor = OpenNewProfile(app, *window);
  ASSERT_NE(editor, nullptr) << "New Profile opened no editor";
  auto* proxy_tab = editor->findChild<QAbstractButton*>("tab-proxy");
  ASSERT_NE(proxy_tab, nullptr);
  QTest::mouseClick(proxy_tab, Qt::LeftButton);
  auto* add = editor->findChild<QAbstractButton*>("add-proxy");
  ASSERT_NE(add, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return add->isVisible() && add->isEnabled(); }));
  QTest::mouseClick(add, Qt::LeftButton);

  auto* panel = window->findChild<QWidget*>("proxy-editor");
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); })) << "Add Proxy opened no editor";
  auto field = [&](const char* key) {
    auto* input = panel->findChild<QLineEdit*>(QString("input:") + key);
    EXPECT_NE(input, nullptr) << key;
    return input;
  };
  QTest::keyClicks(field("name"), "Office");
  QTest::keyClicks(field("host"), "198.51.100.7");
  field("port")->selectAll();
  QTest::keyClicks(field("port"), "1081");
  auto* save = panel->findChild<QAbstractButton*>("save");
  ASSERT_NE(save, nullptr);
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !panel->isVisible(); }));

  auto stored = proxy_service_->ListProxies();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().Name, "Office");
  EXPECT_EQ(stored->front().Port, 1081);
  auto* description = editor->findChild<QLabel*>("proxy-description");
  ASSERT_NE(description, nullptr);
  EXPECT_TRUE(testing::WaitUntil([&] { return description->text().contains("Office"); }))
      << description->text().toStdString();
  EXPECT_TRUE(editor->isVisible());
  app.Attach(nullptr);
  window.reset();
  app.WaitForBackgroundWork();
}

}  // namespace
}  // namespace wrenmoor::gui
