// The kit gallery: one window holding the shared controls, driven by
// QTest input, its grab saved as kit-gallery.png.
#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/select_popup.h"
#include "gui/kit/widgets.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

// Gives each test a styled 900 x 640 window and the helpers to drive it. A test creates its
// controls with plain new, adds them to column, which hands them to host, and calls Show; from
// then on it sends QTest input and waits with Settle wherever the result arrives through the event
// loop. Expected colours are read from style, the same record the controls are styled with.
// Controls belong in the column before Show, because the style is applied there to the tree as it
// stands.
class GalleryTest : public ::testing::Test {
 protected:
  // When the environment is not usable the assertion ends SetUp early and GoogleTest skips the
  // test body. TearDown still runs, with host null, which reset accepts.
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    // The tests compare with English texts such as "Remove tag a", so the language is fixed before
    // a control is built.
    locales::SetLocale("en");
    theme.Rebuild(Prefs{}, SystemAppearance{}, false);
    style = KitStyle::Of(theme, false);
    host = std::make_unique<QWidget>();
    host->setObjectName(QStringLiteral("gallery"));
    host->resize(900, 640);
    // The window is painted in the theme's background because the pixel checks compute their
    // expected colours by blending over exactly that colour.
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, ToQColor(style.theme.background));
    host->setPalette(palette);
    host->setAutoFillBackground(true);
    column = new QVBoxLayout(host.get());
    // With an alignment the layout keeps to the size its contents ask for, in the top left corner,
    // instead of spreading the controls over the whole window. That leaves the lower right corner
    // free for the shade test to sample.
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  }
  void TearDown() override {
    // Deleting host deletes the controls with it. The test body's locals are already gone by now,
    // so a callback that captured them must not run from here on. The locale changes last, when no
    // control of the window is left.
    host.reset();
    locales::SetLocale("");
  }
  void Show() {
    RestyleAll(host.get(), style);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    Settle([&] { return host->size() == QSize(900, 640); });
  }
  // Runs the event loop until done returns true, for at most 10 seconds. A timeout is recorded as
  // a failure but does not stop the test. Afterwards posted events are delivered and one more
  // round is processed, so that work queued by the last change, such as a layout pass, is finished
  // before the caller looks. The condition is called many times, so it has to tolerate a state
  // that is only half there.
  static void Settle(const std::function<bool()>& done) {
    EXPECT_TRUE(QTest::qWaitFor(done, 10000));
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
  // The popup a click on `select` opened.
  SelectPopup* OpenPopup(Select* select) {
    QTest::mouseClick(select, Qt::LeftButton);
    SelectPopup* popup = nullptr;
    Settle([&] {
      // The popup is looked up again on each poll, as a child of the select named after it:
      // "narrow" gives "narrow-menu". If the wait times out the result can be null, which is why
      // callers assert on it before use.
      popup = select->findChild<SelectPopup*>(select->objectName() + QStringLiteral("-menu"));
      return popup && popup->isVisible();
    });
    return popup;
  }

  Theme theme;
  KitStyle style;
  std::unique_ptr<QWidget> host;
  // Owned by host, so it is valid only until TearDown. Adding a widget to it makes host the
  // widget's parent, which is why the tests never delete their controls.
  QVBoxLayout* column = nullptr;
};

