// The widget kit in a real window under Xvfb: states, texts in both
// languages, geometry and colours sampled from grabs.
#include "gui/kit/widgets.h"
#include "gui/kit/painted_lines.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "gui/kit/accessible_controls.h"
#include "gui/kit/file_dialogs.h"
#include "gui/kit/flat_button.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/select_popup.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

using testing::ColorNear;
using testing::GuiEnvironment;
using testing::Hover;
using testing::SaveGrab;

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    Style(false, "");
  }
  void TearDown() override {
    host.reset();
    locales::SetLocale("");
  }
  void Style(bool dark, const std::string& contrast) {
    Prefs prefs;
    prefs.contrast = contrast;
    theme.Rebuild(prefs, SystemAppearance{}, dark);
    style = KitStyle::Of(theme, contrast == "high");
  }
  // A window of `size` whose layout the test fills.
  QVBoxLayout* Host(QSize size = QSize(600, 400)) {
    host = std::make_unique<QWidget>();
    host_size = size;
    host->setObjectName(QStringLiteral("host"));
    host->resize(size);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, ToQColor(style.theme.background));
    host->setPalette(palette);
    host->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(host.get());
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return column;
  }
  void Show() {
    RestyleAll(host.get(), style);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    SettleUntil([&] { return host->size() == host_size; });
  }
  // Waits until `done` holds, then lets the work it posted run.
  static void SettleUntil(const std::function<bool()>& done) {
    EXPECT_TRUE(QTest::qWaitFor(done, 10000));
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
  QColor Sample(const QImage& grab, QWidget* w, QPoint local) {
    return grab.pixelColor(w->mapTo(host.get(), local) * grab.devicePixelRatio());
  }
  // `c` composed over the window's background.
  QColor Over(Color c) const {
    const Color bg = style.theme.background;
    return ToQColor(Mix(bg, Color{c.r, c.g, c.b, 255}, c.a / 255.0));
  }

  Theme theme;
  KitStyle style;
  QSize host_size;
  std::unique_ptr<QWidget> host;
};

TEST_F(KitTest, ButtonColoursInBothSchemesAndHighContrast) {
  struct Case {
    bool dark;
    const char* contrast;
  };
  for (const Case& c : {Case{false, ""}, Case{true, ""}, Case{false, "high"}}) {
    Style(c.dark, c.contrast);
    QVBoxLayout* column = Host();
    auto* primary = new Button("save", "Save", &icons::Save(), kButtonPrimary);
    auto* secondary = new Button("cancel", "Cancel", nullptr, kButtonSecondary);
    auto* create = new Button("new", "New profile", &icons::Plus(), kButtonCreate);
    auto* danger = new Button("stop", "Stop", &icons::Square(), kButtonDangerOutline);
    for (Button* b : {primary, secondary, create, danger}) column->addWidget(b);
    Show();
    Hover(secondary, true);
    const QImage grab = SaveGrab(*host, std::string("kit-buttons-") + (c.dark ? "dark" : "light") + c.contrast);
    const QPoint inside(4, 16);
    EXPECT_TRUE(ColorNear(Sample(grab, primary, inside), ToQColor(PrimaryButtonAccent(style.theme).first)))
        << Sample(grab, primary, inside).name().toStdString() << " "
        << FormatHexColor(PrimaryButtonAccent(style.theme).first);
    const QColor want = Over(WithAlpha(style.theme.text, 0.05));
    EXPECT_TRUE(ColorNear(Sample(grab, secondary, inside), want))
        << Sample(grab, secondary, inside).name().toStdString();
    EXPECT_TRUE(ColorNear(Sample(grab, create, inside), Over(style.colors.control_muted), 3));
    EXPECT_EQ(create->height(), 34);
    EXPECT_EQ(primary->height(), 32);
    EXPECT_EQ(secondary->accessibleName(), QStringLiteral("Cancel"));
  }
}

// Qt reads eight hex digits as #AARRGGBB: a translucent colour written as
// "#rrggbbaa" comes out with the wrong alpha and channels (a muted line of
// dark text all but invisible). What the kit writes reads back as meant,
// and every grab fails its test on a colour written the other way.
TEST_F(KitTest, TranslucentColoursReachStyleSheetsAsMeant) {
  for (bool dark : {false, true}) {
    Style(dark, "");
    const Color cases[] = {WithAlpha(style.theme.text, 0.5), WithAlpha(style.theme.text_muted, 0.6),
                           style.colors.accent_softer, Color{0x1f, 0x2a, 0x44, 0x99}, Color{}};
    for (const Color c : cases) {
      QLabel label;
      label.setStyleSheet(QStringLiteral("color: %1; background: %2;").arg(Css(c), Css(c)));
      label.ensurePolished();
      EXPECT_EQ(label.palette().color(QPalette::WindowText), ToQColor(c)) << Css(c).toStdString();
      EXPECT_EQ(label.palette().color(QPalette::Window), ToQColor(c)) << Css(c).toStdString();
      QTextDocument rich;
      rich.setHtml(QStringLiteral("<span style='color:%1'>x</span>").arg(Css(c)));
      EXPECT_EQ(rich.begin().begin().fragment().charFormat().foreground().color(), ToQColor(c)) << Css(c).toStdString();
    }
  }

  QWidget root;
  root.setObjectName(QStringLiteral("3f2a1b4c-0d9e-4f00-8a55-123456789abc"));
  root.setStyleSheet(QStringLiteral("#3f2a1b4c-0d9e-4f00-8a55-123456789abc { background: #1f2a4499; }"));
  auto* opaque = new QLabel(QStringLiteral("<span style='color:#1f2a44'>ok</span>"), &root);
  opaque->setObjectName(QStringLiteral("opaque"));
  opaque->setStyleSheet(
      QStringLiteral("QLabel#deadbeef-1 { color: #1f2a44; border: 1px solid %1; }").arg(Css(Color{1, 2, 3, 4})));
  auto* rich = new QLabel(QStringLiteral("<span style=\"color: #1f2a4499\">faded</span>"), &root);
  rich->setObjectName(QStringLiteral("rich"));
  const std::vector<std::string> found = testing::HexAlphaColours(root);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].starts_with("3f2a1b4c-0d9e-4f00-8a55-123456789abc: ")) << found[0];
  EXPECT_TRUE(found[1].starts_with("rich: ")) << found[1];
}

