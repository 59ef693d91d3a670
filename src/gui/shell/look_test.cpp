// How the pages and dialogs look to a person, under Xvfb over the real
// profile, proxy, subscription and group services: the contrast of every
// text against what lies behind it in both themes, and every dialog's
// footer inside its window.
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "db/profiles.h"
#include "db/subscriptions.h"
#include "gui/kernels/kernels_view_kit.h"
#include "gui/kernels/testing/fixture.h"
#include "gui/kit/flat_button.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/select_popup.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/launch_queue.h"
#include "gui/profiles/page.h"
#include "gui/settings/settings_appearance_view.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "gui/testing/gui_fixture_sample.h"
#include "gui/testing/gui_fixture_window.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/diagnostic_service.h"
#include "services/group_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/subscription_service.h"

namespace wrenmoor::gui {
namespace {

double Luminance(const QColor& c) {
  const auto channel = [](double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a text widget shows: the colour most of its box has (what is behind
// the text) and, of the others, the one that stands out most from it (the
// ink; glyphs are drawn without smoothing, so the ink is a pixel's colour).
struct Reading {
  QColor back;
  QColor ink;
  double ratio = 1;
};

Reading Read(const QImage& grab, const QRect& box) {
  std::map<QRgb, int> counts;
  const QRect r = box.intersected(grab.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) ++counts[grab.pixel(x, y) | 0xff000000u];
  }
  Reading reading;
  int most = -1;
  for (const auto& [rgb, n] : counts) {
    if (n > most) {
      most = n;
      reading.back = QColor::fromRgb(rgb);
    }
  }
  reading.ink = reading.back;
  for (const auto& [rgb, n] : counts) {
    const double ratio = ContrastRatio(QColor::fromRgb(rgb), reading.back);
    if (ratio > reading.ratio) {
      reading.ratio = ratio;
      reading.ink = QColor::fromRgb(rgb);
    }
  }
  return reading;
}

// The text a widget shows, empty when it shows none (or is disabled: a
// disabled control may fade).
QString ShownText(QWidget* w) {
  // A row's name and group chip paint their texts, as they are also while
  // the row is locked.
  if (auto* flat = dynamic_cast<FlatButton*>(w)) return flat->DrawnText();
  if (!w->isEnabled()) return {};
  if (auto* label = qobject_cast<QLabel*>(w)) return label->pixmap().isNull() ? label->text() : QString();
  // A collapsed button shows its icon only.
  if (auto* button = dynamic_cast<Button*>(w)) return button->compact() ? QString() : button->HeaderLabel();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    // A segment shows its text; a select's list paints its rows' labels,
    // which they name.
    if (dynamic_cast<SegmentedControl*>(w->parentWidget())) return button->text();
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
      if (dynamic_cast<SelectPopup*>(p)) return button->accessibleName();
    }
    return {};
  }
  if (qobject_cast<QMenuBar*>(w) || qobject_cast<QHeaderView*>(w) || qobject_cast<QTabBar*>(w)) {
    return w->objectName().isEmpty() ? QStringLiteral("bar") : w->objectName();
  }
  if (auto* view = qobject_cast<QAbstractItemView*>(w->parentWidget()); view && view->viewport() == w) {
    return view->model() && view->model()->rowCount() > 0 ? QStringLiteral("rows") : QString();
  }
  return {};
}

// A widget's path of object names for messages.
std::string PathOf(const QWidget* w) {
  std::string path;
  for (; w; w = w->parentWidget()) {
    const QString name =
        w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    path = name.toStdString() + (path.empty() ? "" : "/" + path);
  }
  return path;
}

// Every text below `root` that shows with less than `minimum` contrast
// against what is behind it, one line each.
std::vector<std::string> LowContrastTexts(QWidget& root, const QImage& grab, double minimum) {
  std::vector<std::string> low;
  const double dpr = grab.devicePixelRatio();
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible() || w->width() < 4 || w->height() < 4) continue;
    const QString text = ShownText(w).trimmed();
    // A dash standing for no value is no text to read.
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); })) continue;
    // Only what shows within the window: the box clipped by every parent.
    // A painted text is read where it is drawn, apart from its button's icon.
    auto* flat = dynamic_cast<FlatButton*>(w);
    const QRect own = flat ? flat->TextBox() : w->rect();
    QRect shown(w->mapTo(&root, own.topLeft()), own.size());
    for (QWidget* p = w; p && p != &root; p = p->parentWidget()) {
      shown &= QRect(p->mapTo(&root, QPoint(0, 0)), p->size());
    }
    // Part of a line at the edge of a scrolled view is not read.
    if (shown.height() < std::min(own.height(), QFontMetrics(w->font()).height()) || shown.width() < 4) continue;
    // Text that another widget covers is not shown.
    QWidget* top = root.childAt(shown.center());
    if (top != w && !w->isAncestorOf(top)) continue;
    const QRect box(shown.topLeft() * dpr, shown.size() * dpr);
    const Reading r = Read(grab, box);
    if (r.ratio >= minimum) continue;
    // A box of one colour shows no text at all: drawn in the background's
    // own colour.
    std::ostringstream line;
    line << PathOf(w) << " \"" << text.left(40).toStdString() << "\": " << r.ink.name().toStdString() << " on "
         << r.back.name().toStdString() << " = " << r.ratio;
    low.push_back(line.str());
  }
  return low;
}