// Checks how the bar limits the page and derives its range: the first item is (page - 1) x size +
// 1, the last is page x size cut off at the total. Page 3 of 45 items at 20 each gives 41 and
// min(60, 45) = 45.
TEST_F(GalleryTest, PagingCasesAndButtonStates) {
  auto* bar = new PaginationBar(PaginationBar::Kind::kList, "profiles-pages", true);
  column->addWidget(bar);
  Show();
  struct Case {
    int page, pages;
    std::int64_t total;
    int size;
    const char* range;
    int page_after;
    bool previous, next;
  };
  // The rows cover no items at all, the last page, a page beyond the end, page 0 raised to 1, a
  // middle page, and a page size of 1 where both ends of the range are the same item.
  const Case cases[] = {
      {1, 0, 0, 20, "0–0 / 0", 1, false, false},    {3, 3, 45, 20, "41–45 / 45", 3, true, false},
      {9, 3, 45, 20, "41–45 / 45", 3, true, false},  // pulled back to the last page
      {0, 3, 45, 20, "1–20 / 45", 1, false, true},  {2, 3, 45, 20, "21–40 / 45", 2, true, true},
      {2, 5, 5, 1, "2–2 / 5", 2, true, true},
  };
  auto* previous = bar->findChild<QAbstractButton*>(QStringLiteral("previous"));
  auto* next = bar->findChild<QAbstractButton*>(QStringLiteral("next"));
  auto* range = bar->findChild<NumericText*>(QStringLiteral("page-range"));
  // The lookups go by object name and give null if a name changes; stopping here keeps the loop
  // from using a null pointer.
  ASSERT_TRUE(previous && next && range);
  // One bar serves all rows in turn, so Set must replace the whole previous state: "previous" is
  // off after the first row and has to come back for the second.
  for (const Case& c : cases) {
    bar->Set(c.page, c.pages, c.total, c.size);
    EXPECT_EQ(range->text().toStdString(), c.range) << c.page << "/" << c.pages;
    EXPECT_EQ(bar->page(), c.page_after);
    EXPECT_EQ(previous->isEnabled(), c.previous) << c.range;
    EXPECT_EQ(next->isEnabled(), c.next) << c.range;
  }
}