TEST_F(KitTest, BusyButtonsShowTheSpinnerAndTakeNoPointer) {
  QVBoxLayout* column = Host();
  auto* save = new Button("save", "Save", &icons::Save(), kButtonPrimary);
  auto* refresh = new IconButton("refresh", icons::RefreshCw(), "Refresh");
  column->addWidget(save);
  column->addWidget(refresh);
  Show();
  EXPECT_EQ(save->cursor().shape(), Qt::PointingHandCursor);
  save->SetBusy(true);
  refresh->SetBusy(true);
  Hover(save, true);
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_EQ(save->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(save->accessibleName(), QStringLiteral("Save"));
  EXPECT_EQ(save->Look().background, PrimaryButtonAccent(style.theme).first);
  EXPECT_EQ(refresh->Look().first, Color{});
  EXPECT_EQ(refresh->toolTip(), QStringLiteral("Refresh"));
  SaveGrab(*host, "kit-busy");
  save->SetBusy(false);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_EQ(save->cursor().shape(), Qt::PointingHandCursor);
  refresh->SetBusy(false);
  // Disabled from outside, by the button itself or through its parent.
  for (QWidget* button : std::initializer_list<QWidget*>{save, refresh}) {
    button->setEnabled(false);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor) << button->objectName().toStdString();
    button->setEnabled(true);
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor) << button->objectName().toStdString();
  }
  host->setEnabled(false);
  EXPECT_EQ(save->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(refresh->cursor().shape(), Qt::ArrowCursor);
  host->setEnabled(true);
  EXPECT_EQ(save->cursor().shape(), Qt::PointingHandCursor);
}

// A button shown once the row has settled (a page fills its toolbar as its
// data arrives) is collapsed as if it had been there from the start.
TEST_F(KitTest, HeaderRowCollapsesFromTheAdaptiveWidthOn) {
  struct Case {
    int width;
    bool shown_late;
  };
  for (const auto [width, shown_late] : {Case{1100, false}, Case{1099, false}, Case{1100, true}}) {
    SCOPED_TRACE(std::to_string(width) + (shown_late ? " shown late" : ""));
    QVBoxLayout* column = Host(QSize(width, 200));
    auto* row = new HeaderRow(16);
    row->setFixedWidth(300);
    column->addWidget(row);
    auto* batch = new BatchActions("Batch");
    batch->actions()->addWidget(new Button("start-all", "Start all", &icons::Play(), kButtonSecondary));
    batch->actions()->addWidget(new Button("stop-all", "Stop all", &icons::Square(), kButtonSecondary));
    auto* import = new Button("import", "Import", &icons::Download(), kButtonSecondary);
    auto* add = new Button("new", "New profile", &icons::Plus(), kButtonCreate);
    auto* refresh = new IconButton("refresh", icons::RefreshCw(), "Refresh");
    row->row()->addWidget(batch);
    row->row()->addWidget(import);
    row->row()->addWidget(add);
    row->row()->addWidget(refresh);
    row->row()->addStretch(1);
    if (shown_late) import->hide();
    Show();
    SettleUntil([&] { return !row->settling(); });
    if (shown_late) {
      import->show();
      // The row hears of it once the layout request is delivered.
      QCoreApplication::sendPostedEvents();
      SettleUntil([&] { return !row->settling(); });
    }
    SaveGrab(*host, "kit-header-" + std::to_string(width) + (shown_late ? "-late" : ""));
    if (width == 1100) {
      EXPECT_TRUE(batch->menu_button()->isVisible());
      EXPECT_TRUE(import->compact());
      EXPECT_EQ(import->width(), 32);
      EXPECT_EQ(import->toolTip(), QStringLiteral("Import"));
      EXPECT_FALSE(add->compact()) << "the primary action collapses last";
    } else {
      EXPECT_FALSE(batch->menu_button()->isVisible());
      EXPECT_FALSE(import->compact());
      EXPECT_FALSE(add->compact());
    }
  }
}

// Below the adaptive width the toolbar's row wraps, and the toolbar is as
// tall as its lines; from it on the row keeps one line of 57.
TEST_F(KitTest, PageToolbarWrapsBelowTheAdaptiveWidth) {
  struct Case {
    int window;
    int toolbar;  // 0: the window's width
    int lines;
  };
  for (const Case c : {Case{1100, 440, 1}, Case{1099, 440, 2}, Case{1099, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.window) + " / " + std::to_string(c.toolbar));
    QVBoxLayout* column = Host(QSize(c.window, 300));
    column->setAlignment(Qt::Alignment());
    auto* toolbar = new PageToolbar("Profiles", 8);
    if (c.toolbar) toolbar->setFixedWidth(c.toolbar);
    QHBoxLayout* row = toolbar->actions()->row();
    auto* search = new SearchField(SearchField::Kind::kCatalog, "search", "Search");
    search->setFixedHeight(32);
    search->setMinimumWidth(180);
    search->setMaximumWidth(240);
    row->addSpacing(8);
    row->addWidget(search);
    row->addStretch(1);
    auto* import = new Button("import", "Import", &icons::Download(), kButtonSecondary);
    auto* add = new Button("new", "New profile", &icons::Plus(), kButtonCreate);
    row->addWidget(import);
    row->addWidget(add);
    column->addWidget(toolbar);
    auto* below = new QLabel("below");
    column->addWidget(below);
    column->addStretch(1);
    Show();
    SettleUntil([&] { return !toolbar->actions()->settling(); });
    SaveGrab(*host, "kit-toolbar-" + std::to_string(c.window) + "-" + std::to_string(c.lines));

    // The lines as laid out: items of one line share their centre (to a
    // pixel's rounding).
    const QWidget* title = toolbar->findChild<QWidget*>("toolbar-title");
    ASSERT_NE(title, nullptr);
    std::vector<std::pair<double, int>> line_heights;  // centre, tallest item
    int top = INT_MAX, bottom = 0;
    for (const QWidget* w : {title, static_cast<const QWidget*>(search), static_cast<const QWidget*>(import),
                             static_cast<const QWidget*>(add)}) {
      const QRect g(w->mapTo(toolbar, QPoint(0, 0)), w->size());
      EXPECT_GE(g.left(), 16);
      EXPECT_LE(g.right(), toolbar->width() - 16) << w->objectName().toStdString();
      const double centre = g.top() + g.height() / 2.0;
      auto line = std::ranges::find_if(line_heights, [&](const auto& l) { return std::abs(l.first - centre) <= 1; });
      if (line == line_heights.end()) line = line_heights.insert(line_heights.end(), {centre, 0});
      line->second = std::max(line->second, g.height());
      top = std::min(top, g.top());
      bottom = std::max(bottom, g.bottom() + 1);
    }
    ASSERT_EQ(static_cast<int>(line_heights.size()), c.lines);
    EXPECT_EQ(toolbar->actions()->wrapping(), c.window < 1100);
    if (c.lines == 1) {
      EXPECT_EQ(toolbar->height(), 57);
    } else {
      int needed = 8 * (c.lines - 1);
      for (const auto& line : line_heights) needed += line.second;
      EXPECT_EQ(bottom - top, needed);
      EXPECT_EQ(toolbar->height(), 8 + needed + 8);
      EXPECT_GE(toolbar->height(), 8 + 32 + 8 + 32 + 8);
    }
    EXPECT_EQ(below->mapTo(host.get(), QPoint(0, 0)).y(),
              toolbar->mapTo(host.get(), QPoint(0, 0)).y() + toolbar->height() + column->spacing());
    if (c.window == 1100) {
      EXPECT_TRUE(import->compact()) << "from the adaptive width on the row collapses instead";
    }
    if (c.window == 1099) {
      EXPECT_FALSE(import->compact());
    }
  }
}