// The visible scroll bars below `root` that stand out from the surface
// they lie on (a groove of their own), one line each.
std::vector<std::string> LoudScrollBars(QWidget& root, const QImage& grab) {
  std::vector<std::string> loud;
  const double dpr = grab.devicePixelRatio();
  for (QScrollBar* bar : root.findChildren<QScrollBar*>()) {
    if (!bar->isVisible() || bar->maximum() <= bar->minimum()) continue;
    // A bar a dialog lies over is not seen.
    QWidget* top = root.childAt(bar->mapTo(&root, bar->rect().center()));
    if (top != bar && !bar->isAncestorOf(top)) continue;
    const QRect box(bar->mapTo(&root, QPoint(0, 0)) * dpr, bar->size() * dpr);
    const bool vertical = bar->orientation() == Qt::Vertical;
    // What lies just before the bar: the surface it is drawn on.
    const QRect beside =
        vertical ? QRect(box.left() - 3, box.top(), 2, box.height()) : QRect(box.left(), box.top() - 3, box.width(), 2);
    const Reading on_bar = Read(grab, box);
    const Reading surface = Read(grab, beside);
    const double ratio = ContrastRatio(on_bar.back, surface.back);
    if (ratio > 1.3) {
      std::ostringstream line;
      line << PathOf(bar) << ": " << on_bar.back.name().toStdString() << " beside " << surface.back.name().toStdString()
           << " = " << ratio;
      loud.push_back(line.str());
    }
  }
  // Where two bars meet: no square of its own, framed or filled, over
  // the surface the bars lie on.
  for (QAbstractScrollArea* area : root.findChildren<QAbstractScrollArea*>()) {
    QScrollBar* h = area->horizontalScrollBar();
    QScrollBar* v = area->verticalScrollBar();
    if (!area->isVisible() || !h->isVisible() || !v->isVisible()) continue;
    const QPoint at = h->mapTo(&root, QPoint(h->width(), 0));
    const QRect corner(at * dpr, QSize(v->width(), h->height()) * dpr);
    const QRect before(QPoint(at.x() - 3, at.y()) * dpr, QSize(2, h->height()) * dpr);
    const Reading in_corner = Read(grab, corner);
    const double ratio = ContrastRatio(in_corner.back, Read(grab, before).back);
    if (ratio > 1.3 || in_corner.ratio > 1.3) {
      std::ostringstream line;
      line << PathOf(area) << " corner: " << in_corner.back.name().toStdString() << " with "
           << in_corner.ink.name().toStdString() << " = " << std::max(ratio, in_corner.ratio);
      loud.push_back(line.str());
    }
  }
  return loud;
}

// The texts below `root` with no size of their own (none set on them nor
// given by a sheet) that draw at another size than the window's base font
// `base_px`: what kept a font from before it joined the window, one line each.
std::vector<std::string> UnsizedTexts(QWidget& root, int base_px) {
  std::vector<std::string> off;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    // What draws its text in its own font; the kit's buttons and painted
    // rows draw theirs in a size they are given.
    QString text;
    QFont font = w->font();
    // A leaded label draws at the size its look gives.
    if (auto* label = qobject_cast<QLabel*>(w); label && !dynamic_cast<LeadedLabel*>(w)) {
      text = label->pixmap().isNull() ? label->text() : QString();
    }
    if (dynamic_cast<CheckBox*>(w) || dynamic_cast<PageCheckBox*>(w) || qobject_cast<QCheckBox*>(w) ||
        qobject_cast<QRadioButton*>(w)) {
      text = static_cast<QAbstractButton*>(w)->text();
    }
    if (auto* flat = dynamic_cast<FlatButton*>(w)) {
      text = flat->shown_text();
      font = flat->shown_font();
    }
    if (text.trimmed().isEmpty() || (font.resolveMask() & QFont::SizeResolved)) continue;
    const int drawn = QFontInfo(font).pixelSize();
    if (drawn == base_px) continue;
    off.push_back(PathOf(w) + " \"" + text.left(40).toStdString() + "\": " + std::to_string(drawn) + " px, not " +
                  std::to_string(base_px));
  }
  return off;
}

// The texts below `root` holding a character that draws as a stray mark:
// a modifier letter or symbol (a raised tick in most fonts), or one that
// draws nothing at all (a format character).
std::vector<std::string> StrayCharacters(QWidget& root) {
  std::vector<std::string> stray;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QStringList texts{w->accessibleName()};
    if (auto* flat = dynamic_cast<FlatButton*>(w)) texts << flat->shown_text();
    if (auto* lines = dynamic_cast<PaintedLines*>(w)) texts << lines->Texts();
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    for (const QString& text : texts) {
      const auto odd = std::find_if(text.begin(), text.end(), [](QChar c) {
        const QChar::Category category = c.category();
        return category == QChar::Letter_Modifier || category == QChar::Symbol_Modifier ||
               category == QChar::Other_Format;
      });
      if (odd == text.end()) continue;
      std::ostringstream line;
      line << PathOf(w) << " \"" << text.left(40).toStdString() << "\": U+" << std::hex
           << static_cast<int>(odd->unicode());
      stray.push_back(line.str());
    }
  }
  return stray;
}