// Builds all the controls first, so that one picture holds them together, and only then works
// through them one at a time. A popup is closed again before the next control is used.
TEST_F(GalleryTest, SelectsToggleAndConfirm) {
  auto* toggle = SegmentedControl::ViewModeToggle("view-mode");
  // The binding writes the clicked mode back into this string, so it has to live as long as clicks
  // can arrive.
  std::string mode = "list";
  int toggled = 0;
  BindViewMode(toggle, mode, [&] { ++toggled; });
  auto* app_select = new Select(Select::Kind::kApp, "kernel-filter",
                                {{1, "One"}, {2, "Two", nullptr, true}, {3, "Three"}}, "Kernel", false);
  // No option has the value 7. The select keeps the value all the same and shows it as text.
  app_select->SetValue(7);
  // Narrower than the popup it opens, and left without a value, so that no row counts as selected.
  auto* narrow = new Select(Select::Kind::kPage, "narrow", {{1, "A"}, {2, "B"}}, "Narrow", false);
  narrow->setFixedWidth(100);
  std::vector<SelectOption> many;
  // Each option's value equals its row index, so value 5 below means row 5. Row 4 is disabled
  // because it sits right after the selected row 3, where a step down has to pass over it.
  for (int i = 0; i < 30; ++i) many.push_back({i, QStringLiteral("Option %1").arg(i), nullptr, i == 4});
  auto* wide = new Select(Select::Kind::kPage, "wide", many, "Wide", false);
  wide->setFixedWidth(260);
  wide->SetValue(3);
  auto* tiles = new QWidget;
  auto* tile_row = new QHBoxLayout(tiles);
  // No check looks at the tiles; they are here for the saved picture.
  for (const char* icon : {"", "x", "antigravity", "github", "star", "rocket"}) {
    auto* tile = new GroupIconTile(32);
    tile->Set(style.theme, style.colors, icon, "#3b82f6");
    tile_row->addWidget(tile);
  }
  // The action does nothing, but it is not empty, and that is what gives the chip its remove
  // button.
  auto* chip = new TagChipView("tag-a", "a", false, false, [] {});
  auto* search = new SearchField(SearchField::Kind::kCatalog, "extension-search", "Search extensions");
  search->setFixedWidth(300);
  for (QWidget* w : std::initializer_list<QWidget*>{toggle, app_select, narrow, wide, tiles, chip, search}) {
    column->addWidget(w);
  }
  // Starts as true so that the check at the end fails both when the callback never ran and when it
  // ran with the dialog still open.
  bool open_in_callback = true;
  // Declared before it is assigned because the callback captures it by reference. It is read only
  // on the click, when it already points to the dialog.
  ConfirmDialog* confirm = nullptr;
  confirm = new ConfirmDialog(host.get(), "Delete profile?", "It cannot be undone.", "Delete", true,
                              [&] { open_in_callback = confirm->is_open(); });
  Show();
  // Taken before any input, so the picture shows the controls at rest with no popup over them.
  testing::SaveGrab(*host, "kit-gallery");

  EXPECT_EQ(toggle->selected(), 0) << "any text but card shows the table";
  EXPECT_EQ(mode, "list") << "nothing written until a click";
  QTest::mouseClick(toggle->findChild<QAbstractButton*>(QStringLiteral("view-mode-1")), Qt::LeftButton);
  EXPECT_EQ(mode, "card");
  EXPECT_EQ(toggled, 1);

  EXPECT_EQ(app_select->CurrentLabel(), QStringLiteral("7")) << "an unmatched value is shown printed";
  EXPECT_TRUE(app_select->MenuButton()) << "a disabled option makes it a menu button";
  // Index 1 is the disabled option "Two". The refusal has to leave the old value 7 in place.
  EXPECT_FALSE(app_select->Choose(1));
  EXPECT_EQ(app_select->value(), QVariant(7));

  SelectPopup* small = OpenPopup(narrow);
  ASSERT_NE(small, nullptr);
  // The popup is wider than its 100 wide select, while the 260 wide select below gets a popup of
  // exactly its own width.
  EXPECT_EQ(small->width(), 140);
  EXPECT_EQ(small->RowBackground(0), Color{}) << "no value matched, no row selected";
  // Escape closes the list without choosing, so the value stays the invalid QVariant it was from
  // the start.
  QTest::keyClick(small, Qt::Key_Escape);
  Settle([&] { return !narrow->open(); });
  EXPECT_EQ(narrow->value(), QVariant());

  SelectPopup* big = OpenPopup(wide);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->width(), 260);
  EXPECT_LE(big->height(), 320);
  EXPECT_LE(big->scroll()->height(), 310);
  EXPECT_GT(big->scroll()->verticalScrollBar()->maximum(), 0) << "thirty options scroll";
  // Two fills are told apart here: accent_softer marks the selected row, accent_soft the row
  // highlighted by the keyboard.
  EXPECT_EQ(big->RowBackground(3), style.colors.accent_softer);
  EXPECT_FALSE(big->row(4)->isEnabled());
  // The click must also leave the list open, as the key presses below go to the same popup.
  QTest::mouseClick(big->row(4), Qt::LeftButton);
  EXPECT_EQ(wide->value(), QVariant(3)) << "a disabled row is never chosen";
  QTest::keyClick(big, Qt::Key_Down);
  EXPECT_EQ(big->highlighted(), 5) << "the highlight skips the disabled row";
  EXPECT_EQ(big->RowBackground(5), style.colors.accent_soft);
  // Starts as true for the same reason as open_in_callback: a change that is never reported must
  // fail the check.
  bool open_when_changed = true;
  wide->OnChanged([&](const QVariant&) { open_when_changed = big->isVisible(); });
  QTest::keyClick(big, Qt::Key_Return);
  Settle([&] { return !wide->open(); });
  EXPECT_EQ(wide->value(), QVariant(5));
  EXPECT_FALSE(open_when_changed) << "the list closes before the change is told, which may rebuild its select";

  EXPECT_EQ(chip->colors(), TagChip("a", false));
  ASSERT_NE(chip->remove_button(), nullptr);
  EXPECT_EQ(chip->remove_button()->accessibleName(), QStringLiteral("Remove tag a"));
  EXPECT_EQ(search->height(), 32);
  // The catalog kind has its clear button from the start and hides it while the field is empty, so
  // the pointer is valid here.
  EXPECT_FALSE(search->clear_button()->isVisible());

  // Opened last, so the dialog does not lie over the controls clicked before.
  confirm->Open();
  Settle([&] { return confirm->modal()->isVisible(); });
  QTest::mouseClick(confirm->confirm_button(), Qt::LeftButton);
  // Nothing waits between the click and these checks: closing the dialog and running the callback
  // must both be done when mouseClick returns.
  EXPECT_FALSE(open_in_callback) << "confirm-ok closes the dialog before its callback";
  EXPECT_FALSE(confirm->is_open());
}