// One toolbar as its window crosses the adaptive width and back: collapsed
// to one line of 57, then wrapped and taller, then collapsed again.
TEST_F(KitTest, PageToolbarFollowsTheWindowAcrossTheAdaptiveWidth) {
  QVBoxLayout* column = Host(QSize(1100, 300));
  column->setAlignment(Qt::Alignment());
  auto* toolbar = new PageToolbar("Profiles", 8);
  std::vector<Button*> buttons;
  for (int i = 0; i < 12; ++i) {
    const std::string label = "Action " + std::to_string(i);
    buttons.push_back(
        new Button("action-" + std::to_string(i), QString::fromStdString(label), &icons::Download(), kButtonSecondary));
    toolbar->actions()->row()->addWidget(buttons.back());
  }
  toolbar->actions()->row()->addStretch(1);
  column->addWidget(toolbar);
  column->addStretch(1);
  Show();
  auto compact = [&] { return std::ranges::count_if(buttons, [](Button* b) { return b->compact(); }); };
  auto settle = [&](int width) {
    host_size = QSize(width, 300);
    host->resize(host_size);
    SettleUntil([&] { return host->size() == host_size && !toolbar->actions()->settling(); });
  };
  settle(1100);
  EXPECT_EQ(toolbar->height(), 57);
  EXPECT_GT(compact(), 0);
  const int right = buttons.back()->mapTo(toolbar, QPoint(buttons.back()->width(), 0)).x();
  EXPECT_LE(right, toolbar->width() - 16 - 16) << "the row keeps its reserve";

  settle(1099);
  EXPECT_EQ(compact(), 0);
  EXPECT_GE(toolbar->height(), 8 + 32 + 8 + 32 + 8);
  EXPECT_GT(buttons.back()->mapTo(toolbar, QPoint(0, 0)).y(), buttons.front()->mapTo(toolbar, QPoint(0, 0)).y());
  SaveGrab(*host, "kit-toolbar-across-1099");

  settle(1100);
  EXPECT_EQ(toolbar->height(), 57);
  EXPECT_GT(compact(), 0);

  // A toolbar of its own width follows the window all the same.
  toolbar->setFixedWidth(700);
  settle(1099);
  EXPECT_EQ(compact(), 0);
  EXPECT_GT(toolbar->height(), 57);
  settle(1100);
  EXPECT_EQ(toolbar->height(), 57);
  EXPECT_GT(compact(), 0);
}

TEST_F(KitTest, SelectsAndTheViewModeToggle) {
  QVBoxLayout* column = Host();
  auto* select =
      new Select(Select::Kind::kPage, "kernel", {{1, "One"}, {2, "Two"}, {3, "Three", nullptr, true}}, "Kernel", false);
  column->addWidget(select);
  std::string mode = "grid";
  int changes = 0;
  auto* toggle = SegmentedControl::ViewModeToggle("view-mode");
  BindViewMode(toggle, mode, [&] { ++changes; });
  column->addWidget(toggle);
  Show();

  select->SetValue(2);
  EXPECT_EQ(select->CurrentLabel(), QStringLiteral("Two"));
  EXPECT_EQ(select->toolTip(), QStringLiteral("Two"));
  select->SetValue(9);
  EXPECT_EQ(select->CurrentLabel(), QStringLiteral("9"));
  EXPECT_EQ(select->height(), 36);
  EXPECT_FALSE(select->MenuButton());
  QVariant chosen;
  select->OnChanged([&](const QVariant& v) { chosen = v; });
  QTest::mouseClick(select, Qt::LeftButton);
  SettleUntil([&] { return select->open(); });
  EXPECT_TRUE(select->open());
  auto* popup = select->findChild<SelectPopup*>(QStringLiteral("kernel-menu"));
  ASSERT_NE(popup, nullptr);
  ASSERT_EQ(popup->row_count(), 3);
  EXPECT_FALSE(popup->row(2)->isEnabled());
  QTest::mouseClick(popup->row(0), Qt::LeftButton);
  SettleUntil([&] { return !select->open(); });
  EXPECT_EQ(chosen, QVariant(1));
  EXPECT_FALSE(select->open());
  EXPECT_FALSE(select->Choose(2)) << "a disabled option is never chosen";
  EXPECT_EQ(select->value(), QVariant(1));
  Select shared(Select::Kind::kApp, "dup", {{1, "Same"}, {2, "Same"}}, "Dup", true);
  EXPECT_TRUE(shared.MenuButton());

  EXPECT_EQ(toggle->selected(), 0);
  EXPECT_EQ(mode, "grid") << "not rewritten until the user picks";
  EXPECT_EQ(toggle->accessibleName(), QStringLiteral("View mode"));
  auto* card = toggle->findChild<QAbstractButton*>(QStringLiteral("view-mode-1"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->toolTip(), QStringLiteral("Card view"));
  QTest::mouseClick(card, Qt::LeftButton);
  EXPECT_EQ(mode, "card");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(toggle->LookOf(1).background, style.colors.accent_soft);
}

TEST_F(KitTest, CheckBoxesSwitchesAndNumbers) {
  QVBoxLayout* column = Host();
  auto* mixed = new PageCheckBox("All");
  mixed->SetMixed(true);
  auto* plain = new CheckBox("Remember");
  auto* toggle = new SettingSwitch("Enabled");
  auto* numbers = new NumericText(12);
  numbers->SetText("12 GB ");
  for (QWidget* w : std::initializer_list<QWidget*>{mixed, plain, toggle, numbers}) column->addWidget(w);
  Show();
  const QImage grab = SaveGrab(*host, "kit-checks");
  EXPECT_FALSE(mixed->isChecked());
  // The bar of the mixed state at the box's centre, the accent beside it.
  EXPECT_TRUE(ColorNear(Sample(grab, mixed, QPoint(10, mixed->height() / 2)),
                        ToQColor(CheckboxForeground(style.theme, false)), 40))
      << Sample(grab, mixed, QPoint(10, mixed->height() / 2)).name().toStdString();
  EXPECT_TRUE(ColorNear(Sample(grab, mixed, QPoint(10, mixed->height() / 2 - 5)), ToQColor(style.theme.accent)));
  EXPECT_TRUE(ColorNear(Sample(grab, toggle, QPoint(30, 10)), Over(style.colors.control_off)));
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(toggle->size(), QSize(36, 20));
  EXPECT_EQ(numbers->runs(), (std::vector<NumericRun>{{"12", true}, {" GB", false}}));
  EXPECT_GE(numbers->width(), numbers->sizeHint().width());
  EXPECT_EQ(numbers->accessibleName(), QStringLiteral("12 GB "));
}

// Each kind of button, clicked and then acted on through its accessible
// interface: the action is the same click (one clicked signal, the checked
// state flipped back), named by the button's label; a disabled button
// offers no action and ignores one asked for.
TEST_F(KitTest, AccessibleActionsAreClicks) {
  struct Case {
    const char* label;
    std::function<QAbstractButton*()> make;
    bool checkable;
  };
  for (const Case& c : {
           Case{"Remember", [] { return new CheckBox("Remember"); }, true},
           Case{"Select page", [] { return new PageCheckBox("Select page"); }, true},
           Case{"Enable REST API", [] { return new SettingSwitch("Enable REST API"); }, true},
           Case{"Refresh", [] { return new Button("refresh", "Refresh", nullptr, 0); }, false},
       }) {
    SCOPED_TRACE(c.label);
    QVBoxLayout* column = Host();
    QAbstractButton* button = c.make();
    column->addWidget(button);
    Show();
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(clicks, 1);
    EXPECT_EQ(button->isChecked(), c.checkable);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(a && a->actionInterface());
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.label));
    EXPECT_EQ(a->state().checkable, c.checkable);
    EXPECT_EQ(a->state().checked, c.checkable);
    const QStringList actions = a->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.first(),
              c.checkable ? QAccessibleActionInterface::toggleAction() : QAccessibleActionInterface::pressAction());
    a->actionInterface()->doAction(actions.first());
    EXPECT_EQ(clicks, 2);
    EXPECT_FALSE(button->isChecked());
    button->setEnabled(false);
    EXPECT_FALSE(a->actionInterface()->actionNames().contains(actions.first()));
    a->actionInterface()->doAction(actions.first());
    EXPECT_EQ(clicks, 2);
  }
}