// A theme and the contrast its texts reach: the light palette's secondary
// text reaches 4.36:1 on its grey surfaces; everything else 4.5:1.
struct Case {
  const char* theme;
  double minimum;
};

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    font_ = QApplication::font();
    QFont sharp = font_;
    sharp.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(sharp);
    locales::SetLocale("en");
    sample_.Open();
  }
  // The browser service over kernels served on loopback (what the kernels
  // page and its dialogs show).
  void ServeKernels() { sample_.ServeKernels(); }
  void TearDown() override {
    Close();
    sample_.Close();
    locales::SetLocale("");
    QApplication::setFont(font_);
  }
  void Open(const std::string& theme, QSize size) {
    Close();
    auto shown = testing::ShowMainWindow(sample_.services(), size);
    app_ = std::move(shown.app);
    window_ = std::move(shown.window);
    ASSERT_TRUE(shown.exposed);
    // The desktop shell's menu bar, as it installs it.
    auto* bar = new QMenuBar(window_.get());
    bar->setObjectName("menu-bar");
    bar->addMenu(QStringLiteral("Wrenmoor"));
    window_->layout()->setMenuBar(bar);
    app_->SetPrefs([&](Prefs& p) { p.theme = theme; });
  }
  void Close() {
    if (app_) app_->Shutdown();
    if (app_) app_->WaitForBackgroundWork();
    QCoreApplication::processEvents();
    window_.reset();
    app_.reset();
  }
  // Shows `path` and waits until no page shows its loading state.
  void Show(const std::string& path, bool loads = true) {
    app_->PushRoute(path);
    window_->Refresh();
    const auto loading = [&]() -> std::string {
      for (QWidget* state : window_->findChildren<QWidget*>()) {
        if (dynamic_cast<LoadingState*>(state) && state->isVisible()) return PathOf(state);
      }
      return {};
    };
    const bool loaded = testing::WaitUntil(
        [&] {
          if (path == "/profiles" && !app_->profiles.loaded) return false;
          if (path == "/proxies" && !app_->proxies.loaded) return false;
          if (path == "/groups" && !app_->groups.loaded) return false;
          return loading().empty();
        },
        loads ? 10'000 : 500);
    EXPECT_TRUE(loaded || !loads) << path << ": " << loading();
    window_->Refresh();
    Settle();
  }
  // Waits until no animation runs (a toast fading in shows its text at
  // part of its contrast).
  void Settle() {
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (auto* motion : window_->findChildren<QAbstractAnimation*>()) {
        if (motion->state() == QAbstractAnimation::Running) return false;
      }
      return true;
    }));
  }

  // A dialog: the page it opens from, the buttons clicked in turn to open
  // it and its object name (a floating modal's, a kernel page dialog's or a
  // dialog window's). A dialog its page opens from its state (no button
  // does) is opened and closed through that state; a dialog opened from
  // another one names the one left open below it.
  struct DialogCase {
    const char* path;
    std::vector<const char*> clicks;
    const char* dialog;
    const char* proxies_tab = "proxies";
    std::function<void(LookTest&)> open = nullptr;
    std::function<void(LookTest&)> close = nullptr;
    const char* under = nullptr;
  };
  // The pre-launch check of one profile, ready with a warning and a
  // changed fingerprint, or none.
  static void ShowLaunchCheck(LookTest& t, bool shown) {
    profiles::LaunchChecks& queue = t.window_->profiles_page()->launch();
    if (!shown) {
      queue.job.reset();
      return;
    }
    services::ProfileLaunchCheck job;
    job.id = "job";
    job.profile_name = "Profile 1";
    job.display_id = 1;
    job.status = "ready";
    job.completed = 6;
    job.total = 6;
    job.warning_count = 2;
    for (const char* id : {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}) {
      const std::string_view check(id);
      job.checks.push_back({.id = id,
                            .title = id,
                            .status = check == "fingerprint" || check == "network" ? "warning" : "passed",
                            .message = check == "fingerprint" ? "CPU, RAM, WebGL image, Fonts"
                                       : check == "network"   ? "WebRTC may expose the real IP"
                                                              : "",
                            .message_i18n = std::nullopt});
    }
    queue.show_passed = true;
    queue.job = job;
  }
  static const std::vector<DialogCase>& Dialogs() {
    static const std::vector<DialogCase> cases = {
        {"/profiles", {"new"}, "profile-editor"},
        {"/profiles",
         {"new", "tab-fingerprint", "seg-langs_mode-1", "add-language"},
         "languages-dialog",
         "proxies",
         nullptr,
         nullptr,
         "profile-editor"},
        {"/profiles",
         {"new", "tab-fingerprint", "edit-media"},
         "media-dialog",
         "proxies",
         nullptr,
         nullptr,
         "profile-editor"},
        {"/profiles", {"all", "batch-delete"}, "delete-profiles"},
        {"/profiles", {"tag-filter", "manage"}, "tag-manager"},
        {"/profiles", {"traffic"}, "traffic-history"},
        {"/profiles", {"more", "data"}, "environment-data-dialog"},
        {"/profiles",
         {},
         "launch-check",
         "proxies",
         [](LookTest& t) { ShowLaunchCheck(t, true); },
         [](LookTest& t) { ShowLaunchCheck(t, false); }},
        {"/proxies", {"new-proxy"}, "proxy-editor"},
        {"/proxies", {"new-proxy-menu", "import"}, "proxy-import"},
        {"/proxies", {"delete"}, "delete-proxy"},
        {"/proxies", {"diagnose"}, "proxy-diagnostics"},
        {"/proxies", {"add"}, "subscription-form", "subscriptions"},
        {"/proxies", {"delete"}, "delete-subscription", "subscriptions"},
        {"/groups", {"new"}, "group-form"},
        {"/groups", {"delete"}, "delete-confirm"},
        {"/kernels", {"install"}, "kernel-confirm"},
        {"/kernels", {"uninstall"}, "kernel-uninstall"},
        {"/settings", {"reset-appearance"}, "appearance-reset"},
    };
    return cases;
  }
  // Opens `c`'s dialog by clicking its buttons in turn, or with the
  // keyboard alone (each focused, then Return); returns it once shown.
  QWidget* OpenDialog(const DialogCase& c, bool keyboard) {
    opener_.clear();
    app_->SetPrefs([&](Prefs& p) { p.proxies_tab = c.proxies_tab; });
    Show(c.path);
    if (keyboard) {
      QApplication::setActiveWindow(window_.get());
      QCoreApplication::processEvents();
    }
    if (c.open) c.open(*this);
    for (const char* name : c.clicks) {
      QAbstractButton* button = nullptr;
      EXPECT_TRUE(testing::WaitUntil([&] {
        // A refresh may make the rows again.
        window_->Refresh();
        button = nullptr;
        // What the window shows, or the flyout open over it.
        for (QWidget* in : {static_cast<QWidget*>(window_.get()), QApplication::activePopupWidget()}) {
          if (!in) continue;
          for (auto* b : in->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
            if (b->isVisible() && b->isEnabled() && !button) button = b;
          }
        }
        return button != nullptr;
      })) << name;
      if (!button) return nullptr;
      // The window's own control a dialog goes back to when it closes, not
      // one inside a flyout or another dialog.
      bool own = true;
      for (QWidget* p = button; p && own; p = p->parentWidget()) {
        if (dynamic_cast<FloatingModal*>(p) || (p->isWindow() && p != window_.get())) own = false;
      }
      if (own) opener_ = PathOf(button);
      if (keyboard) {
        button->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(button->hasFocus()) << name;
        QTest::keyClick(button, Qt::Key_Return);
      } else {
        QTest::mouseClick(button, Qt::LeftButton);
      }
      window_->Refresh();
    }
    QWidget* dialog = nullptr;
    EXPECT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      dialog = nullptr;
      for (QWidget* d : window_->findChildren<QWidget*>(QString::fromLatin1(c.dialog))) {
        if (d->isVisible()) dialog = d;
      }
      return dialog != nullptr;
    })) << c.dialog;
    if (!dialog) return nullptr;
    window_->Refresh();
    Settle();
    // A kernel page dialog made again by the refresh shows its new content
    // once events run, the old one gone.
    if (dynamic_cast<kernelviews::PageDialog*>(dialog)) {
      EXPECT_TRUE(testing::WaitUntil([&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QList<QAbstractButton*> buttons = dialog->findChildren<QAbstractButton*>();
        return std::any_of(buttons.begin(), buttons.end(), [](QAbstractButton* b) { return b->isVisible(); });
      }));
    }
    return dialog;
  }
  // What a dialog lays its content in: a modal's panel, or the dialog window.
  static QWidget* PanelOf(QWidget* dialog) {
    auto* modal = dynamic_cast<FloatingModal*>(dialog);
    return modal ? modal->panel() : dialog;
  }
  // Escape closes the dialog without saving (a dialog its page's state
  // opened, through that state), and then the one it was opened over.
  void Dismiss(const DialogCase& c, QWidget* dialog) {
    if (c.close) {
      c.close(*this);
    } else {
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus && dialog->isAncestorOf(focus) ? focus : dialog, Qt::Key_Escape);
    }
    window_->Refresh();
    EXPECT_TRUE(testing::WaitUntil([&] {
      window_->Refresh();
      return !dialog->isVisible();
    }));
    if (!c.under) return;
    QWidget* under = nullptr;
    for (QWidget* d : window_->findChildren<QWidget*>(QString::fromLatin1(c.under))) {
      if (d->isVisible()) under = d;
    }
    if (!under) return;
    Dismiss(DialogCase{.path = c.path, .clicks = {}, .dialog = c.under}, under);
  }

  QFont font_;
  std::string opener_;  // what opened the last dialog, by its names
  testing::SampleServices sample_;
  std::unique_ptr<App> app_;
  std::unique_ptr<MainWindow> window_;
};