// Follows two separate reports of a change, the OnChanged callback and the TakeChanged flag.
// Reading the flag resets it, so each TakeChanged call answers only for what happened since the
// one before.
TEST_F(GalleryTest, SearchFieldClearsByButtonAndEscape) {
  auto* search = new SearchField(SearchField::Kind::kCatalog, "catalog-search", "Search");
  column->addWidget(search);
  std::vector<std::string> seen;
  search->OnChanged([&](const std::string& text) { seen.push_back(text); });
  Show();
  // A widget has keyboard focus only in the active window, so the focus checks below depend on
  // this.
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  search->input()->setFocus();
  QTest::keyClick(search->input(), Qt::Key_Escape);
  EXPECT_TRUE(seen.empty()) << "Escape on an empty field does nothing";
  EXPECT_FALSE(search->TakeChanged());
  QTest::keyClicks(search->input(), "ab");
  // This call also uses up the flag that typing set, so the later one can only be true because of
  // the clear button.
  EXPECT_TRUE(search->TakeChanged());
  EXPECT_TRUE(search->clear_button()->isVisible());
  EXPECT_EQ(search->Frame().first, style.theme.accent) << "the accent border while focused";
  QTest::mouseClick(search->clear_button(), Qt::LeftButton);
  EXPECT_EQ(search->text(), "");
  EXPECT_TRUE(search->TakeChanged()) << "clearing marks the row changed";
  EXPECT_TRUE(search->input()->hasFocus());
  QTest::keyClicks(search->input(), "c");
  QTest::keyClick(search->input(), Qt::Key_Escape);
  EXPECT_EQ(search->text(), "");
  // In order: one entry for each typed key ("a", "ab"), the clear button, "c", and the Escape
  // after it. The first Escape, on the empty field, left no entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "", "c", ""}));
  QTest::keyClicks(search->input(), "d");
  QTest::keyClick(search->input(), Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_EQ(search->text(), "d") << "only a plain Escape clears";
}

// The two chips with an action share one counter, so it must stay 0 after the click on the
// disabled chip and reach 1 after the click on the enabled one.
TEST_F(GalleryTest, ChipsAndInlineRules) {
  int removed = 0;
  // A null action becomes an empty std::function, and the chip then creates no remove button at
  // all instead of hiding one.
  auto* plain = new TagChipView("tag-plain", "vip", true, false, nullptr);
  auto* disabled = new TagChipView("tag-off", "work", false, true, [&] { ++removed; });
  auto* enabled = new TagChipView("tag-on", "work", false, false, [&] { ++removed; });
  auto* row = new InlineMenuRow("menu-edit", "Edit", false);
  row->content()->addWidget(new QLabel("Edit"));
  for (QWidget* w : std::initializer_list<QWidget*>{plain, disabled, enabled, row}) column->addWidget(w);
  Show();
  EXPECT_EQ(plain->remove_button(), nullptr);
  EXPECT_EQ(plain->findChild<QAbstractButton*>(QStringLiteral("remove")), nullptr);
  EXPECT_EQ(plain->toolTip(), QStringLiteral("vip"));
  QTest::mouseClick(disabled->remove_button(), Qt::LeftButton);
  EXPECT_EQ(removed, 0) << "a disabled chip's button does nothing";
  EXPECT_EQ(disabled->remove_button()->cursor().shape(), Qt::ArrowCursor);
  QTest::mouseClick(enabled->remove_button(), Qt::LeftButton);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(enabled->remove_button()->cursor().shape(), Qt::PointingHandCursor);

  const ThemeRecord& t = style.theme;
  // The flags after the theme are enabled, hovered, focus_visible and pressed. With the last three
  // all set, being disabled still wins.
  EXPECT_EQ(ClickFeedbackFill(t, false, true, true, true), std::nullopt);
  EXPECT_EQ(ClickFeedbackFill(t, true, false, false, false), std::nullopt);
  EXPECT_EQ(ClickFeedbackFill(t, true, true, false, false), WithAlpha(t.text, 0.05));
  EXPECT_EQ(ClickFeedbackFill(t, true, false, true, false), WithAlpha(t.text, 0.05));
  // Pressed replaces the hover fill and is not added to it: 0.1, not 0.15.
  EXPECT_EQ(ClickFeedbackFill(t, true, true, false, true), WithAlpha(t.text, 0.1));
  // Full alpha gives 255 x 0.38 = 96.9, rounded to 97. Because the share is squared, 128 gives
  // 96.9 x (128 / 255)^2 = 24.4, so 24, about a quarter and not half.
  EXPECT_EQ(InlinePopoverShadow(Color{0, 0, 0, 255}).a, 97);
  EXPECT_EQ(InlinePopoverShadow(Color{0, 0, 0, 128}).a, 24);
  EXPECT_EQ(InlinePopoverShadow(Color{0, 0, 0, 0}).a, 0);
  EXPECT_EQ(row->Look().first, Color{});
  EXPECT_EQ(row->Look().second, t.text_muted);
}

// A select in a page toolbar keeps at least the width of the text it shows:
// measured at its font, plus 42 (page selects) or 36 (app selects) plus 2,
// rounded up; an app select in its menu form asks for nothing. The
// toolbar row is never lower than 57.
TEST_F(GalleryTest, SelectsInAToolbarKeepTheWidthOfTheirText) {
  auto* toolbar = new PageToolbar("Profiles", 8);
  auto* page = new Select(Select::Kind::kPage, "kernel", {{1, "All kernel versions"}, {2, "146"}}, "Kernel", false);
  page->SetValue(1);
  auto* app = new Select(Select::Kind::kApp, "sort", {{1, "Newest first"}, {2, "Oldest first"}}, "Sort", false);
  app->SetValue(1);
  // Unlike the other two, it has two options with the same label and no value set.
  auto* menu = new Select(Select::Kind::kApp, "same", {{1, "Same"}, {2, "Same"}}, "Same", false);
  for (Select* s : {page, app, menu}) toolbar->actions()->row()->addWidget(s);
  column->addWidget(toolbar);
  Show();
  // The row is laid out again now that the window has its real size. That takes further rounds of
  // the event loop, so widths are read only once settling() is false.
  toolbar->actions()->Refresh();
  Settle([&] { return !toolbar->actions()->settling(); });
  testing::SaveGrab(*host, "kit-toolbar-selects");

  // Works out the expected minimum apart from the control, from the label shown at that moment. A
  // text 120.3 wide with an extra of 42 gives 162.3, rounded up to 163, plus 2 makes 165.
  auto wanted = [](Select* s, int size, double extra) {
    QFont f = s->font();
    f.setPixelSize(size);
    return std::ceil(QFontMetricsF(f).horizontalAdvance(s->CurrentLabel()) + extra) + 2;
  };
  EXPECT_EQ(page->HeaderMinimum(), wanted(page, 13, 42));
  EXPECT_EQ(app->HeaderMinimum(), wanted(app, static_cast<int>(std::lround(style.font(0.875))), 36));
  EXPECT_TRUE(menu->MenuButton());
  EXPECT_EQ(menu->HeaderMinimum(), 0);
  EXPECT_EQ(page->minimumWidth(), static_cast<int>(std::ceil(page->HeaderMinimum())));
  EXPECT_GE(page->width(), page->minimumWidth());
  const double longer = page->HeaderMinimum();
  // Value 2 shows "146", much shorter than "All kernel versions". The new minimum must be there at
  // once, without another Refresh.
  page->SetValue(2);
  EXPECT_LT(page->HeaderMinimum(), longer) << "the minimum follows the shown text";
  EXPECT_GE(toolbar->height(), 57);
  EXPECT_EQ(toolbar->findChild<QLabel*>(QStringLiteral("toolbar-title"))->text(), QStringLiteral("Profiles"));
  // The count label exists from the start but stays hidden until SetCount gives it a text.
  EXPECT_FALSE(toolbar->findChild<NumericText*>(QStringLiteral("toolbar-count"))->isVisible());
  toolbar->SetCount("12 profiles");
  EXPECT_TRUE(toolbar->findChild<NumericText*>(QStringLiteral("toolbar-count"))->isVisible());
}

// The inline search takes the focus when it first shows; the inline
// pop-over is its width, or 98 % of the window it opens over when that is
// narrower, 4 below its anchor's edge, with its shadow 8 down.
TEST_F(GalleryTest, InlineSearchAndPopover) {
  auto* search = new SearchField(SearchField::Kind::kInline, "q", "Search proxies");
  search->setFixedWidth(220);
  auto* anchor = new QPushButton(QStringLiteral("More"));
  column->addWidget(search);
  column->addWidget(anchor);
  Show();
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  // The test never sets the focus itself; the field has to take it. It can arrive after the window
  // is shown, hence the wait.
  Settle([&] { return search->input()->hasFocus(); });
  EXPECT_EQ(search->height(), 32);
  EXPECT_EQ(search->input()->height(), 30);
  EXPECT_EQ(search->clear_button(), nullptr);
  EXPECT_EQ(search->input()->accessibleName(), QStringLiteral("Search proxies"));
  EXPECT_EQ(search->Frame(), (std::pair<Color, Color>{style.theme.accent, style.colors.accent_softer}));
  search->SetDisabled(true);
  EXPECT_FALSE(search->input()->isEnabled());

  const auto wide = std::make_unique<FloatingPopover>(anchor, "actions-menu");
  StyleInlinePopover(wide.get(), style, 192, 12);
  EXPECT_EQ(wide->width(), 192);
  // graphicsEffect returns the base type, so the cast gives null both when there is no effect and
  // when it is of another kind.
  auto* shadow = dynamic_cast<QGraphicsDropShadowEffect*>(wide->graphicsEffect());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->offset(), QPointF(0, 8));
  EXPECT_EQ(shadow->blurRadius(), 28);
  EXPECT_EQ(shadow->color(), ToQColor(InlinePopoverShadow(style.colors.backdrop)));
  QWidget small;
  small.resize(180, 120);
  auto* small_anchor = new QPushButton(QStringLiteral("More"), &small);
  small.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&small));
  // The expected width below is taken from this window's width, so the window must really have got
  // its 180.
  Settle([&] { return small.width() == 180; });
  // Declared after small, so it is destroyed before the window that holds its anchor.
  const auto narrow = std::make_unique<FloatingPopover>(small_anchor, "actions-menu");
  StyleInlinePopover(narrow.get(), style, 192, 12);
  // 180 x 0.98 = 176.4, cut to 176, which is below the 192 asked for. The popover above had a 900
  // wide window and kept its 192.
  EXPECT_EQ(narrow->width(), 176) << "98 % of a 180 wide window";
}