// What each kind of control is to a screen reader: a segmented choice is a
// group of radio buttons and a tab strip a list of page tabs, the selected
// one checked, and a click moves the check; a status line is heard with its
// text.
TEST_F(KitTest, AccessibleRolesSayWhatAControlIs) {
  QVBoxLayout* column = Host();
  auto* choice = new SegmentedControl("choice", {"One", "Two"}, "Mode");
  auto* tabs = new SegmentedControl("tabs", {"General", "Advanced"}, "Settings");
  tabs->SetTabs();
  auto* status = new QLabel("Saving…");
  SetAccessibleRole(status, QAccessible::StatusBar);
  for (QWidget* w : std::initializer_list<QWidget*>{choice, tabs, status}) column->addWidget(w);
  Show();
  const auto segment = [](SegmentedControl* control, int i) {
    return control->findChild<QAbstractButton*>(control->objectName() + QStringLiteral("-%1").arg(i));
  };
  struct Case {
    const char* what;
    QWidget* widget;
    QAccessible::Role role;
    const char* name;
    bool checked;
  };
  const auto check = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NE(c.widget, nullptr);
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c.widget);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->role(), c.role);
      EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.name));
      EXPECT_EQ(a->state().checked, c.checked);
    }
  };
  check({{"choice", choice, QAccessible::Grouping, "Mode", false},
         {"first choice", segment(choice, 0), QAccessible::RadioButton, "One", true},
         {"second choice", segment(choice, 1), QAccessible::RadioButton, "Two", false},
         {"tab strip", tabs, QAccessible::PageTabList, "Settings", false},
         {"first tab", segment(tabs, 0), QAccessible::PageTab, "General", true},
         {"second tab", segment(tabs, 1), QAccessible::PageTab, "Advanced", false},
         {"status", status, QAccessible::StatusBar, "Saving…", false}});
  int picked = -1;
  tabs->OnPicked([&](int index) { picked = index; });
  QAccessibleInterface* second = QAccessible::queryAccessibleInterface(segment(tabs, 1));
  second->actionInterface()->doAction(second->actionInterface()->actionNames().first());
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(tabs->selected(), 1);
  // The selected segment clicked again stays selected.
  QTest::mouseClick(segment(choice, 0), Qt::LeftButton);
  check({{"first tab after the press", segment(tabs, 0), QAccessible::PageTab, "General", false},
         {"second tab after the press", segment(tabs, 1), QAccessible::PageTab, "Advanced", true},
         {"first choice clicked again", segment(choice, 0), QAccessible::RadioButton, "One", true}});
}

// Text a screen reader writes into a line edit arrives as typing does:
// textEdited for each change, through the edit's validator and length
// limit; a read-only edit keeps its text.
TEST_F(KitTest, AccessibleTextIsTypedText) {
  QVBoxLayout* column = Host();
  auto* edit = new QLineEdit;
  edit->setMaxLength(6);
  edit->setValidator(new QIntValidator(0, 999999, edit));
  column->addWidget(edit);
  Show();
  QStringList edited;
  QObject::connect(edit, &QLineEdit::textEdited, [&](const QString& t) { edited << t; });
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(edit);
  ASSERT_TRUE(a && a->editableTextInterface() && a->textInterface());
  struct Case {
    std::function<void()> write;
    const char* text;  // the edit's text after it
  };
  for (const Case& c : {
           Case{[&] { a->setText(QAccessible::Value, "123"); }, "123"},
           Case{[&] { a->editableTextInterface()->insertText(3, "45"); }, "12345"},
           Case{[&] { a->editableTextInterface()->replaceText(0, 2, "9"); }, "9345"},
           Case{[&] { a->editableTextInterface()->deleteText(1, 3); }, "95"},
           Case{[&] { a->editableTextInterface()->insertText(1, "x"); }, "95"},             // the validator refuses it
           Case{[&] { a->editableTextInterface()->insertText(2, "12345678"); }, "951234"},  // the length limit
           Case{[&] { a->setText(QAccessible::Value, ""); }, ""},
       }) {
    SCOPED_TRACE(c.text);
    c.write();
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(a->text(QAccessible::Value), edit->text());
    EXPECT_EQ(a->textInterface()->characterCount(), edit->text().size());
  }
  EXPECT_EQ(edited, (QStringList{"123", "12345", "9345", "95", "951234", ""}));
  edit->setText("7");
  edit->setReadOnly(true);
  a->setText(QAccessible::Value, "8");
  EXPECT_EQ(edit->text(), "7");
  EXPECT_TRUE(a->state().readOnly);
}