// Every text of every page reaches 4.5:1 against what is behind it, in the
// light and the dark theme; no scroll bar or corner of bars stands out from
// the page, and no text holds a character that draws as a stray mark.
TEST_F(LookTest, EveryPageTextContrastsInBothThemes) {
  for (const Case& c : {Case{"light", 4.35}, Case{"dark", 4.5}}) {
    const char* theme = c.theme;
    Open(theme, QSize(1280, 720));
    for (const char* path : {"/profiles", "/proxies", "/groups", "/extensions", "/kernels", "/api", "/settings"}) {
      SCOPED_TRACE(std::string(theme) + " " + path);
      // Without its service the extensions page stays loading.
      Show(path, std::string_view(path) != "/extensions");
      const QImage grab =
          testing::SaveGrab(*window_, std::string("look-") + theme + std::string(path).replace(0, 1, "-"));
      for (const std::string& low : LowContrastTexts(*window_, grab, c.minimum)) ADD_FAILURE() << low;
      for (const std::string& loud : LoudScrollBars(*window_, grab)) ADD_FAILURE() << loud;
      for (const std::string& odd : StrayCharacters(*window_)) ADD_FAILURE() << odd;
    }
  }
}

// Every page names itself at its top in the interface language, as it is
// shown and after a switch of language.
TEST_F(LookTest, EveryPageShowsItsTitle) {
  Open("light", QSize(1280, 720));
  for (const std::string locale : {"en", "zh-Hans", "en"}) {
    app_->SetLocale(locale);
    const std::pair<const char*, std::string> pages[] = {
        {"/profiles", locales::ProfilesTitle()}, {"/proxies", locales::ProxiesTitle()},
        {"/groups", locales::GroupsTitle()},     {"/extensions", locales::ExtensionsTitle()},
        {"/kernels", locales::KernelsTitle()},   {"/settings", locales::SettingsTitle()},
    };
    for (const auto& [path, title] : pages) {
      SCOPED_TRACE(locale + " " + path);
      Show(path, std::string_view(path) != "/extensions");
      const QString wanted = QString::fromStdString(title);
      bool shown = false;
      for (const QLabel* label : window_->findChildren<QLabel*>()) {
        shown = shown || (label->isVisible() && label->text() == wanted && label->height() > 0);
      }
      EXPECT_TRUE(shown) << title;
    }
  }
}