// The shade behind dialogs covers the whole window in black at 85 of 255
// and lets every click through to what lies under it.
TEST_F(GalleryTest, TheModalShadeCoversTheWindowAndLetsClicksThrough) {
  auto* button = new QPushButton(QStringLiteral("Under"));
  column->addWidget(button);
  Show();
  // The shade is given only its parent and is not put in the column, so it has to take the
  // window's size by itself.
  auto* shade = new ModalShade(host.get());
  shade->show();
  shade->raise();
  Settle([&] { return shade->isVisible() && shade->size() == host->size(); });
  EXPECT_EQ(shade->geometry(), host->rect());
  // childAt passes over widgets that are transparent to the mouse. With the shade raised to the
  // top, finding the button shows that clicks get through.
  EXPECT_EQ(host->childAt(button->geometry().center()), button) << "the click reaches the button";
  const QImage grab = testing::SaveGrab(*host, "modal-shade");
  const Color bg = style.theme.background;
  // The point lies near the lower right corner, away from the button. The picture is in device
  // pixels, so the point is scaled by its ratio. 85 / 255 is one third black, which leaves two
  // thirds of the background's brightness.
  EXPECT_TRUE(testing::ColorNear(grab.pixelColor(QPoint(880, 620) * grab.devicePixelRatio()),
                                 ToQColor(Mix(bg, Color{0, 0, 0, 255}, 85 / 255.0))));
  // Nothing is called on the shade here: it must follow the window's new size on its own.
  host->resize(700, 500);
  Settle([&] { return shade->size() == QSize(700, 500); });
}