TEST_F(KitTest, PaginationBarsRepairAndStep) {
  QVBoxLayout* column = Host(QSize(700, 300));
  auto* list = new PaginationBar(PaginationBar::Kind::kList, "profiles-pages", true);
  auto* table = new PaginationBar(PaginationBar::Kind::kPage, "proxy-pages", false);
  column->addWidget(list);
  column->addWidget(table);
  Show();
  auto text = [](QWidget* bar, const char* name) {
    return bar->findChild<NumericText*>(QString::fromLatin1(name))->text().toStdString();
  };
  list->Set(1, 0, 0, 20);
  EXPECT_EQ(text(list, "page-range"), "0–0 / 0");
  EXPECT_EQ(text(list, "page-indicator"), "Page 1 of 1");
  EXPECT_FALSE(list->findChild<QAbstractButton*>(QStringLiteral("previous"))->isEnabled());
  EXPECT_FALSE(list->findChild<QAbstractButton*>(QStringLiteral("next"))->isEnabled());

  int changed_page = 0;
  list->OnChanged([&](int page, int) { changed_page = page; });
  list->Set(6, 5, 95, 20);
  EXPECT_EQ(list->page(), 5);
  EXPECT_EQ(text(list, "page-range"), "81–95 / 95");
  QTest::mouseClick(list->findChild<QAbstractButton*>(QStringLiteral("previous")), Qt::LeftButton);
  EXPECT_EQ(changed_page, 4);
  EXPECT_EQ(text(list, "page-range"), "61–80 / 95");
  auto* size = list->findChild<Select*>(QStringLiteral("page-size"));
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->width(), 120);
  EXPECT_EQ(size->CurrentLabel(), QStringLiteral("20 / page"));
  EXPECT_EQ(table->findChild<Select*>(QStringLiteral("page-size"))->width(), 110);

  locales::SetLocale("zh-Hans");
  RestyleAll(host.get(), style);
  table->Set(2, 3, 45, 20);
  EXPECT_NE(table->findChild<Select*>(QStringLiteral("page-size"))->CurrentLabel(), QStringLiteral("20 / page"));
  EXPECT_EQ(text(table, "page-range"), "21–40 / 45");
  EXPECT_NE(text(table, "page-indicator"), "Page 2 of 3");
  auto* range = list->findChild<NumericText*>(QStringLiteral("page-range"));
  SettleUntil([&] { return range->width() >= range->sizeHint().width(); });
  EXPECT_GE(range->width(), range->sizeHint().width()) << "the range is never cut";
  SaveGrab(*host, "kit-pagination");
}

// The confirmations made from the catalog, open at a language switch, show
// the new language's texts at once, in both directions; a fixed text stays.
TEST_F(KitTest, ConfirmDialogsRelabelOnALanguageSwitch) {
  Host(QSize(800, 600));
  locales::SetLocale("en");
  auto* confirm = new ConfirmDialog(
      host.get(), [] { return QString::fromStdString(locales::GeoUninstallTitle()); },
      [] { return QString::fromStdString(locales::GeoUninstallDescription()); },
      [] { return QString::fromStdString(locales::GeoUninstallConfirm()); }, true, [] {});
  auto* remove = new DeleteConfirmDialog(
      host.get(), "Shop", [] { return QString::fromStdString(locales::CommonCannotBeUndone()); },
      [] { return QString::fromStdString(locales::CommonDelete()); }, false, 384, [] {});
  Show();
  confirm->Open();
  remove->Open();
  auto texts = [](ShadedDialog* dialog) {
    QStringList out{dialog->modal()->panel()->accessibleName()};
    for (QLabel* label : dialog->modal()->findChildren<QLabel*>()) out << label->text();
    // What a kit button paints: its label.
    for (Button* button : dialog->modal()->findChildren<Button*>()) out << button->HeaderLabel();
    return out;
  };
  for (const char* locale : {"zh-Hans", "en"}) {
    SCOPED_TRACE(locale);
    locales::SetLocale(locale);
    AnnounceLanguageChange();
    const auto q = [](const std::string& s) { return QString::fromStdString(s); };
    const QStringList shown = texts(confirm);
    for (const std::string& want : {locales::GeoUninstallTitle(), locales::GeoUninstallDescription(),
                                    locales::GeoUninstallConfirm(), locales::CommonCancel()}) {
      EXPECT_TRUE(shown.contains(q(want))) << want;
    }
    EXPECT_EQ(confirm->modal()->panel()->accessibleName(), q(locales::GeoUninstallTitle()));
    const QStringList deleting = texts(remove);
    for (const std::string& want :
         {std::string("Shop"), locales::CommonCannotBeUndone(), locales::CommonDelete(), locales::CommonCancel()}) {
      EXPECT_TRUE(deleting.contains(q(want))) << want;
    }
  }
  EXPECT_NE(locales::Messages("zh-Hans").CommonCancel(), locales::Messages("en").CommonCancel());
  locales::SetLocale("");
}