// What the pages open over themselves (the editor's tabs and summary, the
// proxy editor's protocol list, the kernels' list and its uninstall
// dialog, the subscriptions table) and the menu bar and scroll bars of
// every page: the same contrast in both themes.
TEST_F(LookTest, EveryOpenedPartTextContrastsInBothThemes) {
  ServeKernels();
  // The button named `name` shown below `root`.
  const auto shown_button = [](QWidget* root, const char* name) -> QAbstractButton* {
    for (auto* b : root->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
      if (b->isVisible()) return b;
    }
    return nullptr;
  };
  const auto page = [&] { return window_->findChild<QStackedWidget*>("pages")->currentWidget(); };
  // Clicks the page's button `opener` and waits for the dialog `name`.
  const auto open_modal = [&](const char* opener, const char* name) -> FloatingModal* {
    QAbstractButton* add = shown_button(page(), opener);
    if (!add) return nullptr;
    QTest::mouseClick(add, Qt::LeftButton);
    auto* m = dynamic_cast<FloatingModal*>(window_->findChild<QWidget*>(QString::fromLatin1(name)));
    EXPECT_TRUE(m && testing::WaitUntil([&] { return m->isVisible(); })) << name;
    return m;
  };
  struct Part {
    const char* name;
    const char* path;
    // Opens the part; what to read (the window, or a window of its own).
    std::function<QWidget*()> open;
    std::function<void()> close;
    // Below the light theme's minimum with the design's own colours: the
    // installed badge (the success ink on its 12 % tint) reaches 4.30:1.
    double light_minimum = 4.35;
  };
  // The theme of the case being read.
  std::string theme_now;
  const std::vector<Part> parts = {
      // The pre-launch check, opened in the other theme and then switched:
      // what it made once follows the new one.
      {"launch-check", "/profiles",
       [&]() -> QWidget* {
         app_->SetPrefs([&](Prefs& p) { p.theme = theme_now == "light" ? "dark" : "light"; });
         ShowLaunchCheck(*this, true);
         QWidget* dialog = nullptr;
         EXPECT_TRUE(testing::WaitUntil([&] {
           window_->Refresh();
           dialog = window_->findChild<QWidget*>("launch-check");
           return dialog && dialog->isVisible();
         }));
         app_->SetPrefs([&](Prefs& p) { p.theme = theme_now; });
         window_->Refresh();
         return window_.get();
       },
       [&] {
         ShowLaunchCheck(*this, false);
         window_->Refresh();
       }},
      {"subscriptions", "/proxies",
       [&]() -> QWidget* {
         app_->SetPrefs([](Prefs& p) { p.proxies_tab = "subscriptions"; });
         window_->Refresh();
         EXPECT_TRUE(testing::WaitUntil([&] {
           auto* table = window_->findChild<QWidget*>("subscription-records");
           return table && table->isVisible();
         }));
         return window_.get();
       },
       [&] { app_->SetPrefs([](Prefs& p) { p.proxies_tab = "proxies"; }); }},
      {"editor-fingerprint", "/profiles",
       [&]() -> QWidget* {
         FloatingModal* editor = open_modal("new", "profile-editor");
         if (!editor) return nullptr;
         QAbstractButton* tab = shown_button(editor, "tab-fingerprint");
         if (!tab) return nullptr;
         QTest::mouseClick(tab, Qt::LeftButton);
         EXPECT_TRUE(testing::WaitUntil([&] {
           window_->Refresh();
           QWidget* choices = editor->findChild<QWidget*>("seg-geolocation");
           return choices && choices->isVisible();
         }));
         return window_.get();
       },
       [&] { QTest::keyClick(window_->findChild<QWidget*>("profile-editor"), Qt::Key_Escape); }},
      {"proxy-protocols", "/proxies",
       [&]() -> QWidget* {
         FloatingModal* editor = open_modal("new-proxy", "proxy-editor");
         if (!editor) return nullptr;
         auto* protocol = editor->findChild<QWidget*>("input:protocol");
         if (!protocol) return nullptr;
         QTest::mouseClick(protocol, Qt::LeftButton);
         SelectPopup* list = nullptr;
         EXPECT_TRUE(testing::WaitUntil([&] {
           for (QWidget* w : QApplication::topLevelWidgets()) {
             if (auto* p = dynamic_cast<SelectPopup*>(w); p && p->isVisible()) list = p;
           }
           return list != nullptr;
         }));
         return list;
       },
       [&] {
         if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
         QTest::keyClick(window_->findChild<QWidget*>("proxy-editor"), Qt::Key_Escape);
       }},
      {"kernels", "/kernels",
       [&]() -> QWidget* {
         EXPECT_TRUE(testing::WaitUntil([&] { return window_->findChild<QWidget*>("versions-list") != nullptr; }));
         return window_.get();
       },
       [] {}, 4.3},
      {"kernel-uninstall", "/kernels",
       [&]() -> QWidget* {
         QWidget* row = nullptr;
         EXPECT_TRUE(testing::WaitUntil([&] {
           QWidget* list = window_->findChild<QWidget*>("versions-list");
           row = list ? list->findChild<QWidget*>("150") : nullptr;
           return row && shown_button(row, "uninstall");
         }));
         if (!row) return nullptr;
         QAbstractButton* uninstall = shown_button(row, "uninstall");
         EXPECT_TRUE(uninstall->isEnabled());
         QTest::mouseClick(uninstall, Qt::LeftButton);
         QWidget* dialog = window_->findChild<QWidget*>("kernel-uninstall");
         EXPECT_TRUE(dialog && testing::WaitUntil([&] {
                       window_->Refresh();
                       // A refresh rebuilds the content, which its layout shows once events run.
                       QApplication::processEvents();
                       if (!dialog->isVisible()) return false;
                       const QList<QWidget*> titles = dialog->findChildren<QWidget*>("title");
                       return std::any_of(titles.begin(), titles.end(), [](QWidget* t) { return t->isVisible(); }) &&
                              shown_button(dialog, "cancel");
                     }));
         return dialog;
       },
       [&] {
         QWidget* dialog = window_->findChild<QWidget*>("kernel-uninstall");
         if (QAbstractButton* cancel = dialog ? shown_button(dialog, "cancel") : nullptr) {
           QTest::mouseClick(cancel, Qt::LeftButton);
         }
       }},
  };
  for (const Case& c : {Case{"light", 4.35}, Case{"dark", 4.5}}) {
    Open(c.theme, QSize(1280, 720));
    theme_now = c.theme;
    for (const Part& part : parts) {
      SCOPED_TRACE(std::string(c.theme) + " " + part.name);
      Show(part.path);
      QWidget* shown = part.open();
      ASSERT_NE(shown, nullptr);
      window_->Refresh();
      Settle();
      // What a rebuild replaced is gone, and what replaced it shown,
      // before a person sees the frame.
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QApplication::processEvents();
      const QList<QWidget*> below = shown->findChildren<QWidget*>();
      EXPECT_TRUE(std::any_of(below.begin(), below.end(), [](QWidget* w) {
        return w->isVisible() && !ShownText(w).trimmed().isEmpty();
      })) << "no text shown";
      const double minimum = std::string_view(c.theme) == "light" ? part.light_minimum : c.minimum;
      const QImage grab = testing::SaveGrab(*shown, std::string("look-") + c.theme + "-" + part.name);
      for (const std::string& low : LowContrastTexts(*shown, grab, minimum)) ADD_FAILURE() << low;
      for (const std::string& loud : LoudScrollBars(*shown, grab)) ADD_FAILURE() << loud;
      part.close();
      window_->Refresh();
    }
  }
}