// The click feedback of the profile cells: text at 0.05 under the pointer
// or with keyboard focus, at 0.1 while pressed, nothing while disabled;
// painted beneath the cell, so a cell's own background stays on top.
TEST_F(GalleryTest, ClickFeedbackOfProfileCells) {
  // Builds a flat button with no text and no border, so the pixel at its centre shows only its
  // background and the feedback beneath. A transparent background lets the feedback through; a
  // solid one covers it.
  auto cell_of = [](const char* key, const QString& background) {
    auto* b = new QPushButton;
    b->setObjectName(QString::fromLatin1(key));
    b->setFlat(true);
    b->setFixedSize(120, 24);
    b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: %1; }").arg(background));
    return b;
  };
  QPushButton* notes = cell_of("notes", QStringLiteral("transparent"));
  QPushButton* group = cell_of("group", Css(Hex("#3b82f6")));
  ClickFeedback* feedback = ProfileClickable(notes, style.theme);
  EXPECT_EQ(ProfileClickable(notes, style.theme), feedback) << "one feedback per cell";
  ClickFeedback* on_group = ProfileClickable(group, style.theme, 5);
  column->addWidget(notes);
  column->addWidget(group);
  Show();
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  // Takes a new picture on each call, so the colour belongs to the current state. The point (60,
  // 12) is the middle of a 120 x 24 cell.
  auto centre = [&](QWidget* w) {
    const QImage grab = testing::SaveGrab(*host, "click-feedback");
    return grab.pixelColor(w->mapTo(host.get(), QPoint(60, 12)) * grab.devicePixelRatio());
  };
  const Color bg = style.theme.background;
  const Color hovered = WithAlpha(style.theme.text, 0.05);
  const Color pressed = WithAlpha(style.theme.text, 0.1);
  // The colour expected on screen: the fill made opaque and mixed into the background by its own
  // alpha.
  auto over = [&](Color c) { return ToQColor(Mix(bg, Color{c.r, c.g, c.b, 255}, c.a / 255.0)); };

  EXPECT_EQ(feedback->Fill(), std::nullopt);
  EXPECT_EQ(notes->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(testing::ColorNear(centre(notes), ToQColor(bg)));
  testing::Hover(notes, true);
  EXPECT_EQ(feedback->Fill(), hovered);
  EXPECT_TRUE(testing::ColorNear(centre(notes), over(hovered))) << centre(notes).name().toStdString();
  QTest::mousePress(notes, Qt::LeftButton, {}, QPoint(60, 12));
  EXPECT_EQ(feedback->Fill(), pressed);
  EXPECT_TRUE(testing::ColorNear(centre(notes), over(pressed))) << centre(notes).name().toStdString();
  QTest::mouseRelease(notes, Qt::LeftButton, {}, QPoint(60, 12));
  testing::Hover(notes, false);
  // Setting the focus on a widget that already has it sends no focus event, so the new reason
  // would go unnoticed. Clearing it first makes each setFocus count.
  notes->clearFocus();
  notes->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(notes->hasFocus());
  EXPECT_EQ(feedback->Fill(), std::nullopt) << "focus a click gave is not shown";
  notes->clearFocus();
  notes->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(feedback->Fill(), hovered) << "keyboard focus is";
  notes->clearFocus();
  EXPECT_EQ(feedback->Fill(), std::nullopt);

  testing::Hover(group, true);
  // Fill reports the state even where the cell's background hides it; only the pixel check below
  // sees what is on top.
  EXPECT_EQ(on_group->Fill(), hovered);
  EXPECT_TRUE(testing::ColorNear(centre(group), QColor(0x3b, 0x82, 0xf6))) << "the cell's own background wins";

  notes->setEnabled(false);
  testing::Hover(notes, true);
  EXPECT_EQ(feedback->Fill(), std::nullopt);
  EXPECT_EQ(notes->cursor().shape(), Qt::ArrowCursor);
  // The pointer rule must react to the change of state by itself, in both directions;
  // ProfileClickable is not called again.
  notes->setEnabled(true);
  EXPECT_EQ(notes->cursor().shape(), Qt::PointingHandCursor);
}