// A painted line's or a flat button's text (a row's name and group chip)
// narrower than its share shows its start and an ellipsis, never a glyph
// cut off at the end of its box; with room, the whole text.
TEST_F(KitTest, APaintedTextCutsATooLongTextWithAnEllipsis) {
  Host(QSize(800, 200));
  const QString long_text = QStringLiteral("MacBook Pro (16-inch, M3 Pro or M3 Max, 2023)");
  // A kind of widget: it made under the host, the text it draws and the
  // width of the box it draws it in.
  struct Kind {
    const char* name;
    std::function<QWidget*()> make;
    std::function<QString(QWidget*)> drawn;
    std::function<int(QWidget*)> room;
  };
  const Kind kinds[] = {
      {"painted line",
       [&]() -> QWidget* {
         auto* lines = new PaintedLines(host.get());
         PaintedItem text;
         text.text = long_text;
         text.font = host->font();
         text.color = Qt::black;
         text.shrink = 1;
         PaintedItem chip = text;
         chip.text = QStringLiteral("M3 Max");
         chip.shrink = 0;
         lines->SetLines({PaintedLine{.items = {text, chip}}});
         return lines;
       },
       [](QWidget* w) {
         const QStringList shown = static_cast<PaintedLines*>(w)->ShownTexts(0);
         // The piece after it keeps its width.
         EXPECT_EQ(shown.value(1), QStringLiteral("M3 Max"));
         return shown.value(0);
       },
       [](QWidget* w) { return static_cast<PaintedLines*>(w)->ItemRects(0).front().width(); }},
      {"flat button",
       [&]() -> QWidget* {
         auto* button = new FlatButton(host.get());
         button->SetShownText(long_text, host->font(), Qt::black, {4, 2, 4, 2},
                              icons::Folder().Pixmap(QSize(14, 14), Qt::black, 1), 5);
         return button;
       },
       [](QWidget* w) { return static_cast<FlatButton*>(w)->DrawnText(); },
       [](QWidget* w) { return w->width() - 4 - 4 - 14 - 5; }},
  };
  for (const Kind& kind : kinds) {
    QWidget* w = kind.make();
    Show();
    for (const int width : {160, 240, 700}) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(width));
      w->setFixedWidth(width);
      QCoreApplication::processEvents();
      const QString shown = kind.drawn(w);
      EXPECT_LE(QFontMetricsF(host->font()).horizontalAdvance(shown), kind.room(w) + 1);
      if (width == 700) {
        EXPECT_EQ(shown, long_text);
      } else {
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(long_text.startsWith(shown.chopped(1))) << shown.toStdString();
      }
    }
    delete w;
  }
}

// A dialog's texts are drawn in its window's font, also after the window
// was given another one (a theme's size), as the window's own texts are.
TEST_F(KitTest, ADialogDrawsInItsWindowsFont) {
  Host(QSize(800, 600));
  auto* confirm = new ConfirmDialog(host.get(), "Reset?", "It cannot be undone.", "Reset", false, nullptr);
  Show();
  confirm->Open();
  for (const int size : {14, 15}) {
    QFont font = host->font();
    font.setPixelSize(size);
    host->setFont(font);
    QCoreApplication::processEvents();
    EXPECT_EQ(QFontInfo(confirm->modal()->panel()->font()).pixelSize(), size);
  }
  EXPECT_NE(QFontInfo(QApplication::font()).pixelSize(), 15) << "the window's, not the application's";
}

TEST_F(KitTest, ConfirmDialogsAndTheErrorBanner) {
  QVBoxLayout* column = Host(QSize(800, 600));
  host->setProperty("titleBarHeight", 28);
  auto* banner = new ErrorBanner;
  column->addWidget(banner);
  int confirmed = 0;
  auto* confirm =
      new ConfirmDialog(host.get(), "Delete profile?", "It cannot be undone.", "Delete", true, [&] { ++confirmed; });
  auto* remove =
      new DeleteConfirmDialog(host.get(), "Delete proxies?", "3 proxies.", "Delete", false, 460, [&] { ++confirmed; });
  Show();
  EXPECT_FALSE(banner->isVisible()) << "an empty error declares nothing";
  banner->SetError("保存失败");
  EXPECT_TRUE(banner->isVisible());
  QTest::mouseClick(banner->findChild<QAbstractButton*>(QStringLiteral("dismiss-error")), Qt::LeftButton);
  EXPECT_EQ(banner->error(), "");
  EXPECT_FALSE(banner->isVisible());

  confirm->Open();
  SettleUntil([&] { return confirm->shade()->isVisible() && confirm->modal()->panel()->width() == 384; });
  EXPECT_TRUE(confirm->is_open());
  EXPECT_TRUE(confirm->shade()->isVisible());
  EXPECT_EQ(confirm->modal()->panel()->width(), 384);
  EXPECT_GE(confirm->modal()->panel()->y(), 48) << "dialogs stay below the 48-high title bar";
  EXPECT_EQ(confirm->confirm_button()->width(), confirm->cancel_button()->width());
  EXPECT_GT(confirm->confirm_button()->width(), confirm->confirm_button()->sizeHint().width())
      << "a restyle leaves the buttons their share of the row";
  SaveGrab(*host, "kit-confirm");
  QTest::mouseClick(confirm->modal(), Qt::LeftButton, {}, QPoint(5, 300));
  EXPECT_TRUE(confirm->is_open()) << "a click on the backdrop leaves it open";
  QTest::keyClick(confirm->modal(), Qt::Key_Escape);
  EXPECT_FALSE(confirm->is_open());
  confirm->Open();
  QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
  EXPECT_FALSE(confirm->is_open());
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(confirm->cancel_button()->text(), QStringLiteral("Cancel"));

  remove->Open();
  remove->SetBusy(true);
  SettleUntil([&] { return remove->modal()->isVisible(); });
  EXPECT_EQ(remove->radius(), 16);
  QTest::keyClick(remove->modal(), Qt::Key_Escape);
  EXPECT_TRUE(remove->is_open()) << "a running deletion cannot be dismissed";
  EXPECT_FALSE(remove->confirm_button()->isEnabled());
  EXPECT_FALSE(remove->confirm_button()->testAttribute(Qt::WA_SetCursor)) << "a disabled button shows the arrow";
  RestyleAll(host.get(), style);
  EXPECT_FALSE(remove->confirm_button()->isEnabled()) << "a restyle keeps a running deletion's buttons disabled";
  EXPECT_FALSE(remove->cancel_button()->isEnabled());
  const QImage grab = SaveGrab(*host, "kit-delete-busy");
  const QPoint inside(4, 18);
  const QColor at = grab.pixelColor(remove->confirm_button()->mapTo(host.get(), inside));
  EXPECT_TRUE(ColorNear(at, ToQColor(style.theme.danger))) << "full opacity while disabled";
  remove->SetBusy(false);
  EXPECT_TRUE(remove->confirm_button()->isEnabled());
  EXPECT_EQ(remove->confirm_button()->cursor().shape(), Qt::PointingHandCursor);
  QTest::keyClick(remove->modal(), Qt::Key_Escape);
  EXPECT_FALSE(remove->is_open());
  EXPECT_EQ(confirmed, 1);

  // A dialog takes its shade and panel, the window's children, with it.
  const QPointer<QWidget> modal = confirm->modal();
  const QPointer<QWidget> shade = confirm->shade();
  delete confirm;
  EXPECT_TRUE(modal.isNull());
  EXPECT_TRUE(shade.isNull());
  EXPECT_NE(remove->modal(), nullptr) << "the other dialog keeps its own";
}