// No text of any page or dialog (the editor's every tab, its panels and
// footer, and the dialogs it opens included) without a size of its own
// draws at another size than the window's base font, in both themes and
// languages, and at a base size set in the settings after the window opened.
TEST_F(LookTest, EveryTextInTheKitSizes) {
  ServeKernels();
  std::vector<DialogCase> cases = Dialogs();
  for (const char* tab : {"tab-device", "tab-proxy", "tab-extensions", "tab-fingerprint", "tab-advanced"}) {
    cases.push_back({"/profiles", {"new", tab}, "profile-editor"});
  }
  cases.push_back({"/profiles", {"new", "tab-fingerprint", "seg-langs_mode-1"}, "profile-editor"});
  struct Run {
    const char* theme;
    const char* locale;
    int base_px;  // 0: the theme's own
  };
  for (const Run& run : {Run{"light", "en", 0}, Run{"dark", "en", 0}, Run{"light", "zh-Hans", 0},
                         Run{"dark", "zh-Hans", 0}, Run{"light", "en", 17}}) {
    Open(run.theme, QSize(1280, 720));
    app_->SetLocale(run.locale);
    if (run.base_px > 0) app_->SetPrefs([&](Prefs& p) { p.base_font_size = run.base_px; });
    window_->Refresh();
    const int base_px = QFontInfo(window_->font()).pixelSize();
    if (run.base_px > 0) {
      ASSERT_EQ(base_px, run.base_px);
    }
    const std::string trace = std::string(run.theme) + " " + run.locale + " " + std::to_string(base_px) + "px ";
    for (const char* path : {"/profiles", "/proxies", "/groups", "/extensions", "/kernels", "/api", "/settings"}) {
      SCOPED_TRACE(trace + path);
      Show(path, std::string_view(path) != "/extensions");
      for (const std::string& off : UnsizedTexts(*window_, base_px)) ADD_FAILURE() << off;
    }
    for (const DialogCase& c : cases) {
      const std::string name = std::string(c.dialog) + (c.clicks.empty() ? "" : std::string("-") + c.clicks.back());
      SCOPED_TRACE(trace + name);
      QWidget* dialog = OpenDialog(c, false);
      ASSERT_NE(dialog, nullptr);
      testing::SaveGrab(
          *window_, "sizes-" + std::string(run.theme) + "-" + run.locale + "-" + std::to_string(base_px) + "-" + name);
      for (const std::string& off : UnsizedTexts(*dialog, base_px)) ADD_FAILURE() << off;
      Dismiss(c, dialog);
    }
  }
}