// The profile pages' buttons take no clicks while disabled or busy and then
// show the arrow, also inside a clickable cell that shows the hand (where
// the kit's own buttons show the cell's cursor); they are never faded.
TEST_F(GalleryTest, ProfileButtonsShowTheArrowWhileTheyTakeNoClicks) {
  auto* cell = new QWidget;
  cell->setObjectName(QStringLiteral("proxy-cell"));
  cell->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(cell);
  // The kit's own button is here for comparison. It has no arrow of its own while disabled, and a
  // widget without a cursor shows its parent's, here the cell's hand.
  auto* kit = new IconButton("kit", icons::Pencil(), "Kit", 12, cell);
  // The three buttons start out blocked in different ways: edit is disabled, check and launch are
  // busy.
  auto* edit = new ProfileIconButton("edit-proxy", icons::Pencil(), "Change proxy", true, false, 12, cell);
  auto* check = new PlainProfileIconButton("check-proxy", icons::Zap(), "Check proxy", false, true, 12, cell);
  auto* launch = new ProfileBusyButton("launch-confirm", "Launch", &icons::Plus(), kButtonPrimary, true, cell);
  for (QWidget* w : std::initializer_list<QWidget*>{kit, edit, check, launch}) row->addWidget(w);
  column->addWidget(cell);
  Show();
  testing::SaveGrab(*host, "profile-buttons");

  kit->SetDisabled(true);
  EXPECT_EQ(kit->cursor().shape(), Qt::PointingHandCursor) << "the kit's button shows the cell's cursor";
  EXPECT_EQ(edit->size(), QSize(28, 28));
  EXPECT_EQ(edit->toolTip(), QStringLiteral("Change proxy"));
  EXPECT_EQ(edit->accessibleName(), QStringLiteral("Change proxy"));
  // The button is disabled here and still has the look of an idle one, which is what never faded
  // means.
  EXPECT_EQ(edit->Look(), (std::pair<Color, Color>{Color{}, style.theme.text_muted})) << "the look at rest";
  EXPECT_EQ(launch->kind(), kButtonPrimary);
  EXPECT_TRUE(launch->busy());
  for (QWidget* off : std::initializer_list<QWidget*>{edit, check, launch}) {
    EXPECT_FALSE(off->isEnabled()) << off->objectName().toStdString();
    EXPECT_EQ(off->cursor().shape(), Qt::ArrowCursor) << off->objectName().toStdString();
  }
  int clicks = 0;
  QObject::connect(edit, &QAbstractButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_EQ(clicks, 0);

  // Each button is freed by the setter that matches how it was blocked; the cursor must follow
  // without a further call.
  edit->SetDisabled(false);
  check->SetBusy(false);
  launch->SetBusy(false);
  for (QWidget* on : std::initializer_list<QWidget*>{edit, check, launch}) {
    EXPECT_TRUE(on->isEnabled()) << on->objectName().toStdString();
    EXPECT_EQ(on->cursor().shape(), Qt::PointingHandCursor) << on->objectName().toStdString();
  }
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  // Locked again, busy again.
  edit->SetDisabled(true);
  check->SetBusy(true);
  launch->SetBusy(true);
  for (QWidget* off : std::initializer_list<QWidget*>{edit, check, launch}) {
    EXPECT_EQ(off->cursor().shape(), Qt::ArrowCursor) << off->objectName().toStdString();
  }
  // check stays busy from here on, so the checks on the disabled cell use only edit and launch.
  edit->SetDisabled(false);
  launch->SetBusy(false);

  // A cell disabled around them: the arrow, and the hand once it is back.
  cell->setEnabled(false);
  EXPECT_EQ(edit->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(launch->cursor().shape(), Qt::ArrowCursor);
  // Disabling a parent also disables its children without marking them as disabled themselves, so
  // enabling the cell brings back edit and launch, and their hand cursor, with no call on either
  // button.
  cell->setEnabled(true);
  EXPECT_EQ(edit->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(launch->cursor().shape(), Qt::PointingHandCursor);
}

}  // namespace
}  // namespace wrenmoor::gui