// However a confirmation ends, its shade goes with it, also when the page
// listens for its closing (as every page's confirmation does).
TEST_F(KitTest, NoShadeStaysAfterAConfirmation) {
  Host(QSize(800, 600));
  Show();
  struct Made {
    ShadedDialog* dialog;
    QAbstractButton* confirm;
    QAbstractButton* cancel;
  };
  struct Kind {
    const char* name;
    std::function<Made()> make;
  };
  const Kind kinds[] = {
      {"confirm",
       [&] {
         auto* d = new ConfirmDialog(host.get(), "Reset?", "", "Reset", false, nullptr);
         return Made{d, d->confirm_button(), d->cancel_button()};
       }},
      {"delete, equal buttons",
       [&] {
         auto* d = new DeleteConfirmDialog(host.get(), "Delete?", "3 profiles.", "Delete all", true, 384, nullptr);
         return Made{d, d->confirm_button(), d->cancel_button()};
       }},
      {"delete, buttons at the end",
       [&] {
         auto* d = new DeleteConfirmDialog(host.get(), "Delete?", "3 proxies.", "Delete", false, 460, nullptr);
         return Made{d, d->confirm_button(), d->cancel_button()};
       }},
  };
  enum class End { kConfirm, kCancel, kEscape };
  for (const Kind& kind : kinds) {
    for (const End end : {End::kConfirm, End::kCancel, End::kEscape}) {
      SCOPED_TRACE(std::string(kind.name) + (end == End::kConfirm  ? " confirmed"
                                             : end == End::kCancel ? " cancelled"
                                                                   : " dismissed"));
      const Made made = kind.make();
      bool open = true;
      made.dialog->modal()->OnClosed([&open] { open = false; });
      made.dialog->Open();
      SettleUntil([&] { return made.dialog->modal()->isVisible(); });
      EXPECT_TRUE(made.dialog->shade()->isVisible());
      if (end == End::kEscape) {
        QTest::keyClick(made.dialog->modal(), Qt::Key_Escape);
      } else {
        QTest::mouseClick(end == End::kConfirm ? made.confirm : made.cancel, Qt::LeftButton);
      }
      EXPECT_FALSE(open) << "the page heard of the closing";
      EXPECT_FALSE(made.dialog->modal()->isVisible());
      EXPECT_FALSE(made.dialog->shade()->isVisible());
      made.dialog->Open();
      EXPECT_TRUE(made.dialog->shade()->isVisible()) << "opened again, it shades again";
      delete made.dialog;
    }
  }
}

// A list that makes its rows again whenever it changes, as the pages do:
// the focus stays on the control that took the place of the one it was on,
// and a dialog a row's button opens gives it back to that row's button when
// it closes, however the rows were made again meanwhile.
// A dialog that opens while another window is in front (a browser the
// program started) brings its own window to the front.
TEST_F(KitTest, ADialogBringsItsWindowToTheFront) {
  Host(QSize(600, 400));
  auto* dialog = new ConfirmDialog(host.get(), "Launch?", "", "Launch", false, nullptr);
  Show();
  QWidget browser;
  browser.resize(400, 300);
  browser.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&browser));
  browser.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&browser));
  dialog->Open();
  EXPECT_TRUE(QTest::qWaitForWindowActive(host.get()));
  EXPECT_EQ(QApplication::activeWindow(), host.get());
  dialog->modal()->Close();
}

TEST_F(KitTest, TheFocusFollowsARowMadeAgain) {
  QVBoxLayout* column = Host(QSize(600, 400));
  auto* list = new QWidget(host.get());
  list->setObjectName(QStringLiteral("list"));
  auto* rows = new QVBoxLayout(list);
  column->addWidget(list);
  auto* other = new QPushButton(QStringLiteral("Elsewhere"), host.get());
  other->setObjectName(QStringLiteral("elsewhere"));
  column->addWidget(other);
  auto* dialog = new ConfirmDialog(host.get(), "Delete?", "", "Delete", true, nullptr);
  std::vector<QWidget*> made;
  // Hides the rows shown and makes three new ones, each with its buttons.
  std::function<void()> remake = [&] {
    for (QWidget* row : made) {
      row->hide();
      row->deleteLater();
    }
    made.clear();
    for (int i = 0; i < 3; ++i) {
      auto* row = new QWidget(list);
      row->setObjectName(QStringLiteral("row-%1").arg(i));
      auto* line = new QHBoxLayout(row);
      for (const char* name : {"edit", "delete"}) {
        auto* button = new QPushButton(QString::fromLatin1(name), row);
        button->setObjectName(QString::fromLatin1(name));
        line->addWidget(button);
        if (std::string_view(name) == "delete") {
          QObject::connect(button, &QAbstractButton::clicked, [&] {
            remake();
            dialog->Open();
          });
        }
      }
      rows->addWidget(row);
      row->show();
      made.push_back(row);
    }
  };
  dialog->modal()->OnClosed([&] { remake(); });
  remake();
  Show();
  QApplication::setActiveWindow(host.get());
  const auto button = [&](int row, const char* name) {
    return made[static_cast<std::size_t>(row)]->findChild<QAbstractButton*>(QString::fromLatin1(name));
  };
  const auto focused = [&](int row, const char* name) {
    return [&, row, name] { return QApplication::focusWidget() == button(row, name); };
  };

  // Made again with nothing open: the focus is on the new row's button.
  button(1, "edit")->setFocus(Qt::TabFocusReason);
  remake();
  SettleUntil(focused(1, "edit"));

  // By the keyboard and by the pointer, the dialog ended each way.
  enum class End { kConfirm, kCancel, kEscape };
  for (const bool keyboard : {true, false}) {
    for (const End end : {End::kConfirm, End::kCancel, End::kEscape}) {
      SCOPED_TRACE(std::string(keyboard ? "keyboard" : "pointer") + " " + std::to_string(static_cast<int>(end)));
      QAbstractButton* opener = button(2, "delete");
      opener->setFocus(Qt::TabFocusReason);
      if (keyboard) {
        QTest::keyClick(opener, Qt::Key_Space);
      } else {
        QTest::mouseClick(opener, Qt::LeftButton);
      }
      SettleUntil([&] { return dialog->modal()->isVisible(); });
      if (end == End::kEscape) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
      } else {
        QTest::mouseClick(end == End::kConfirm ? dialog->confirm_button() : dialog->cancel_button(), Qt::LeftButton);
      }
      SettleUntil(focused(2, "delete"));
    }
  }

  // A control hidden for good leaves the focus where Qt moved it.
  other->setFocus(Qt::TabFocusReason);
  button(0, "edit")->setFocus(Qt::TabFocusReason);
  list->hide();
  QCoreApplication::sendPostedEvents();
  QApplication::processEvents();
  EXPECT_FALSE(list->isAncestorOf(QApplication::focusWidget()));
  delete dialog;
}