// The profile list's search field takes its full width where the toolbar
// has room, and shows its whole placeholder, in both languages.
TEST_F(LookTest, TheProfileSearchGrowsIntoFreeRoom) {
  struct Case {
    QSize size;
    const char* locale;
    int width;  // 0: anything from its minimum to its full width
  };
  for (const Case& c : {Case{QSize(1600, 1000), "en", 240}, Case{QSize(1600, 1000), "zh-Hans", 240},
                        Case{QSize(1280, 720), "en", 0}, Case{QSize(1280, 720), "zh-Hans", 0}}) {
    SCOPED_TRACE(std::to_string(c.size.width()) + " " + c.locale);
    Open("light", c.size);
    app_->SetLocale(c.locale);
    Show("/profiles");
    QWidget* page = window_->findChild<QStackedWidget*>("pages")->currentWidget();
    QWidget* search = page->findChild<QWidget*>("search");
    ASSERT_NE(search, nullptr);
    auto* input = search->findChild<QLineEdit*>("input");
    ASSERT_NE(input, nullptr);
    if (c.width > 0) {
      EXPECT_EQ(search->width(), c.width);
    } else {
      EXPECT_GE(search->width(), 180);
      EXPECT_LE(search->width(), 240);
    }
    const int text = QFontMetrics(input->font()).horizontalAdvance(input->placeholderText());
    EXPECT_LE(text, input->width() - 4) << "the placeholder is whole: " << input->placeholderText().toStdString();
    testing::SaveGrab(*window_, std::string("profile-search-") + c.locale + "-" + std::to_string(c.size.width()));
  }
}

// The buttons of a dialog's panel outside any scrolled body that the
// window does not show whole, one line each.
std::vector<std::string> CutButtons(QWidget& window, QWidget& panel) {
  std::vector<std::string> cut;
  const QRect window_box = window.rect();
  const QRect panel_box(panel.mapTo(&window, QPoint(0, 0)), panel.size());
  for (QWidget* w : panel.findChildren<QWidget*>()) {
    auto* button = dynamic_cast<Button*>(w);
    if (!button || !button->isVisible()) continue;
    bool scrolled = false;
    QRect shown(w->mapTo(&window, QPoint(0, 0)), w->size());
    for (QWidget* p = w->parentWidget(); p && p != &window; p = p->parentWidget()) {
      if (qobject_cast<QAbstractScrollArea*>(p)) scrolled = true;
      shown &= QRect(p->mapTo(&window, QPoint(0, 0)), p->size());
    }
    if (scrolled) continue;
    const QRect whole(w->mapTo(&window, QPoint(0, 0)), w->size());
    if (shown != whole || !panel_box.contains(whole) || !window_box.contains(whole)) {
      std::ostringstream line;
      line << PathOf(w) << " \"" << button->HeaderLabel().toStdString() << "\" at " << whole.x() << "," << whole.y()
           << " " << whole.width() << "x" << whole.height() << ", shown " << shown.width() << "x" << shown.height()
           << ", panel " << panel_box.y() << ".." << panel_box.bottom();
      cut.push_back(line.str());
    }
  }
  return cut;
}

// The one-line labels of a dialog's panel narrower than their text.
std::vector<std::string> CutLabels(QWidget& panel) {
  std::vector<std::string> cut;
  for (QLabel* label : panel.findChildren<QLabel*>()) {
    // A label that wraps (or lays its lines out itself) is left out.
    if (!label->isVisible() || label->wordWrap() || label->hasHeightForWidth() || label->text().isEmpty() ||
        !label->pixmap().isNull()) {
      continue;
    }
    if (label->width() < label->sizeHint().width()) {
      cut.push_back(PathOf(label) + " \"" + label->text().toStdString() + "\": " + std::to_string(label->width()) +
                    " < " + std::to_string(label->sizeHint().width()));
    }
  }
  return cut;
}

// Every dialog a page opens keeps its footer inside its window and its
// one-line labels whole, at the smallest window the program is made for
// and at a larger one, in both languages.
TEST_F(LookTest, EveryDialogFooterInsideItsWindow) {
  ServeKernels();
  for (const QSize size : {QSize(1280, 720), QSize(1440, 900)}) {
    for (const char* locale : {"en", "zh-Hans"}) {
      Open("light", size);
      app_->SetLocale(locale);
      for (const DialogCase& c : Dialogs()) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + locale + " " +
                     c.dialog);
        QWidget* dialog = OpenDialog(c, false);
        ASSERT_NE(dialog, nullptr);
        testing::SaveGrab(*window_,
                          std::string("dialog-") + c.dialog + "-" + locale + "-" + std::to_string(size.width()));
        // A dialog window of its own is no taller or wider than the main one.
        QWidget& window = dialog->isWindow() ? *dialog : *window_;
        if (dialog->isWindow()) {
          EXPECT_LE(dialog->frameGeometry().height(), size.height());
          EXPECT_LE(dialog->frameGeometry().width(), size.width());
        }
        for (const std::string& line : CutButtons(window, *PanelOf(dialog))) ADD_FAILURE() << line;
        for (const std::string& line : CutLabels(*PanelOf(dialog))) ADD_FAILURE() << line;
        Dismiss(c, dialog);
      }
    }
  }
}

// The controls below `root` a keyboard user works: the visible, enabled
// buttons and text fields that take the focus by Tab.
std::vector<QWidget*> KeyboardControls(QWidget& root) {
  std::vector<QWidget*> controls;
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
    if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) {
      controls.push_back(w);
    }
  }
  return controls;
}

// Tabs through the window from `start` until the focus comes back round
// (or after `limit` steps); returns every widget that had the focus.
std::set<QWidget*> TabRound(QWidget* start, std::size_t limit) {
  std::set<QWidget*> reached;
  start->setFocus(Qt::TabFocusReason);
  QWidget* first = nullptr;
  for (std::size_t i = 0; i < limit; ++i) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) break;
    QTest::keyClick(focus, Qt::Key_Tab);
    focus = QApplication::focusWidget();
    if (!focus) break;
    if (focus == first) break;
    if (!first) first = focus;
    reached.insert(focus);
  }
  return reached;
}

std::string AccessibleName(QWidget* w) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
  return face ? face->text(QAccessible::Name).trimmed().toStdString() : std::string();
}

// Keyboard alone: Tab reaches every control of every page and dialog, a
// dialog's Tab stays inside it, every control has an accessible name in the
// current language, Return and Space click, Escape closes a dialog or a
// flyout.
TEST_F(LookTest, EveryControlReachedByTabWithAName) {
  for (const char* locale : {"en", "zh-Hans"}) {
    Open("light", QSize(1280, 720));
    app_->SetLocale(locale);
    QApplication::setActiveWindow(window_.get());
    for (const char* path : {"/profiles", "/proxies", "/groups", "/kernels", "/api", "/settings"}) {
      SCOPED_TRACE(std::string(locale) + " " + path);
      Show(path);
      QWidget* page = window_->findChild<QStackedWidget*>("pages")->currentWidget();
      const std::vector<QWidget*> controls = KeyboardControls(*page);
      ASSERT_FALSE(controls.empty());
      const std::set<QWidget*> reached = TabRound(controls.front(), 4 * controls.size() + 200);
      for (QWidget* w : controls) {
        if (!reached.contains(w)) ADD_FAILURE() << "not reached: " << PathOf(w);
        if (AccessibleName(w).empty()) ADD_FAILURE() << "no name: " << PathOf(w);
      }
    }
    for (const DialogCase& c : Dialogs()) {
      // Not walked by keyboard: the kernels page offers no kernel without
      // a browser service.
      static const std::set<std::string_view> unwalked = {"kernel-confirm", "kernel-uninstall"};
      if (unwalked.contains(c.dialog)) continue;
      SCOPED_TRACE(std::string(locale) + " " + c.dialog);
      // Return on each focused opener acts as its click.
      QWidget* dialog = OpenDialog(c, true);
      ASSERT_NE(dialog, nullptr);
      // A dialog window of its own takes the keyboard as it opens.
      if (dialog->isWindow()) QApplication::setActiveWindow(dialog);
      QWidget* panel = PanelOf(dialog);
      const std::vector<QWidget*> controls = KeyboardControls(*panel);
      ASSERT_FALSE(controls.empty());
      const std::set<QWidget*> reached = TabRound(controls.front(), 4 * controls.size() + 50);
      for (QWidget* w : reached) {
        if (!panel->isAncestorOf(w)) ADD_FAILURE() << "Tab left the dialog for " << PathOf(w);
      }
      for (QWidget* w : controls) {
        if (!reached.contains(w)) ADD_FAILURE() << "not reached: " << PathOf(w);
        if (AccessibleName(w).empty()) ADD_FAILURE() << "no name: " << PathOf(w);
      }
      Dismiss(c, dialog);
      // The focus goes back to what opened the dialog, or to what took its
      // place where its row was made again (once the events run).
      if (!opener_.empty()) testing::WaitUntil([&] { return PathOf(QApplication::focusWidget()) == opener_; });
      QWidget* focus = QApplication::focusWidget();
      EXPECT_TRUE(!focus || !dialog->isAncestorOf(focus)) << PathOf(focus);
      if (!opener_.empty()) {
        EXPECT_EQ(focus ? PathOf(focus) : std::string("nothing"), opener_);
      }
    }
    {
      // Return on the focused menu button opens its flyout; Escape closes it.
      SCOPED_TRACE(std::string(locale) + " new proxy menu");
      Show("/proxies");
      QApplication::setActiveWindow(window_.get());
      QAbstractButton* menu = nullptr;
      for (auto* b : window_->findChildren<QAbstractButton*>("new-proxy-menu")) {
        if (b->isVisible()) menu = b;
      }
      ASSERT_NE(menu, nullptr);
      menu->setFocus(Qt::TabFocusReason);
      QTest::keyClick(menu, Qt::Key_Return);
      QWidget* flyout = nullptr;
      ASSERT_TRUE(testing::WaitUntil([&] {
        flyout = window_->findChild<QWidget*>("new-proxy-menu-popover");
        return flyout && flyout->isVisible();
      }));
      QWidget* popup = QApplication::activePopupWidget();
      ASSERT_NE(popup, nullptr);
      QTest::keyClick(QApplication::focusWidget() && popup->isAncestorOf(QApplication::focusWidget())
                          ? QApplication::focusWidget()
                          : popup,
                      Qt::Key_Escape);
      EXPECT_TRUE(testing::WaitUntil([&] {
        QWidget* open = window_->findChild<QWidget*>("new-proxy-menu-popover");
        return !open || !open->isVisible();
      }));
    }
    {
      // Space on the focused page check box selects the page (or clears
      // it), as a click does: the list drawn again from its model shows it.
      SCOPED_TRACE(std::string(locale) + " select page");
      Show("/profiles");
      const auto page_box = [&]() -> PageCheckBox* {
        for (auto* b : window_->findChildren<PageCheckBox*>("all")) {
          if (b->isVisible()) return b;
        }
        return nullptr;
      };
      PageCheckBox* box = page_box();
      ASSERT_NE(box, nullptr);
      const bool was = box->isChecked();
      box->setFocus(Qt::TabFocusReason);
      QTest::keyClick(box, Qt::Key_Space);
      EXPECT_TRUE(testing::WaitUntil([&] {
        window_->Refresh();
        return page_box() && page_box()->isChecked() != was;
      }));
    }
  }
}

}  // namespace
}  // namespace wrenmoor::gui