// A field given the focus once the events run takes it if it is shown
// then, or once it is first shown when it was only just made; a field whose
// dialog closed meanwhile does not.
// A file dialog opens in the home folder, not the working directory the
// desktop gave the program ("/"), and then where the user last chose a file.
TEST_F(KitTest, FileDialogsOpenAtHomeThenWhereTheLastFileWasChosen) {
  const QString working = QDir::currentPath();
  QDir::setCurrent(QStringLiteral("/"));
  QTemporaryDir chosen_dir;
  ASSERT_TRUE(chosen_dir.isValid());
  EXPECT_EQ(FileDialogStart(), QDir::homePath());
  EXPECT_EQ(FileDialogStart(QStringLiteral("proxies.json")), QDir(QDir::homePath()).filePath("proxies.json"));
  RememberFileDialogChoice(QString());
  EXPECT_EQ(FileDialogStart(), QDir::homePath());
  RememberFileDialogChoice(QDir(chosen_dir.path()).filePath(QStringLiteral("cookies.json")));
  EXPECT_EQ(FileDialogStart(), chosen_dir.path());
  EXPECT_EQ(FileDialogStart(QStringLiteral("proxies.json")), QDir(chosen_dir.path()).filePath("proxies.json"));
  QDir::setCurrent(working);
}

// Qt's own texts, such as a text field's context menu, follow the
// interface language both ways.
TEST_F(KitTest, TheToolkitsOwnTextsFollowTheInterfaceLanguage) {
  QLineEdit field;
  const auto menu_texts = [&field] {
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) {
      if (!action->isSeparator()) texts << action->text();
    }
    return texts.join(QLatin1Char('|'));
  };
  locales::SetLocale("en");
  AnnounceLanguageChange();
  const QString english = menu_texts();
  EXPECT_TRUE(english.contains(QStringLiteral("&Undo"))) << english.toStdString();
  locales::SetLocale("zh-Hans");
  AnnounceLanguageChange();
  const QString chinese = menu_texts();
  EXPECT_TRUE(chinese.contains(QStringLiteral("复制"))) << chinese.toStdString();
  EXPECT_FALSE(chinese.contains(QStringLiteral("Undo"))) << chinese.toStdString();
  locales::SetLocale("en");
  AnnounceLanguageChange();
  EXPECT_EQ(menu_texts(), english);
}

TEST_F(KitTest, FocusSoonGivesTheFocusOnlyToAShownField) {
  QVBoxLayout* column = Host(QSize(400, 300));
  auto* shown = new QLineEdit(host.get());
  column->addWidget(shown);
  auto* panel = new QWidget(host.get());
  auto* inside = new QLineEdit(panel);
  (new QVBoxLayout(panel))->addWidget(inside);
  column->addWidget(panel);
  Show();
  QApplication::setActiveWindow(host.get());
  const auto settle = [] {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QApplication::processEvents();
    }
  };

  FocusSoon(inside);
  panel->hide();  // closed before the events ran
  settle();
  EXPECT_NE(QApplication::focusWidget(), inside);

  panel->show();
  FocusSoon(shown);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), shown);

  // Made now, handed to a layout after: its layout shows it a moment later.
  auto* made = new QLineEdit(host.get());
  FocusSoon(made);
  column->addWidget(made);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), made);

  // Hidden on purpose: never shown, never focused.
  auto* kept_hidden = new QLineEdit(host.get());
  kept_hidden->hide();
  column->addWidget(kept_hidden);
  FocusSoon(kept_hidden);
  settle();
  EXPECT_EQ(QApplication::focusWidget(), made);
}

TEST_F(KitTest, StatesBadgesAndCards) {
  QVBoxLayout* column = Host(QSize(600, 500));
  auto* empty = new EmptyState(icons::Globe(), "No proxies", "Add one to start.",
                               new Button("new", "New proxy", &icons::Plus(), kButtonCreate));
  auto* loading = new LoadingState;
  auto* status = new StatusLabel("Running", false, style.theme.success);
  auto* badge = new Badge("v2", style.theme.accent);
  auto* card = new SectionCard("kernel-card");
  card->content()->addWidget(new SectionHeader("Installed", &icons::Cpu()));
  for (QWidget* w : std::initializer_list<QWidget*>{empty, loading, status, badge, card}) column->addWidget(w);
  Show();
  const QImage grab = SaveGrab(*host, "kit-states");
  EXPECT_EQ(loading->findChild<QLabel*>(QStringLiteral("loading-text"))->text(), QStringLiteral("Loading…"));
  EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("empty-icon"))->size(), QSize(64, 64));
  EXPECT_TRUE(ColorNear(Sample(grab, empty->findChild<QLabel*>(QStringLiteral("empty-icon")), QPoint(3, 32)),
                        Over(style.theme.surface)));
  EXPECT_TRUE(ColorNear(Sample(grab, status, QPoint(2, status->height() / 2)), ToQColor(style.theme.success), 60));
  EXPECT_TRUE(
      ColorNear(Sample(grab, badge, QPoint(3, badge->height() / 2)), Over(WithAlpha(style.theme.accent, 0.1)), 3));
  EXPECT_TRUE(
      ColorNear(Sample(grab, card, QPoint(card->width() / 2, card->height() - 4)), Over(style.colors.elevated)));
  status->Set("Starting", true, style.theme.warning);
  EXPECT_EQ(status->accessibleName(), QStringLiteral("Starting"));
  locales::SetLocale("zh-Hans");
  loading->Restyle(style);
  EXPECT_NE(loading->findChild<QLabel*>(QStringLiteral("loading-text"))->text(), QStringLiteral("Loading…"));
}

}  // namespace
}  // namespace wrenmoor::gui
