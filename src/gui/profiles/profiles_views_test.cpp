// The profile list's views under Xvfb against the real profile, browser,
// proxy and group services on a temporary database: the table's column
// widths, the cards' columns, the row actions and the tag chips.
#include "gui/profiles/profiles_list_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "base/sprintf.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "chromium/fingerprint.h"
#include "gui/datadialogs/data_dialogs.h"
#include "gui/kit/color.h"
#include "gui/kit/flat_button.h"
#include "gui/kit/furniture.h"
#include "gui/kit/group_icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/painted_lines.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/theme.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/fingerprint_panel.h"
#include "gui/profiles/profiles_groups_view.h"
#include "gui/profiles/profiles_launch_view.h"
#include "gui/profiles/tag_pickers_view.h"
#include "gui/profiles/testing/page_fixture.h"
#include "gui/proxies/display.h"
#include "gui/proxies/proxy_display.h"
#include "gui/testing/gui_fixture.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;

// Each test creates profiles or groups through the fixture's services, builds one page view over
// them, and then alternates between changing state and running frames by hand. Profile tests go
// through Show() and Frame() with view_; group tests use groups_ with its own Refresh() and
// testing::WaitUntil. Many checks write straight into the page's public state, such as
// page().search or a status, so that a rare state needs no real launch or failure. Widgets are
// found by object name, so renaming one in the views breaks the lookups here. Pointers to rows are
// fetched again after a frame unless the test is about their reuse.
class ProfilesViewsTest : public profiles::testing::PageFixture {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    // A fatal failure in SetUp makes gtest skip the test body, so without a working display a test
    // reports the environment's error and never gets to build widgets.
    ASSERT_TRUE(env.ok()) << env.error();
  }
  void TearDown() override {
    // The views go first, while the services of the base fixture still exist; the events processed
    // afterwards then find no view left to act on. Both resets are harmless when a test made only
    // one of the views or has already reset it.
    groups_.reset();
    view_.reset();
    QCoreApplication::processEvents();
  }
  // The page over the services, shown at `width` × 800 and loaded.
  void Show(int width, std::string mode = "table", const KitStyle& style = {}) {
    // The shell's callbacks read mode_ and page_size_ each time they are called, so a test can
    // assign mode_ = "card" after Show and the next Frame picks it up. page_size_ has no parameter
    // here: a test that needs another size sets it before calling Show.
    mode_ = std::move(mode);
    profiles::PageEnv env = Env();
    env.now = profiles::Clock::now;
    ProfilesShell shell;
    shell.view_mode = [this] { return mode_; };
    shell.page_size = [this] { return page_size_; };
    // The page's own changes of mode or size are written back to the same two fields, which stand
    // in for stored preferences within one test.
    shell.set_prefs = [this](const std::string& mode, int size) {
      mode_ = mode;
      page_size_ = size;
    };
    // On a second Show within a test the new view is built before the assignment destroys the old
    // one. Pointers into the old view's rows are dead from here on.
    view_ = std::make_unique<ProfilesListView>(std::move(env), std::move(shell));
    // The style goes in before the first show, so a test that passes the dark theme sees a page
    // that started dark and not one that was switched later.
    view_->Restyle(style);
    view_->resize(width, 800);
    view_->show();
    // A failed ASSERT leaves only this helper, not the calling test. The wait needs both flags:
    // loaded alone could still be true while a newer read is running.
    ASSERT_TRUE(Until([&] { return view_->page().loaded && !view_->page().loading; }));
    Frame();
  }
  // Runs the frame the view asked for and the layouts after it.
  void Frame() {
    // Two rounds are needed because the first Refresh may create or resize widgets whose layouts
    // run only in Settle. The second Refresh then works with the sizes those layouts produced, and
    // the last Settle applies what it changed.
    view_->Refresh();
    Settle();
    view_->Refresh();
    Settle();
  }
  // The tag chips below `root` (the chip has no meta-object of its own).
  // The name a row or card shows (none while it is being saved).
  static std::string ShownName(QWidget* root) {
    // The argument may be the name button itself or anything above it. A null cast or another
    // object name leads to a search among the children, and the result is an empty string when no
    // FlatButton is found, the same value a name gives while its spinner shows.
    auto* name = qobject_cast<QAbstractButton*>(root);
    if (!name || root->objectName() != "name") name = root->findChild<QAbstractButton*>("name");
    auto* flat = dynamic_cast<FlatButton*>(name);
    return flat ? flat->shown_text().toStdString() : std::string();
  }
  // Lacking its own meta-object, the chip cannot be picked by findChildren with its type, hence
  // the dynamic_cast over each widget. Hidden chips are returned too, since the views keep them
  // for reuse, so callers count with isVisible or isVisibleTo.
  static std::vector<TagChipView*> Chips(QWidget* root) {
    std::vector<TagChipView*> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
      if (auto* chip = dynamic_cast<TagChipView*>(w)) out.push_back(chip);
    }
    return out;
  }
  // The events posted so far, and the widgets let go meanwhile.
  static void Settle() {
    QCoreApplication::processEvents();
    // processEvents called outside a running event loop does not carry out deleteLater, so the
    // deferred deletes are sent explicitly. Without this, replaced widgets would linger as
    // children and findChild could return an old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  template <class F>
  bool Until(F done, std::chrono::milliseconds limit = 20s) {
    // The result is false when the limit passes, so a caller wraps it in ASSERT_TRUE. The
    // predicate may run many times and may itself call Frame, which some tests use to let the view
    // follow a background save.
    return testing::WaitUntil(done, static_cast<int>(limit.count()));
  }
  // The row widgets of the table in view, top first.
  std::vector<QWidget*> Rows() { return view_->table()->VisibleRows(); }
  // A missing widget is recorded as a failure with its name, but the test goes on and gets null.
  // Where the pointer is used over several later lines, an ASSERT_NE after the call stops the test
  // in an orderly way.
  template <class W>
  W* In(QWidget* root, const char* name) {
    W* w = root->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Starts from the fixture's encoded fingerprint and replaces only the kernel's major and
  // selected version, so the result still decodes like a stored one. The EXPECT does not stop the
  // function, so fingerprint_ has to be decodable for the lines below it.
  std::string WithKernel(std::int64_t major, std::string version) {
    auto fp = chromium::DecodeFingerprint(fingerprint_);
    EXPECT_TRUE(fp.has_value());
    fp->kernel.major = major;
    fp->kernel.selected_version = std::move(version);
    return *chromium::EncodeFingerprint(*fp);
  }

  // Sizes the view so that the cards' area is `width` × `height`.
  void Area(int width, int height) {
    // The grid has 24 of padding left and right and 16 above and below, so an area of 560 × 260
    // means a grid of 608 × 292. The view is resized by the difference, up to three times, because
    // a resize can also change the space taken by the parts around the grid.
    for (int i = 0; i < 3; ++i) {
      const int w = groups_->grid()->width() - 48;
      const int h = groups_->grid()->height() - 32;
      if (w == width && h == height) break;
      groups_->resize(groups_->width() + width - w, groups_->height() + height - h);
      QCoreApplication::processEvents();
    }
    // The first Refresh arranges the cards for the new size, the events run the resulting layouts,
    // and the second Refresh sees the settled geometry.
    groups_->Refresh();
    QCoreApplication::processEvents();
    groups_->Refresh();
  }
  // The groups page in `window` (900 × 700), loaded, with a new group's form open.
  void OpenNewGroupForm(QWidget& window, profiles::PageEnv env) {
    window.resize(900, 700);
    // The view is owned twice: by groups_ and, as a child widget, by the caller's window. groups_
    // must therefore be reset before that window is destroyed, which is why the tests using this
    // helper end with groups_.reset(). Deleting the child first simply takes it out of its parent.
    groups_ = std::make_unique<GroupsPageView>(std::move(env), &window);
    groups_->Restyle(KitStyle{});
    groups_->resize(900, 700);
    window.show();
    ASSERT_TRUE(testing::WaitUntil([&] { return groups_->page().loaded && !groups_->page().loading; }));
    QTest::mouseClick(In<QWidget>(groups_.get(), "new"), Qt::LeftButton);
    groups_->Refresh();
    Settle();
  }
  // A card is recognised by its "group-card" property among the grid's direct children. Hidden
  // ones are left out, so the size of the result is the number of cards on the current page.
  std::vector<QWidget*> Cards() {
    std::vector<QWidget*> out;
    for (QWidget* w : groups_->grid()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (w->property("group-card").toBool() && w->isVisible()) out.push_back(w);
    }
    return out;
  }
  // Empty except in the groups tests, which build it themselves or through OpenNewGroupForm;
  // Cards() and Area() dereference it without a check.
  std::unique_ptr<GroupsPageView> groups_;
  std::string mode_ = "table";
  int page_size_ = 20;
  // Declared after mode_ and page_size_, so it is destroyed before the fields its callbacks read,
  // even if TearDown did not run.
  std::unique_ptr<ProfilesListView> view_;
};

// Walks one table through four situations in turn: narrow, wide, a very long name, and a very long
// kernel version. Each step builds on the state left by the one before, so the order matters.
TEST_F(ProfilesViewsTest, ColumnWidthsFollowTheWidthTheNameAndTheKernel) {
  Create("Shop");
  Create("Mail");
  Show(1200);
  // Up to 1360 the base widths, and the table scrolls sideways.
  const std::vector<double> base = {20, 115, 115, 250, 260, 88, 120, 60, 228};
  const auto near = [](const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.06) << what << " column " << i;
  };
  near(view_->table()->widths(), base, "1200");
  // The base widths add up to 1256; eight gaps of 10 and 12 of padding on each side make 1360. The
  // table keeps that width in a view of 1200, which is what makes it scroll sideways.
  EXPECT_EQ(view_->table()->table_width(), 1360);
  // At 1600 the shares, the fingerprint capped at 300 and its excess spread.
  view_->resize(1600, 800);
  Frame();
  // The 240 gained over 1360 are shared out: 71.2 to the name, 50 to the fingerprint before its
  // cap stops it, 44.8 to the proxy, 66.2 to column 6 and 7.7 to column 7. The wanted values are
  // rounded to one decimal, hence the tolerance of 0.06 in near().
  near(view_->table()->widths(), {20, 186.2, 115, 300, 304.8, 88, 186.2, 67.7, 228}, "1600");
  // The cells sit on the tracks: the proxy cell starts after four tracks and gaps.
  ASSERT_FALSE(Rows().empty());
  QWidget* proxy = Rows().front()->findChild<QWidget*>("4");
  ASSERT_NE(proxy, nullptr);
  // That is x = 673.2, compared within 1 because widgets stand on whole pixels.
  EXPECT_NEAR(proxy->x(), 12 + 20 + 186.2 + 115 + 300 + 4 * 10, 1);

  // A long name widens its column by taking the spare width of the wider
  // columns: the total, the fixed columns and the caps hold.
  const std::vector<double> before = view_->table()->widths();
  Create(std::string(120, 'W'));
  // The profile was added through the service, behind the page's back, so the page has to be told
  // to read again before it can show three.
  view_->page().Load(false);
  ASSERT_TRUE(Until([&] { return !view_->page().loading && view_->page().profiles.size() == 3; }));
  Frame();
  const auto check = [&](const char* what) {
    const auto& w = view_->table()->widths();
    // 1600 less 24 of padding and 80 of gaps leaves 1496 for the columns. Whatever one column
    // gains must come from others, so the sum is the first thing to check after each change.
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1600 - 24 - 80, 0.1) << what;
    EXPECT_LE(w[3], 300.01) << what;
    EXPECT_LE(w[7], 160.01) << what;
    // Columns 0, 5 and 8 (20, 88 and 228) keep their base widths in any distribution.
    for (std::size_t i : {0, 5, 8}) EXPECT_NEAR(w[i], base[i], 0.06) << what << " column " << i;
  };
  check("long name");
  EXPECT_GT(view_->table()->widths()[1], before[1] + 100);
  // 120 wide letters would need far more than this, so the name column runs into its own cap of
  // 420 and does not starve the rest.
  EXPECT_LE(view_->table()->widths()[1], 420);
  EXPECT_NEAR(view_->table()->widths()[2], 115, 0.06);
  QWidget* name = Rows().front()->findChild<QWidget*>("1");
  ASSERT_NE(name, nullptr);
  EXPECT_NEAR(name->width(), view_->table()->widths()[1], 1);

  // A long kernel text widens the system column, also from the others.
  db::Profile* kernel = view_->page().Find(view_->shown().front().id);
  // Only the page's copy in memory is altered, not the stored profile. Changed() tells the page
  // about it; a reload at this point would bring the old fingerprint back.
  kernel->fingerprint.json = WithKernel(0, std::string(40, '9') + ".1");
  view_->page().Changed();
  Frame();
  check("long kernel");
  EXPECT_GT(view_->table()->widths()[2], 200);
  testing::SaveGrab(*view_, "profiles-table");
}

// Drives the panel by sending the tooltip and leave events directly, so the result does not depend
// on hover delays or on where the real pointer is.
TEST_F(ProfilesViewsTest, TheFingerprintCellsTooltipOpensTheDetailsPanelBelowIt) {
  Create("Shop");
  Show(1400);
  ASSERT_FALSE(Rows().empty());
  QWidget* cell = Rows().front()->findChild<QWidget*>("fingerprint");
  ASSERT_NE(cell, nullptr);
  // The expected texts come from the same summary functions the view can use, so this test checks
  // that the cell and the panel show them, not how a fingerprint is worded.
  const profiles::FingerprintSummary summary = profiles::SummarizeFingerprint(view_->shown().front());
  EXPECT_EQ(cell->accessibleDescription().toStdString(), profiles::FingerprintDescription(summary));
  EXPECT_TRUE(cell->toolTip().isEmpty()) << "the panel, not the plain tooltip";
  auto* hover = cell->findChild<FingerprintHover*>();
  ASSERT_NE(hover, nullptr);
  EXPECT_EQ(hover->panel(), nullptr) << "made only when first asked for";

  // The toolkit's tooltip event opens it, 7 below the cell's bottom-start corner.
  const QPoint inside(5, 5);
  // The help event carries the position twice, relative to the cell and on the screen. The panel
  // is expected at the cell's corner regardless of where inside the cell the pointer was.
  QHelpEvent help(QEvent::ToolTip, inside, cell->mapToGlobal(inside));
  EXPECT_TRUE(QCoreApplication::sendEvent(cell, &help));
  ASSERT_NE(hover->panel(), nullptr);
  FingerprintPanel* window = hover->panel();
  ASSERT_TRUE(testing::WaitUntil([&] { return window->isVisible(); }));
  QFrame* panel = window->panel();
  EXPECT_EQ(panel->width(), 430);
  EXPECT_EQ(panel->mapToGlobal(QPoint(0, 0)), cell->mapToGlobal(QPoint(0, cell->height() + 7)));
  // With a window 800 high the panel may take at most 640; longer details have to scroll in the
  // area checked next.
  EXPECT_LE(panel->height(), static_cast<int>(0.8 * cell->window()->height()));
  EXPECT_EQ(In<QLabel>(panel, "fingerprint-title")->text().toStdString(), locales::ProfilesFingerprintDetails());
  // One row per detail, keyed by its label, in order; the label box 74 wide.
  QWidget* rows = In<QScrollArea>(panel, "fingerprint-rows")->widget();
  std::vector<std::string> keys;
  // Only direct children are rows; a recursive search would also collect the labels inside them.
  for (QWidget* row : rows->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    keys.push_back(row->objectName().toStdString());
    EXPECT_EQ(In<QLabel>(row, "label")->width(), 74);
  }
  std::vector<std::string> labels;
  for (const auto& [label, value] : summary.details) labels.push_back(label);
  EXPECT_EQ(keys, labels);
  // Rows are named by their label, so the long user agent can be looked up by its text. Its value
  // has to wrap because the panel's width is fixed.
  QWidget* agent = rows->findChild<QWidget*>("User-Agent");
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(In<QLabel>(agent, "value")->wordWrap());

  // Leaving the cell closes it; the next tooltip opens the same panel.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(cell, &leave);
  EXPECT_FALSE(window->isVisible());
  QCoreApplication::sendEvent(cell, &help);
  // Comparing with the first pointer shows that the panel is kept between hovers and not made anew
  // for each one.
  EXPECT_EQ(hover->panel(), window);
  EXPECT_TRUE(window->isVisible());
  testing::SaveGrab(*window, "fingerprint-panel");

  // In a narrow window it takes 98 % of the width.
  view_->resize(400, 800);
  Frame();
  ASSERT_FALSE(Rows().empty());
  // The resize may have remade the row, so the cell and its hover object are looked up again and
  // the earlier pointers are left alone.
  cell = Rows().front()->findChild<QWidget*>("fingerprint");
  ASSERT_NE(cell, nullptr);
  auto* narrow = cell->findChild<FingerprintHover*>();
  ASSERT_NE(narrow, nullptr);
  narrow->Popup();
  // In a window 400 wide this gives 392, less than the usual 430. The cast cuts the fraction off,
  // as the comparison is between whole pixels.
  EXPECT_EQ(narrow->panel()->panel()->width(), static_cast<int>(0.98 * cell->window()->width()));
  // The panel is closed again so that it does not stay on the screen into the next test.
  QCoreApplication::sendEvent(cell, &leave);
}

// The browser line's Chromium mark stands out from the row it is drawn on
// in the light and the dark theme (a one-colour mark drawn black vanished
// on the dark rows).
TEST_F(ProfilesViewsTest, TheChromiumMarkReadsInBothThemes) {
  // Measures contrast on the painted pixels instead of asking for the mark's colour, since the
  // question is what ends up on the screen.
  Create("Mark");
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    Show(1400);
    KitStyle style;
    style.theme = WrenTheme(dark);
    style.colors = RawDesignColors(style.theme);
    // The view was shown in the default style and is switched here, so this covers a theme change
    // on an existing row as well as the first painting.
    view_->Restyle(style);
    Frame();
    ASSERT_EQ(Rows().size(), 1u);
    // The system cell's second line: the mark, "Chromium" and the major.
    auto* line = dynamic_cast<PaintedLines*>(Rows().front()->findChild<QWidget*>("system"));
    ASSERT_NE(line, nullptr);
    QWidget* row = Rows().front();
    const QImage grab = row->grab().toImage();
    // ItemRects(1) is the second line, counted from 0, and its first item is the mark. The
    // rectangle is relative to the painted cell and is moved into the row's coordinates, because
    // the picture is taken of the whole row.
    const QRect mark = line->ItemRects(1).front().translated(line->mapTo(row, QPoint(0, 0)));
    ASSERT_FALSE(mark.isEmpty());
    const auto luminance = [](const QColor& c) {
      return RelativeLuminance(Color{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                                     static_cast<std::uint8_t>(c.blue()), 255});
    };
    // The background is sampled 2 px left of the mark. Positions are multiplied by the device
    // pixel ratio because the grabbed image is in device pixels: at a ratio of 2, point (30, 10)
    // is pixel (60, 20).
    const double back = luminance(grab.pixelColor(QPoint(mark.left() - 2, mark.top()) * grab.devicePixelRatio()));
    // 1 is the lowest possible contrast, that of two equal colours; black on white would give 1.05
    // / 0.05 = 21. The best pixel counts, as the soft edges of the mark are close to the
    // background by nature.
    double best = 1;
    const double ratio = grab.devicePixelRatio();
    // QRect's bottom() and right() are the last pixels inside the rectangle, so both loops include
    // them.
    for (int y = mark.top(); y <= mark.bottom(); ++y) {
      for (int x = mark.left(); x <= mark.right(); ++x) {
        const double l = luminance(grab.pixelColor(QPoint(x, y) * ratio));
        best = std::max(best, (std::max(l, back) + 0.05) / (std::min(l, back) + 0.05));
      }
    }
    EXPECT_GE(best, 3.0);
  }
}

// The page's select-all box in the header is painted in the theme the page
// was given, as the rows' boxes are, also when the page starts in the dark
// theme.
TEST_F(ProfilesViewsTest, TheSelectionBoxesTakeThePagesTheme) {
  // The header's box "all" and the rows' box "select" are checked with the same code, so a box
  // that missed the page's style shows up under its name.
  Create("Box");
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    KitStyle style;
    style.theme = WrenTheme(dark);
    style.colors = RawDesignColors(style.theme);
    Show(1400, "table", style);
    ASSERT_EQ(Rows().size(), 1u);
    for (const char* name : {"all", "select"}) {
      QWidget* box = nullptr;
      for (auto* b : view_->findChildren<PageCheckBox*>(name)) {
        // Several boxes can carry the same name, for example a hidden one kept by the view, so
        // only a visible one is taken.
        if (b->isVisible()) box = b;
      }
      ASSERT_NE(box, nullptr) << name;
      const QImage grab = box->grab().toImage();
      // Inside the square, clear of its border: the unticked box's fill.
      const QColor fill = grab.pixelColor(QPoint(10, box->height() / 2) * grab.devicePixelRatio());
      // The unticked fill must be the given theme's surface colour. In the dark round a box still
      // painted with default light colours would fail here.
      EXPECT_TRUE(testing::ColorNear(fill, ToQColor(style.theme.surface))) << name << ": " << fill.name().toStdString();
    }
  }
}

TEST_F(ProfilesViewsTest, ColumnWidthsAreMeasuredAgainInAnotherFontFamily) {
  // Thirty wide letters make the name column depend on the measured text: in a proportional family
  // W is one of the widest letters, in a monospaced one it is as narrow as the others.
  Create(std::string(30, 'W'));
  Show(1600);
  const auto name_width = [&](const char* family) {
    KitStyle style;
    style.theme.font = family;
    view_->Restyle(style);
    Frame();
    return view_->table()->widths()[1];
  };
  const double sans = name_width("DejaVu Sans");
  const double mono = name_width("DejaVu Sans Mono");
  EXPECT_GT(sans, mono + 50) << "the narrower family's name column";
  // Going back to the first family must give the first width again. A measurement left over from
  // the monospaced family would show here.
  EXPECT_NEAR(name_width("DejaVu Sans"), sans, 0.01);
}

// Identity of the name buttons is the evidence: a row whose button is still the same object was
// not remade. Each step changes one row and then checks that the others kept theirs.
TEST_F(ProfilesViewsTest, AFrameRemakesOnlyTheRowsThatChanged) {
  Create("One");
  Create("Two");
  Create("Three");
  Show(1400);
  const auto names = [&] {
    // QPointer turns null when its button is destroyed. A plain pointer could compare equal to a
    // new button that happens to get the old one's address and hide a remake.
    std::vector<QPointer<QAbstractButton>> out;
    for (QWidget* row : Rows()) out.emplace_back(row->findChild<QAbstractButton*>("name"));
    return out;
  };
  // While the save runs the name shows a spinner instead.
  const auto text = [](QAbstractButton* name) { return ShownName(name); };
  const std::vector<QPointer<QAbstractButton>> before = names();
  ASSERT_EQ(before.size(), 3u);
  for (const auto& b : before) ASSERT_TRUE(b);
  // The id is kept and not a reference, since the list behind shown() may be rebuilt by the frames
  // below.
  const std::string renamed = view_->shown()[1].id;

  // Polls and frames with nothing new keep every row's cells.
  Frame();
  EXPECT_EQ(names(), before);

  // A rename through the service remakes that row alone, with the new name.
  view_->page().UpdateName(renamed, "Second");
  ASSERT_TRUE(Until([&] {
    Frame();
    const auto now = names();
    return now.size() == 3 && now[1] && now[1] != before[1] && text(now[1]) == "Second";
  }));
  std::vector<QPointer<QAbstractButton>> after = names();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[2], before[2]);

  // Ticking a row remakes it checked, and the page checkbox turns mixed.
  auto* select = In<QAbstractButton>(Rows()[0], "select");
  ASSERT_NE(select, nullptr);
  QTest::mouseClick(select, Qt::LeftButton);
  Frame();
  // The row was remade by the tick, so its box is fetched again; the pointer clicked above may be
  // dead.
  EXPECT_TRUE(In<QAbstractButton>(Rows()[0], "select")->isChecked());
  EXPECT_EQ(names()[2], after[2]);
  auto* all = view_->table()->header_strip()->findChild<PageCheckBox*>("all");
  ASSERT_NE(all, nullptr);
  // One of three profiles is ticked, which is neither none nor all, so the header's box shows the
  // state in between.
  EXPECT_TRUE(all->mixed());

  // A queued profile's row is remade busy.
  view_->page().SetStatus(view_->shown()[2].id, profiles::kQueued);
  Frame();
  EXPECT_NE(names()[2], after[2]);
  EXPECT_FALSE(In<QAbstractButton>(Rows()[2], "primary")->isEnabled());
  EXPECT_EQ(In<StatusLabel>(Rows()[2], "status-label")->text(), "Queued");
  EXPECT_EQ(names()[1], after[1]);
}

// A page switch or a search shows other profiles in the rows and the cards
// there are: each reused control shows and acts on its new profile.
TEST_F(ProfilesViewsTest, APageSwitchOrASearchReusesTheRowsAndCards) {
  for (int i = 1; i <= 24; ++i) {
    Create("Shop " + std::to_string(i), [&](db::Profile& p) {
      if (i % 2 == 0) p.tags = std::vector<std::string>{"even", "t" + std::to_string(i)};
      if (i % 3 == 0) p.notes = "note " + std::to_string(i);
    });
  }
  page_size_ = 10;
  Show(1400);
  const auto names = [&] {
    std::vector<QAbstractButton*> out;
    for (QWidget* row : Rows()) out.push_back(row->findChild<QAbstractButton*>("name"));
    return out;
  };
  const auto texts = [&] {
    std::vector<std::string> out;
    for (QWidget* row : Rows()) out.push_back(ShownName(row));
    return out;
  };
  const auto wanted = [&] {
    std::vector<std::string> out;
    for (const db::Profile& p : view_->shown()) out.push_back(p.name);
    return out;
  };
  const auto same_cells = [&](QWidget* row, const db::Profile& p) {
    // The display number is painted: its block is named by it.
    EXPECT_EQ(row->findChild<QWidget*>("name")->accessibleName().toStdString(), base::Sprintf("#%d", p.display_id))
        << p.name;
    const std::vector<std::string> tags = p.tags.value_or(std::vector<std::string>{});
    EXPECT_EQ(row->findChild<QWidget*>("tags")->toolTip().toStdString(),
              tags.empty() ? locales::ProfilesEditTagsFor(p.name) : base::Join(tags, " · "))
        << p.name;
    // Without notes the button paints the icon and "add"; notes wrap in a label.
    auto* button = dynamic_cast<FlatButton*>(row->findChild<QAbstractButton*>("notes"));
    ASSERT_NE(button, nullptr);
    const auto* notes = button->findChild<QLabel*>("notes-text");
    const bool label = notes && notes->isVisibleTo(row);
    EXPECT_EQ(label ? notes->text().toStdString() : button->shown_text().toStdString(),
              p.notes.empty() ? locales::ProfilesAddNotes() : p.notes)
        << p.name;
    EXPECT_EQ(label, !p.notes.empty()) << p.name;
    EXPECT_EQ(button->shows_icon(), p.notes.empty()) << p.name;
    if (!label) {
      EXPECT_GE(button->width(), button->sizeHint().width()) << p.name << ": room for what it paints";
    }
    EXPECT_EQ(row->findChild<QAbstractButton*>("select")->accessibleName().toStdString(),
              locales::ProfileCardSelect() + " " + p.name);
  };
  const std::vector<QAbstractButton*> first = names();
  ASSERT_GE(first.size(), 5u);
  EXPECT_EQ(texts(), wanted());

  // The next page: the same buttons, with the next names.
  view_->page().page = 2;
  Frame();
  EXPECT_EQ(names(), std::vector<QAbstractButton*>(first.begin(), first.begin() + names().size()));
  EXPECT_EQ(texts(), wanted());
  for (std::size_t i = 0; i < Rows().size(); ++i) same_cells(Rows()[i], view_->shown()[i]);
  // A reused checkbox selects its new profile.
  QTest::mouseClick(In<QAbstractButton>(Rows()[1], "select"), Qt::LeftButton);
  EXPECT_TRUE(view_->page().selected.contains(view_->shown()[1].id));
  EXPECT_EQ(view_->page().selected.size(), 1u);

  // A search: fewer rows, shown by the buttons there were.
  view_->page().search = "shop 1";
  Frame();
  EXPECT_EQ(texts(), wanted());
  for (std::size_t i = 0; i < Rows().size(); ++i) same_cells(Rows()[i], view_->shown()[i]);
  EXPECT_EQ(names().front(), first.front());

  // The cards of the next page are the cards of the first, showing the next profiles.
  view_->page().search.clear();
  mode_ = "card";
  Frame();
  const auto cards = [&] {
    std::vector<QWidget*> out;
    for (const db::Profile& p : view_->shown()) {
      out.push_back(view_->cards()->widget()->findChild<QWidget*>(QString::fromStdString(p.id)));
    }
    return out;
  };
  const std::vector<QWidget*> page_one = cards();
  for (QWidget* card : page_one) ASSERT_NE(card, nullptr);
  view_->page().page = 2;
  Frame();
  const std::vector<QWidget*> page_two = cards();
  ASSERT_EQ(page_two.size(), page_one.size());
  EXPECT_EQ(page_two, page_one);
  for (std::size_t i = 0; i < page_two.size(); ++i) {
    const db::Profile& p = view_->shown()[i];
    EXPECT_EQ(page_two[i]->accessibleName().toStdString(), p.name);
    EXPECT_EQ(ShownName(page_two[i]), p.name);
    EXPECT_EQ(page_two[i]->findChild<QLabel*>("display-number")->text().toStdString(),
              base::Sprintf("#%d", p.display_id));
    int chips = 0;
    for (TagChipView* chip : Chips(page_two[i])) chips += chip->isVisibleTo(page_two[i]);
    EXPECT_EQ(chips, static_cast<int>(std::min<std::size_t>(2, p.tags ? p.tags->size() : 0))) << p.name;
  }
  // The third page holds four: the other cards wait hidden.
  view_->page().page = 3;
  Frame();
  ASSERT_EQ(view_->shown().size(), 4u);
  EXPECT_EQ(cards(), std::vector<QWidget*>(page_one.begin(), page_one.begin() + 4));
  for (std::size_t i = 4; i < page_one.size(); ++i) EXPECT_FALSE(page_one[i]->isVisible());
  testing::SaveGrab(*view_, "profiles-cards-reused");
}

// The widths are chosen around the point where the number of columns changes, one pixel below and
// exactly on it, with one clearly narrower and one just wide enough for three.
TEST_F(ProfilesViewsTest, CardsTakeASecondColumnAt614) {
  Create("one");
  Create("two");
  Show(900, "card");
  QScrollArea* cards = view_->cards();
  ASSERT_TRUE(cards->isVisible());
  for (const int grid : {613, 614, 300, 929}) {
    // The grid is the viewport less 16 of padding on each side.
    for (int i = 0; i < 3 && cards->viewport()->width() - 32 != grid; ++i) {
      view_->resize(view_->width() + grid - (cards->viewport()->width() - 32), 900);
      Frame();
    }
    ASSERT_EQ(cards->viewport()->width() - 32, grid);
    // The numbers fit cards of at least 300 with gaps of 14: two need 2 × 300 + 14 = 614, so 613
    // gives one column, and three need 928, so 929 gives three.
    const int want = grid == 613 ? 1 : grid == 614 ? 2 : grid == 300 ? 1 : 3;
    EXPECT_EQ(view_->card_columns(), want) << grid;
    QWidget* first = cards->widget()->findChild<QWidget*>(QString::fromStdString(view_->shown()[0].id));
    QWidget* second = cards->widget()->findChild<QWidget*>(QString::fromStdString(view_->shown()[1].id));
    ASSERT_TRUE(first && second);
    if (want == 1) {
      // In one column the second card starts below the first, at least 380 further down, which is
      // the least height of a card.
      EXPECT_GT(second->y(), first->y() + 379) << grid;
      EXPECT_EQ(first->width(), grid);
    } else {
      EXPECT_EQ(second->y(), first->y()) << grid;
      EXPECT_EQ(second->x() - first->x() - first->width(), 14) << grid;
      EXPECT_GE(first->height(), 380);
    }
  }
  view_->resize(1100, 900);
  Frame();
  // A card's name and notes buttons paint their texts themselves.
  const auto inked = [](QWidget* w) {
    const QImage image = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) != image.pixel(0, 0);
    }
    return n;
  };
  QWidget* card = view_->cards()->widget()->findChild<QWidget*>(QString::fromStdString(view_->shown().front().id));
  ASSERT_NE(card, nullptr);
  EXPECT_GT(inked(In<QAbstractButton>(card, "name")), 20);
  EXPECT_GT(inked(In<QAbstractButton>(card, "notes")), 5);
  testing::SaveGrab(*view_, "profiles-cards");
}

// Frames keep the cards: the list stays where the user scrolled it.
TEST_F(ProfilesViewsTest, CardsKeepTheirScrollAcrossRebuilds) {
  for (const char* name : {"one", "two", "three", "four", "five", "six"}) Create(name);
  Show(600, "card");
  QScrollArea* cards = view_->cards();
  // At 600 wide the grid has at most 568, so there is one column: 6 × 380 + 5 × 14 + 32 = 2382
  // high in a view of 800. That leaves far more than 900 to scroll, and the ASSERT guards the
  // value set next from being clamped.
  ASSERT_GT(cards->verticalScrollBar()->maximum(), 900);
  cards->verticalScrollBar()->setValue(900);
  const QWidget* before = cards->widget();
  Frame();
  // The scroll position survives because the scroll area's content widget stays the same;
  // replacing it would throw the list back to the top.
  EXPECT_EQ(cards->widget(), before) << "the cards were kept";
  EXPECT_EQ(cards->verticalScrollBar()->value(), 900);
}

// The grid holds every row of the page; the cards far below the view show
// their profiles, in their places, once the list is scrolled to them.
TEST_F(ProfilesViewsTest, CardsScrolledIntoViewShowTheirProfiles) {
  for (int i = 1; i <= 24; ++i) Create("Shop " + std::to_string(i));
  page_size_ = 20;
  Show(1400, "card");
  QScrollArea* cards = view_->cards();
  ASSERT_EQ(view_->card_columns(), 4);
  // Twenty cards in four columns are five rows: 1900 for the cards, 56 for four gaps and 32 of
  // padding make 1988. The full height must be there even before the lower cards have been shown,
  // or the scroll bar would be too short.
  EXPECT_EQ(cards->widget()->height(), 5 * 380 + 4 * 14 + 32);
  const auto card = [&](std::size_t i) {
    return cards->widget()->findChild<QWidget*>(QString::fromStdString(view_->shown()[i].id));
  };
  const int width = card(0)->width();
  const int bottom = cards->verticalScrollBar()->maximum();
  // Going to the bottom, back to the top and down again checks that cards are also right when they
  // return to view, not just the first time.
  for (const int to : {bottom, 0, bottom}) {
    cards->verticalScrollBar()->setValue(to);
    // No Frame() here on purpose: the scrolling itself, with the events it posts, has to bring the
    // cards up to date.
    QCoreApplication::processEvents();
    // At the bottom the last two rows are checked, cards 12 to 19, and at the top the first two,
    // cards 0 to 7.
    const std::size_t from = to == 0 ? 0 : 12;
    for (std::size_t i = from; i < from + 8; ++i) {
      QWidget* c = card(i);
      ASSERT_NE(c, nullptr) << i;
      EXPECT_TRUE(c->isVisible()) << i;
      EXPECT_EQ(ShownName(c), view_->shown()[i].name);
      const QPoint at = c->mapTo(cards->widget(), QPoint(0, 0));
      // Rows are 380 + 14 = 394 apart. Card 13, for example, is in column 1 of row 3, at x = 16 +
      // width + 14 and y = 16 + 3 × 394 = 1198.
      EXPECT_EQ(at, QPoint(16 + static_cast<int>(i % 4) * (width + 14), 16 + static_cast<int>(i / 4) * 394)) << i;
    }
  }
  testing::SaveGrab(*view_, "profiles-cards-scrolled");
}

TEST_F(ProfilesViewsTest, AnErrorOffersRetryWhichStartsALaunch) {
  const db::Profile p = Create("Broken");
  Show(1400);
  // The error is set on the page's copy alone, which is enough for the views and spares a real
  // failing launch.
  view_->page().Find(p.id)->status = db::kProfileStatusError;
  Frame();
  ASSERT_EQ(Rows().size(), 1u);
  auto* primary = In<QAbstractButton>(Rows().front(), "primary");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->text(), "Retry");
  EXPECT_TRUE(primary->isEnabled());
  EXPECT_EQ(In<StatusLabel>(Rows().front(), "status-label")->text(), "Error");

  mode_ = "card";
  Frame();
  // There is a single profile, so the only card's "launch" button can be searched for from the top
  // of the list.
  auto* launch = In<QAbstractButton>(view_->cards()->widget(), "launch");
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->text(), "Retry");
  QTest::mouseClick(launch, Qt::LeftButton);
  // The click must take effect at once, before any events are processed: the launch queue is
  // running and the profile has a status of its own in the page.
  EXPECT_TRUE(view_->page().launch().Running());
  EXPECT_FALSE(view_->page().ui_status[p.id].empty());
  Frame();
  // While the check runs the card's button is disabled and says so.
  launch = In<QAbstractButton>(view_->cards()->widget(), "launch");
  ASSERT_NE(launch, nullptr);
  EXPECT_FALSE(launch->isEnabled());
  // The check is cancelled and waited for, so that no background work is left when the view and
  // the services are taken down.
  view_->page().launch().Cancel();
  ASSERT_TRUE(Until([&] { return !view_->page().launch().Running(); }));
}

TEST_F(ProfilesViewsTest, TagsShowOneChipPerCleanedTag) {
  // " a" becomes "a" once trimmed and is then a duplicate, so three stored tags give two chips.
  Create("Tagged", [](db::Profile& p) { p.tags = std::vector<std::string>{"a", " a", "b"}; });
  Create("Many", [](db::Profile& p) { p.tags = std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}; });
  Create("None");
  Show(1400);
  std::map<std::string, QWidget*> rows;
  // Rows are keyed by the name button's accessible name, "Edit Configuration " and the profile's
  // name, so the checks do not rely on the order of the list.
  for (QWidget* row : Rows()) rows[row->findChild<QAbstractButton*>("name")->accessibleName().toStdString()] = row;
  const auto chips = [&](const std::string& name) {
    QWidget* tags = rows.at("Edit Configuration " + name)->findChild<QWidget*>("tags");
    // -1 tells a missing tags cell from one that has no visible chips, which is the expected 0 for
    // "None".
    if (!tags) return -1;
    int n = 0;
    for (TagChipView* chip : Chips(tags)) n += chip->isVisibleTo(tags);
    return n;
  };
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(chips("Tagged"), 2);
  EXPECT_EQ(rows.at("Edit Configuration Tagged")->findChild<QWidget*>("tags")->toolTip(), "a · b");
  // Six short tags fit the cell's two rows: no count of hidden ones.
  EXPECT_EQ(chips("Many"), 6);
  const QLabel* more = rows.at("Edit Configuration Many")->findChild<QLabel*>("more-tags");
  // The label for hidden tags may never have been made or may be kept hidden; either is right, as
  // long as nothing of it shows.
  EXPECT_TRUE(!more || !more->isVisibleTo(rows.at("Edit Configuration Many")));
  EXPECT_EQ(chips("None"), 0);
  EXPECT_EQ(rows.at("Edit Configuration None")->findChild<QLabel*>("add-tags")->text(), "+ Add tags");
}

TEST_F(ProfilesViewsTest, TheTagsCellPacksTwoRowsOfChips) {
  std::vector<std::string> many;
  // Twelve tags of this length cannot fit into two rows of the cell, so some must be left out and
  // counted.
  for (int i = 10; i < 22; ++i) many.push_back("region-tag-" + std::to_string(i));
  Create("Packed", [&](db::Profile& p) { p.tags = many; });
  Show(1400);
  ASSERT_EQ(Rows().size(), 1u);
  auto* packed = Rows().front()->findChild<PackedTags*>("packed-tags");
  ASSERT_NE(packed, nullptr);
  // Chips in one line share their y, so the number of different values is the number of lines.
  std::set<int> lines;
  std::size_t visible = 0;
  for (TagChipView* chip : Chips(packed)) {
    if (!chip->isVisible()) continue;
    ++visible;
    lines.insert(chip->y());
    EXPECT_LE(chip->width(), 120);
  }
  // The cell's own count of shown chips must agree with the chips that are really visible, because
  // the label below is about the rest.
  EXPECT_EQ(visible, packed->shown());
  EXPECT_GT(visible, 1u);
  EXPECT_LT(visible, many.size());
  EXPECT_LE(lines.size(), 2u);
  auto* more = packed->findChild<QLabel*>("more-tags");
  ASSERT_NE(more, nullptr);
  EXPECT_TRUE(more->isVisible());
  // With five chips visible, for instance, the label reads "+7", so shown and counted tags
  // together make up the twelve.
  EXPECT_EQ(more->text().toStdString(), "+" + std::to_string(many.size() - visible));
}

TEST_F(ProfilesViewsTest, TheTagEditorSavesItsDraftAndTheTypedTag) {
  const db::Profile tagged = Create("Tagged", [](db::Profile& p) {
    p.tags = std::vector<std::string>{"a", " a", "b"};
  });
  Create("Other", [](db::Profile& p) { p.tags = std::vector<std::string>{"vip"}; });
  Show(1400);
  QWidget* row = nullptr;
  for (QWidget* r : Rows()) {
    if (r->findChild<QAbstractButton*>("name")->accessibleName() == "Edit Configuration Tagged") row = r;
  }
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row->findChild<QAbstractButton*>("tags"), Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popover = QApplication::activePopupWidget();
  const auto draft = [&] {
    int n = 0;
    if (QWidget* box = popover->findChild<QWidget*>("tag-draft")) {
      for (TagChipView* chip : Chips(box)) n += chip->isVisibleTo(popover);
    }
    return n;
  };
  EXPECT_EQ(draft(), 2);
  EXPECT_EQ(popover->findChild<QLabel*>("tags-count")->text(), "2 selected");
  auto* search = popover->findChild<SearchField*>("tag-search");
  ASSERT_NE(search, nullptr);
  QTest::keyClicks(search->input(), "new");
  Settle();
  auto* create = popover->findChild<QAbstractButton*>("create");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->findChild<QLabel*>("create-text")->text(), "Create “new”");
  QTest::keyClick(search->input(), Qt::Key_Return);
  Settle();
  EXPECT_EQ(view_->page().tag_editor.draft, (std::vector<std::string>{"a", "b", "new"}));
  EXPECT_EQ(search->text(), "");
  auto* vip = popover->findChild<QAbstractButton*>("vip");
  ASSERT_NE(vip, nullptr);
  QTest::mouseClick(vip, Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return draft() == 4; }));
  // The focus stayed on the option clicked: back to the search to type.
  QTest::mouseClick(search->input(), Qt::LeftButton);
  QTest::keyClicks(search->input(), "later");
  Settle();
  testing::SaveGrab(*popover, "tag-editor");
  // While a save runs, Escape does not dismiss the editor.
  view_->page().tag_editor.saving = true;
  QTest::keyClick(search->input(), Qt::Key_Escape);
  Settle();
  EXPECT_EQ(QApplication::activePopupWidget(), popover);
  EXPECT_TRUE(view_->page().tag_editor.open);
  view_->page().tag_editor.saving = false;

  QTest::mouseClick(popover->findChild<QAbstractButton*>("save"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return !view_->page().tag_editor.open; }));
  EXPECT_EQ(Stored(tagged.id).tags, (std::vector<std::string>{"a", "b", "new", "vip", "later"}));
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() == nullptr; }));
}

// Starts with the filter's popover and goes on to the tag manager, to show that a tag deleted in
// one also leaves the other.
TEST_F(ProfilesViewsTest, TheTagFilterAndTheManagerShareThePagesTags) {
  Create("One", [](db::Profile& p) { p.tags = std::vector<std::string>{"a", "b"}; });
  Create("Two", [](db::Profile& p) { p.tags = std::vector<std::string>{"b"}; });
  Show(1400);
  auto* button = view_->findChild<TagFilterButton*>("tag-filter");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->label(), "Tags");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popover = QApplication::activePopupWidget();
  EXPECT_EQ(popover->findChild<QLabel*>("tag-count")->text(), "2 tags");
  QTest::mouseClick(popover->findChild<QAbstractButton*>("a"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return view_->page().filter_tags == std::vector<std::string>{"a"}; }));
  Settle();
  // The popover stays open after the first choice, so the second click goes to the same window.
  QTest::mouseClick(popover->findChild<QAbstractButton*>("b"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] { return view_->page().filter_tags.size() == 2; }));
  Frame();
  EXPECT_EQ(button->label(), "a · b");
  EXPECT_EQ(button->toolTip(), "a · b");
  popover->close();
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() == nullptr; }));
  Frame();
  // Two chosen tags narrow the list to profiles that have both: only "One" has "a" and "b", while
  // "Two" has just "b".
  EXPECT_EQ(view_->shown().size(), 1u);

  // The manager deletes "a" everywhere; the filter lets it go.
  view_->page().tag_manager.Open();
  Frame();
  QWidget* panel = nullptr;
  // The panel is searched among the application's widgets by name, so the test does not depend on
  // which widget is its parent.
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == "tag-manager") panel = w;
  }
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->findChild<QLabel*>("tag-total")->text(), "2");
  QWidget* row_a = panel->findChild<QWidget*>("a");
  ASSERT_NE(row_a, nullptr);
  QTest::mouseClick(row_a->findChild<QAbstractButton*>("delete"), Qt::LeftButton);
  Frame();
  // The first click only asks: the tag is pending until the confirmation is answered, and nothing
  // has been deleted yet.
  ASSERT_TRUE(view_->page().tag_manager.pending.has_value());
  QWidget* confirm = nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == "tag-delete") confirm = w;
  }
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isVisible());
  QTest::mouseClick(confirm->findChild<QAbstractButton*>("confirm-delete"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] {
    // Running a frame on each try lets the dialogs follow the job, so that the confirmation has
    // closed by the time the wait ends.
    Frame();
    return !view_->page().tag_manager.Busy();
  }));
  EXPECT_FALSE(confirm->isVisible());
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(view_->page().filter_tags, std::vector<std::string>{"b"});
  EXPECT_EQ(panel->findChild<QLabel*>("tag-total")->text(), "1");
  // The row must really be gone and not just hidden. That can be checked here because Frame
  // carries out the deferred deletes.
  EXPECT_EQ(panel->findChild<QWidget*>("a"), nullptr);
  // With "a" dropped from the filter only "b" is left, and both profiles have it. A filter that
  // still held the deleted tag would show none.
  EXPECT_EQ(view_->shown().size(), 2u);
  QTest::mouseClick(panel->findChild<QAbstractButton*>("close-footer"), Qt::LeftButton);
  Frame();
  EXPECT_FALSE(view_->page().tag_manager.open);
  EXPECT_FALSE(panel->isVisible());
}

// The tag manager shows every tag's row whole inside its panel, also rows
// that came while it was open, and says everything in the new language at
// a switch.
TEST_F(ProfilesViewsTest, TheTagManagerShowsEveryRowAndFollowsALanguageSwitch) {
  Create("One", [](db::Profile& p) { p.tags = std::vector<std::string>{"shop"}; });
  Create("Two");
  Show(1280);
  view_->page().tag_manager.Open();
  Frame();
  // Tags arrive while it shows.
  view_->page().profiles[0].tags = std::vector<std::string>{"shop", "mail"};
  view_->page().profiles[1].tags = std::vector<std::string>{"shop", "social"};
  view_->page().Changed();
  view_->Schedule();
  Frame();
  QWidget* panel = nullptr;
  for (QWidget* w : QApplication::allWidgets()) {
    if (w->objectName() == "tag-manager") panel = w;
  }
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(panel->isVisible());
  auto* list = In<QScrollArea>(panel, "tag-list");
  ASSERT_NE(list, nullptr);
  for (const char* tag : {"shop", "mail", "social"}) {
    QWidget* row = list->widget()->findChild<QWidget*>(tag);
    ASSERT_NE(row, nullptr) << tag;
    const QRect in_list(row->mapTo(list->viewport(), QPoint(0, 0)), row->size());
    EXPECT_TRUE(list->viewport()->rect().contains(in_list))
        << tag << " at " << in_list.y() << " in " << list->viewport()->height();
    const QRect in_panel(list->mapTo(panel, QPoint(0, 0)), list->size());
    EXPECT_TRUE(panel->rect().contains(in_panel)) << "the list inside its panel";
  }
  const auto shown_texts = [&] {
    QStringList texts{panel->accessibleName()};
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      if (label->isVisible()) texts << label->text();
    }
    for (Button* button : panel->findChildren<Button*>()) texts << button->HeaderLabel();
    for (QLineEdit* edit : panel->findChildren<QLineEdit*>()) texts << edit->placeholderText();
    return texts;
  };
  for (const char* locale : {"zh-Hans", "en"}) {
    SCOPED_TRACE(locale);
    locales::SetLocale(locale);
    AnnounceLanguageChange();
    Frame();
    const QStringList texts = shown_texts();
    for (const std::string& want :
         {locales::ProfilesManageTags(), locales::ProfilesManageTagsDescription(), locales::ProfilesSearchTags(),
          locales::CommonClose(), locales::ProfilesTagUsage(2)}) {
      EXPECT_TRUE(texts.contains(QString::fromStdString(want))) << want << " in " << texts.join(" | ").toStdString();
    }
  }
  EXPECT_NE(locales::Messages("zh-Hans").ProfilesManageTags(), locales::Messages("en").ProfilesManageTags());
}

// Covers the group cell in the rows and then the filter in the toolbar, with one profile in a
// group and one outside.
TEST_F(ProfilesViewsTest, TheGroupFilterShowsTheChoiceAndItsCount) {
  const db::Group europe_group = Group("Europe");
  const db::Group* group = &europe_group;
  Create("Grouped", [&](db::Profile& p) { p.group_id = group->ID; });
  Create("Other");
  Show(1400);
  // Each row's group cell: the tile, then the name 5 px after it; without a
  // group the dash alone.
  std::map<std::string, FlatButton*> cells;
  for (QWidget* row : Rows()) cells[ShownName(row)] = dynamic_cast<FlatButton*>(In<QAbstractButton>(row, "group"));
  ASSERT_NE(cells["Grouped"], nullptr);
  ASSERT_NE(cells["Other"], nullptr);
  const QWidget* tile = cells["Grouped"]->findChild<QWidget*>("group-icon");
  ASSERT_NE(tile, nullptr);
  EXPECT_TRUE(tile->isVisibleTo(cells["Grouped"]));
  // The tile of 18 has 2 above and below it in the button of 22, and 6 before it.
  EXPECT_EQ(tile->geometry(), QRect(6, 2, 18, 18));
  EXPECT_EQ(cells["Grouped"]->shown_text(), "Europe");
  EXPECT_EQ(cells["Grouped"]->height(), 22);
  // 6 of padding, the tile's 18, the gap of 5 and 6 of padding at the end make 35; the remaining
  // 30 are the least allowed for the name.
  EXPECT_GE(cells["Grouped"]->sizeHint().width(), 6 + 18 + 5 + 6 + 30);
  const QWidget* none = cells["Other"]->findChild<QWidget*>("group-icon");
  EXPECT_TRUE(!none || !none->isVisibleTo(cells["Other"]));
  EXPECT_EQ(cells["Other"]->shown_text(), "—");
  auto* button = view_->findChild<GroupFilterButton*>("group-filter");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isVisible());
  EXPECT_EQ(button->label(), "All Groups");
  // With no group chosen the count is that of both profiles; after the choice it drops to the one
  // in "Europe".
  EXPECT_EQ(button->count(), 2);
  // The border tells whether a filter is active: the ordinary control colour now, the accent
  // colour once a group is chosen.
  EXPECT_EQ(button->border(), KitStyle{}.colors.control_border);
  EXPECT_EQ(button->width(), 156);
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
  QWidget* popover = QApplication::activePopupWidget();
  // An option is named by the group's ID and not by its name, so it can be found without knowing
  // the displayed text.
  auto* europe = popover->findChild<QAbstractButton*>(QString::fromStdString(group->ID));
  ASSERT_NE(europe, nullptr);
  EXPECT_EQ(europe->toolTip(), "Europe · 1 profile");
  EXPECT_TRUE(popover->findChild<QAbstractButton*>("all")->isChecked());
  QTest::mouseClick(europe, Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() == nullptr; }));
  Frame();
  EXPECT_EQ(view_->page().filter_group, group->ID);
  // Choosing closes the popover and must also clear the page's own flag, or the next frame could
  // take it as still open.
  EXPECT_FALSE(view_->page().group_filter_open);
  EXPECT_EQ(button->label(), "Europe");
  EXPECT_EQ(button->count(), 1);
  EXPECT_EQ(button->border(), KitStyle{}.theme.accent);
  EXPECT_EQ(view_->shown().size(), 1u);
}

// A row's proxy summary describes its proxy at once and makes its details
// card when the pointer first rests on it.
TEST_F(ProfilesViewsTest, TheProxySummaryMakesItsDetailsCardOnHover) {
  Create("One");
  Create("Two");
  Show(1400);
  ASSERT_EQ(Rows().size(), 2u);
  const auto cards = [&](QWidget* root) { return root->findChildren<QWidget*>("proxy-details-card").size(); };
  QWidget* summary = In<QWidget>(Rows()[0], "summary");
  const std::string described = summary->accessibleDescription().toStdString();
  EXPECT_FALSE(described.empty());
  // None of the rows has a details card yet; the accessible description is there without one, so
  // assistive tools need no hover.
  EXPECT_EQ(cards(view_.get()), 0);
  const QPointF at(5, 5);
  // The enter event takes the same point in the summary's, the window's and the screen's
  // coordinates.
  QEnterEvent enter(at, summary->mapTo(summary->window(), at), summary->mapToGlobal(at));
  QApplication::sendEvent(summary, &enter);
  auto* card = dynamic_cast<ProxyDetailsCard*>(summary->findChild<QWidget*>("proxy-details-card"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->isVisible());
  EXPECT_EQ(card->details().protocol, locales::CommonDirect());
  // The card is made later than the description but must say the same, so the two cannot drift
  // apart.
  EXPECT_EQ(proxies::DetailsDescription(card->details()), described);
  EXPECT_EQ(cards(view_.get()), 1);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(summary, &leave);
  EXPECT_FALSE(card->isVisible());
  QApplication::sendEvent(summary, &enter);
  EXPECT_TRUE(card->isVisible());
  // A second hover shows the first card again; a new one each time would pile up below the
  // summary.
  EXPECT_EQ(cards(summary), 1);
  card->hide();
}

TEST_F(ProfilesViewsTest, TheTrafficCellAndTheMenuOpenTheDataDialogs) {
  const db::Profile p = Create("Data");
  Show(1400);
  ASSERT_EQ(Rows().size(), 1u);
  DataDialogsHost* dialogs = view_->data_dialogs();
  ASSERT_NE(dialogs, nullptr);
  // The row's own ask for its stored totals answers first: nothing stored
  // yet keeps the dash.
  ASSERT_TRUE(Until([&] { return view_->page().totals.contains(p.id); }));
  Frame();
  auto* cell = In<QAbstractButton>(Rows().front(), "traffic");
  EXPECT_GT(cell->width(), 0);
  EXPECT_EQ(dynamic_cast<FlatButton*>(cell)->shown_text(), "—");
  // Stored totals replace the dash by the two readings, laid out in the
  // button; a name being saved gives way to its spinner.
  view_->page().totals[p.id] = {profiles::TrafficSignature(p), 2048, 1024};
  view_->page().busy_cells.insert(p.id);
  Frame();
  cell = In<QAbstractButton>(Rows().front(), "traffic");
  // The button itself paints nothing now, as the readings are child widgets; both at once would
  // draw over each other.
  EXPECT_EQ(dynamic_cast<FlatButton*>(cell)->shown_text(), "");
  for (const char* reading : {"traffic-rx", "traffic-tx"}) {
    QWidget* shown = cell->findChild<QWidget*>(reading);
    ASSERT_NE(shown, nullptr) << reading;
    EXPECT_TRUE(shown->isVisibleTo(Rows().front())) << reading;
    // geometry() is relative to the parent, so this comparison with the button's rectangle relies
    // on the readings being its direct children.
    EXPECT_TRUE(cell->rect().contains(shown->geometry())) << reading;
  }
  auto* name = In<QAbstractButton>(Rows().front(), "name");
  QWidget* spinner = name->findChild<QWidget*>("name-spinner");
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisibleTo(Rows().front()));
  EXPECT_TRUE(name->rect().contains(spinner->geometry()));
  EXPECT_EQ(ShownName(name), "");
  view_->page().busy_cells.erase(p.id);
  Frame();
  EXPECT_EQ(ShownName(In<QAbstractButton>(Rows().front(), "name")), "Data");
  cell = In<QAbstractButton>(Rows().front(), "traffic");
  QTest::mouseClick(cell, Qt::LeftButton);
  // A reference and not a copy, so the wait below sees loading change as the dialog's job
  // finishes.
  const auto& traffic = dialogs->traffic().state;
  EXPECT_TRUE(traffic.open);
  EXPECT_EQ(traffic.profile_id, p.id);
  EXPECT_EQ(traffic.title, "Data");
  EXPECT_TRUE(dialogs->traffic_dialog().is_open());
  ASSERT_TRUE(Until([&] { return !traffic.loading; }));
  dialogs->traffic().Close();
  // Close() changes the state; the dialog follows at its Refresh, which is called here directly
  // instead of waiting for a frame.
  dialogs->traffic_dialog().Refresh();
  EXPECT_FALSE(dialogs->traffic_dialog().is_open());

  QTest::mouseClick(In<QAbstractButton>(Rows().front(), "more"), Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
  auto* data = QApplication::activePopupWidget()->findChild<QAbstractButton*>("data");
  ASSERT_NE(data, nullptr);
  QTest::mouseClick(data, Qt::LeftButton);
  const auto& state = dialogs->data().state;
  EXPECT_TRUE(state.open);
  EXPECT_EQ(state.profile.id, p.id);
  EXPECT_TRUE(dialogs->data_dialog().is_open());
  ASSERT_TRUE(Until([&] {
    // The dialog's job reports back through events, so they are processed on each try.
    Settle();
    return !state.loading;
  }));
  // The dialog is still open and may have work running; it must end before the view and the
  // services it uses are destroyed.
  dialogs->WaitForJobs();
}

// The page's dialogs are made when first wanted; the delete confirmation
// made then asks, and deletes the profile it was opened for.
TEST_F(ProfilesViewsTest, TheDeleteConfirmationIsMadeWhenAskedAndDeletesItsProfile) {
  // A second profile stays in the list, so that deleting the wrong one, or both, would be noticed.
  Create("Kept");
  const db::Profile gone = Create("Gone");
  Show(1400);
  ASSERT_EQ(Rows().size(), 2u);
  for (const char* name : {"delete-profile", "delete-profiles", "launch-check", "tag-manager"}) {
    EXPECT_EQ(view_->findChild<QWidget*>(name), nullptr) << name;
  }
  QWidget* row = nullptr;
  for (QWidget* r : Rows()) {
    if (ShownName(r) == "Gone") row = r;
  }
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(In<QAbstractButton>(row, "more"), Qt::LeftButton);
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
  auto* remove = QApplication::activePopupWidget()->findChild<QAbstractButton*>("delete");
  ASSERT_NE(remove, nullptr);
  QTest::mouseClick(remove, Qt::LeftButton);
  // The menu has to be gone before the confirmation is looked at, since an open popup would take
  // the mouse clicks.
  ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() == nullptr; }));
  Frame();
  auto* confirm = view_->findChild<QWidget*>("delete-profile");
  ASSERT_NE(confirm, nullptr);
  ASSERT_TRUE(confirm->isVisible());
  QTest::mouseClick(In<QAbstractButton>(confirm, "confirm"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] {
    Frame();
    return view_->shown().size() == 1u;
  }));
  EXPECT_EQ(view_->shown().front().name, "Kept");
  EXPECT_FALSE(confirm->isVisible());
  const auto shades = view_->window()->findChildren<QWidget*>(QStringLiteral("modal-shade"));
  ASSERT_FALSE(shades.empty());
  for (QWidget* shade : shades) {
    // The shade behind the dialog may be kept for reuse, but a visible one would leave the page
    // darkened and out of reach.
    EXPECT_FALSE(shade->isVisible()) << "no shade stays over the window";
  }
  const auto stored = profile_service_->GetProfile(gone.id);
  ASSERT_TRUE(stored.has_value());
  // The result has two layers: the read itself succeeded, and the optional inside it is empty
  // because the profile no longer exists.
  EXPECT_FALSE(stored->has_value());
}

// Each delete confirmation shows its title, its message and the labels of
// both its buttons, as a person reads them.
TEST_F(ProfilesViewsTest, TheDeleteConfirmationsShowTheirTitleAndButtons) {
  Create("One");
  Create("Two");
  Show(1400);
  ASSERT_EQ(Rows().size(), 2u);
  // Each case names the dialog and gives the steps that open it with the texts expected. An ASSERT
  // inside an opening step leaves only that step; the missing dialog is then caught in the loop.
  struct Case {
    const char* dialog;
    std::function<void()> open;
    std::string title;
    std::string confirm;
  };
  const std::vector<Case> cases{
      {"delete-profile",
       [&] {
         QTest::mouseClick(In<QAbstractButton>(Rows().front(), "more"), Qt::LeftButton);
         ASSERT_TRUE(Until([] { return QApplication::activePopupWidget() != nullptr; }));
         auto* remove = QApplication::activePopupWidget()->findChild<QAbstractButton*>("delete");
         ASSERT_NE(remove, nullptr);
         QTest::mouseClick(remove, Qt::LeftButton);
       },
       "Delete Profile?", "Delete"},
      {"delete-profiles",
       [&] {
         // Selecting straight in the page's map replaces two clicks on boxes, and the frame after
         // it brings up the button for the batch.
         for (const db::Profile& p : view_->page().profiles) view_->page().selected[p.id] = true;
         Frame();
         QTest::mouseClick(In<QAbstractButton>(view_.get(), "batch-delete"), Qt::LeftButton);
       },
       "Delete 2 profiles?", "Delete All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    c.open();
    Frame();
    QWidget* dialog = view_->window()->findChild<QWidget*>(c.dialog);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    QStringList labels;
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
      if (label->isVisible()) labels << label->text();
    }
    EXPECT_TRUE(labels.contains(QString::fromStdString(c.title))) << labels.join(" | ").toStdString();
    EXPECT_TRUE(labels.contains("This action cannot be undone.")) << labels.join(" | ").toStdString();
    // What a kit button paints is its label.
    EXPECT_EQ(In<Button>(dialog, "cancel")->HeaderLabel(), "Cancel");
    EXPECT_EQ(In<Button>(dialog, "confirm")->HeaderLabel(), QString::fromStdString(c.confirm));
    // Escape must cancel without deleting. The second case depends on it, as its title counts the
    // two profiles still there.
    QTest::keyClick(dialog, Qt::Key_Escape);
    Frame();
    EXPECT_FALSE(dialog->isVisible());
  }
}

TEST_F(ProfilesViewsTest, TheLaunchCheckDialogShowsTheQueuesState) {
  // No profiles are needed: the dialog shows whatever the launch queue holds, so the test writes
  // the queue's fields and runs a frame after each change.
  Show(1280);
  profiles::LaunchChecks& queue = view_->page().launch();
  ProfilesLaunchDialog* dialog = view_->launch_dialog();
  EXPECT_FALSE(dialog->is_open()) << "nothing while the queue is idle";

  // Starting: the six stages, the first one checking.
  queue.starting = true;
  Frame();
  ASSERT_TRUE(dialog->is_open());
  QWidget* panel = dialog->panel();
  EXPECT_EQ(In<QLabel>(panel, "launch-profile")->text(), "Preparing profile checks…");
  EXPECT_EQ(In<QLabel>(panel, "launch-state")->text(), "Checking before launch…");
  // There is no job yet while starting, so the count shows the expected total of six with none
  // done.
  EXPECT_EQ(In<QLabel>(panel, "launch-count")->text(), "0 / 6");
  EXPECT_EQ(In<QWidget>(panel, "launch-checks")->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly).size(),
            6);

  // Ready with one warning: the issue card and an enabled confirmation.
  services::ProfileLaunchCheck job;
  job.id = "job1";
  job.profile_name = "Shop";
  job.display_id = 12;
  job.status = "ready";
  job.completed = 6;
  job.total = 6;
  job.warning_count = 1;
  for (const char* id : {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}) {
    // Five checks pass and only "network" warns, so the dialog has to split them into one issue
    // card and a folded group.
    job.checks.push_back({.id = id,
                          .title = id,
                          .status = std::string(id) == "network" ? "warning" : "passed",
                          .message = std::string(id) == "network" ? "WebRTC may expose the real IP" : "",
                          .message_i18n = std::nullopt});
  }
  queue.starting = false;
  queue.job = job;
  Frame();
  EXPECT_EQ(In<QLabel>(panel, "launch-profile")->text(), "#12  Shop");
  EXPECT_NE(panel->findChild<QWidget*>("issue-network"), nullptr);
  EXPECT_NE(panel->findChild<QWidget*>("launch-passed"), nullptr) << "the passed checks fold away";
  auto* confirm = In<Button>(panel, "launch-confirm");
  EXPECT_TRUE(confirm->isVisible());
  EXPECT_TRUE(confirm->isEnabled());
  auto* restore = In<Button>(panel, "launch-restore");
  EXPECT_TRUE(restore->isVisible());
  // Visible but disabled: the button keeps its place in the row while there is nothing to restore.
  EXPECT_FALSE(restore->isEnabled()) << "the job offers no restore";
  EXPECT_FALSE(In<Button>(panel, "launch-retry")->isVisible());
  testing::SaveGrab(*panel, "launch-check");

  // Left open across a language switch, it is titled in the new language.
  for (const char* locale : {"zh-Hans", "en"}) {
    locales::SetLocale(locale);
    AnnounceLanguageChange();
    Frame();
    // The title is compared with the message of the current language, read after the switch, both
    // on the label and for assistive tools.
    EXPECT_EQ(In<QLabel>(panel, "launch-title")->text().toStdString(), locales::LaunchCheckTitle()) << locale;
    EXPECT_EQ(panel->accessibleName().toStdString(), locales::LaunchCheckTitle()) << locale;
  }

  // Without a job, and with starting already false, nothing keeps the dialog open.
  queue.job.reset();
  Frame();
  EXPECT_FALSE(dialog->is_open());
}

// The fingerprint's changes as a heading and chips; each profile's checks
// from the top; a launch that failed after its checks leads with the
// kernel's reason under its own title, in a body as tall as it needs.
TEST_F(ProfilesViewsTest, TheLaunchCheckDialogShowsChangesAndLeadsWithALaunchFailure) {
  Show(1280);
  profiles::LaunchChecks& queue = view_->page().launch();
  ProfilesLaunchDialog* dialog = view_->launch_dialog();
  const auto job_of = [](const std::string& profile, const std::string& status, bool changed) {
    services::ProfileLaunchCheck job;
    job.id = "job-" + profile;
    job.profile_id = profile;
    job.profile_name = profile;
    job.status = status;
    job.completed = 6;
    job.total = 6;
    job.warning_count = changed ? 1 : 0;
    for (const char* id : {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}) {
      const bool warned = changed && std::string(id) == "fingerprint";
      job.checks.push_back(
          {.id = id,
           .title = id,
           .status = warned ? "warning" : "passed",
           .message = warned ? "指纹配置与上次成功启动不同：CPU、RAM、WebGL 图像、字体；确认后使用新指纹" : "",
           .message_i18n = std::nullopt});
    }
    return job;
  };
  queue.job = job_of("first", "ready", true);
  queue.show_passed = true;
  Frame();
  ASSERT_TRUE(dialog->is_open());
  QWidget* panel = dialog->panel();
  EXPECT_EQ(In<QLabel>(panel, "change-title")->text(), "Fingerprint differs from the last successful launch");
  EXPECT_EQ(In<QLabel>(panel, "change-count")->text(), "4 changed fields");
  QStringList chips;
  for (QLabel* chip : panel->findChildren<QLabel*>("change-field")) chips << chip->text();
  EXPECT_EQ(chips, (QStringList{"CPU", "RAM", "WebGL image", "Fonts"})) << "translated for display";
  EXPECT_EQ(panel->findChildren<QLabel*>("change-category").size(), 3);
  testing::SaveGrab(*panel, "launch-check-changes");

  auto* body = In<QScrollArea>(panel, "launch-body");
  body->verticalScrollBar()->setValue(body->verticalScrollBar()->maximum());
  queue.job = job_of("second", "ready", true);
  Frame();
  EXPECT_EQ(body->verticalScrollBar()->value(), 0) << "the next profile starts at the top";

  queue.job = job_of("second", "error", false);
  queue.err = "kernel exited with status 1";
  queue.launch_failed = true;
  queue.show_passed = false;
  Frame();
  EXPECT_EQ(In<QLabel>(panel, "launch-state")->text(), "Launch failed");
  QWidget* notice = In<QWidget>(panel, "launch-failure");
  EXPECT_EQ(In<QLabel>(notice, "notice-text")->text(), "kernel exited with status 1");
  QWidget* checks = In<QWidget>(panel, "launch-checks");
  EXPECT_LT(notice->mapTo(panel, QPoint(0, 0)).y(), checks->mapTo(panel, QPoint(0, 0)).y()) << "the reason first";
  // Everything fits at this window's height: the body scrolls nothing.
  EXPECT_EQ(body->verticalScrollBar()->maximum(), 0);
  testing::SaveGrab(*panel, "launch-check-failed");

  queue.job.reset();
  queue.err.clear();
  queue.launch_failed = false;
  Frame();
  EXPECT_FALSE(dialog->is_open());
}

TEST_F(ProfilesViewsTest, TheGridFitsTheAreaAndKeepsItsFirstCardInView) {
  std::vector<db::Group> made;
  for (int i = 1; i <= 14; ++i) made.push_back(Group("Group " + std::to_string(i)));
  groups_ = std::make_unique<GroupsPageView>(Env());
  groups_->Restyle(KitStyle{});
  groups_->resize(800, 500);
  groups_->show();
  ASSERT_TRUE(testing::WaitUntil([&] { return groups_->page().loaded && !groups_->page().loading; }));
  Area(560, 260);
  EXPECT_EQ(groups_->layout_state().columns, 2);
  // Three rows need 3 × 74 + 2 × 12 = 246 of the 260; a fourth would need 332. Two columns by
  // three rows make six cards to a page.
  EXPECT_EQ(groups_->layout_state().rows, 3);
  ASSERT_EQ(Cards().size(), 6u);
  // Two columns share the area's 560 with a gap of 12: cards of 274 × 74,
  // rows 86 apart.
  std::set<std::pair<int, int>> places;
  for (QWidget* card : Cards()) {
    EXPECT_EQ(card->size(), QSize(274, 74));
    places.insert({card->x(), card->y()});
  }
  // The first card starts at the padding of 24 and 16; the second column follows at 24 + 274 + 12
  // = 310 and the rows at steps of 86. A set is compared, so the order of the children plays no
  // part.
  EXPECT_EQ(places, (std::set<std::pair<int, int>>{{24, 16}, {310, 16}, {24, 102}, {310, 102}, {24, 188}, {310, 188}}));
  testing::SaveGrab(*groups_, "groups");

  // On the third page the 13th group leads; a wider area keeps it shown.
  groups_->page().page = 3;
  Area(560, 260);
  const auto shown = [&](const std::string& name) {
    for (QWidget* card : Cards()) {
      if (card->accessibleName().toStdString() == name) return true;
    }
    return false;
  };
  ASSERT_TRUE(shown("Group 13"));
  // Three columns make nine cards to a page, so an entry at index 12 moves from page 3 to page 2.
  // The page number has to be worked out again from the first card shown; keeping the number would
  // lose it.
  Area(840, 260);
  EXPECT_EQ(groups_->layout_state().columns, 3);
  EXPECT_TRUE(shown("Group 13"));

  // A new group starts with the first swatch, "#6366f1".
  QWidget* create = groups_->findChild<QWidget*>("new");
  ASSERT_NE(create, nullptr);
  QTest::mouseClick(create, Qt::LeftButton);
  groups_->Refresh();
  QCoreApplication::processEvents();
  QWidget* swatches = groups_->window()->findChild<QWidget*>("swatches");
  ASSERT_NE(swatches, nullptr);
  std::vector<QAbstractButton*> buttons;
  // The list is built anew on each try, because the swatches may become visible only after the
  // form has been laid out.
  ASSERT_TRUE(testing::WaitUntil([&] {
    buttons.clear();
    for (auto* b : swatches->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (b->isVisible()) buttons.push_back(b);
    }
    return buttons.size() == 15;
  }));
  ASSERT_EQ(buttons.size(), 15u);
  // The name is compared in lower case, as the swatch carries the colour with capital letters.
  EXPECT_EQ(buttons.front()->objectName().toLower(), "#6366f1");
  EXPECT_TRUE(buttons.front()->isChecked());
}

TEST_F(ProfilesViewsTest, TheIconPickerOffersEveryTileAndAnUpload) {
  base::testing::TempDir dir;
  const QString image = QString::fromStdString(dir.path()) + "/wide.png";
  // Twice as wide as high and larger than any icon shown here, so the upload cannot simply be used
  // in the shape it comes in.
  QImage wide(1024, 512, QImage::Format_RGBA8888);
  wide.fill(Qt::red);
  ASSERT_TRUE(wide.save(image, "PNG"));
  int dialogs = 0;
  profiles::PageEnv env = Env();
  // Replaces the system's file dialog: it answers at once with the prepared image and counts how
  // often it was asked.
  env.open_image = [&](std::string_view, std::function<void(base::Result<std::string>)> done) {
    ++dialogs;
    done(image.toStdString());
  };
  QWidget window;
  // The ASSERTs inside the helper leave only the helper, so this wrapper is what stops the test if
  // the form did not open.
  ASSERT_NO_FATAL_FAILURE(OpenNewGroupForm(window, std::move(env)));
  QWidget* trigger = In<QWidget>(&window, "icon-picker-trigger");
  ASSERT_NE(trigger, nullptr);
  ASSERT_TRUE(testing::WaitUntil([&] { return trigger->isVisible(); }));
  QWidget* popup = In<QWidget>(&window, "icon-picker-popup");
  ASSERT_NE(popup, nullptr);
  EXPECT_FALSE(popup->isVisible());
  const auto tiles = [&] {
    std::vector<QAbstractButton*> out;
    for (auto* b : popup->findChildren<QAbstractButton*>()) {
      if (b->property("icon-tile").toBool() && b->isVisible()) out.push_back(b);
    }
    return out;
  };
  QTest::mouseClick(trigger, Qt::LeftButton);
  // The tiles are counted inside the wait, since the popover can be visible a moment before its
  // tiles are.
  ASSERT_TRUE(testing::WaitUntil([&] { return popup->isVisible() && tiles().size() == 47; }));
  EXPECT_LE(popup->width(), 480);
  EXPECT_GE(popup->y(), 0);
  // The popover is a part of the window and would be cut off at its edges, so it has to fit
  // between the top and the bottom.
  EXPECT_LE(popup->geometry().bottom(), window.height());
  QAbstractButton* folder = popup->findChild<QAbstractButton*>("folder");
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->isChecked());

  // A tile closes the popover and shows at once on the trigger.
  QAbstractButton* github = popup->findChild<QAbstractButton*>("github");
  ASSERT_NE(github, nullptr);
  QTest::mouseClick(github, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !popup->isVisible(); }));
  // The choice is held in the open form; nothing has been saved to the group service at this
  // point.
  EXPECT_EQ(groups_->page().form->group.Icon, "github");
  auto* tile = trigger->findChild<GroupIconTile*>();
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->tile().kind, GroupTile::Kind::kBrand);

  // An uploaded image becomes a custom icon.
  QTest::mouseClick(trigger, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return popup->isVisible(); }));
  QWidget* upload = popup->findChild<QWidget*>("upload");
  ASSERT_NE(upload, nullptr);
  QTest::mouseClick(upload, Qt::LeftButton);
  // Preparing the image takes place after the dialog's answer, so both the end of the work and the
  // closing of the popover are waited for.
  ASSERT_TRUE(testing::WaitUntil([&] { return !groups_->page().form->picker.processing && !popup->isVisible(); }));
  EXPECT_EQ(dialogs, 1);
  // The icon is stored as text with the PNG data inside it, so the group does not depend on the
  // file in the temporary directory.
  EXPECT_TRUE(groups_->page().form->group.Icon.starts_with("data:image/png;base64,"));
  ASSERT_TRUE(testing::WaitUntil([&] { return tile->tile().kind == GroupTile::Kind::kCustom; }));
  // Must come before the end of the test: window is a local variable and would otherwise delete
  // its child, the view, while groups_ still points to it.
  groups_.reset();
}

TEST_F(ProfilesViewsTest, TheIconPickerClosesOnAnOutsideClickOrEscapeAndSpinsWhilePreparing) {
  base::testing::TempDir dir;
  const QString image = QString::fromStdString(dir.path()) + "/square.png";
  QImage square(64, 64, QImage::Format_RGBA8888);
  square.fill(Qt::blue);
  ASSERT_TRUE(square.save(image, "PNG"));
  // The file dialog answers when the test says so.
  std::function<void(base::Result<std::string>)> answer;
  profiles::PageEnv env = Env();
  env.open_image = [&](std::string_view, std::function<void(base::Result<std::string>)> done) {
    // The callback is kept instead of called, which holds the picker in its preparing state for as
    // long as the checks need.
    answer = std::move(done);
  };
  QWidget window;
  ASSERT_NO_FATAL_FAILURE(OpenNewGroupForm(window, std::move(env)));
  QWidget* form = In<QWidget>(&window, "group-form");
  QWidget* panel = In<QWidget>(form, "modal-panel");
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(panel->width(), 600);
  QWidget* trigger = In<QWidget>(&window, "icon-picker-trigger");
  QWidget* popup = In<QWidget>(&window, "icon-picker-popup");
  QWidget* name = In<QLineEdit>(panel, "group-name");
  const auto open = [&] {
    QTest::mouseClick(trigger, Qt::LeftButton);
    return testing::WaitUntil([&] { return popup->isVisible(); });
  };

  // Escape closes the popover and leaves the form open.
  ASSERT_TRUE(open());
  // The key goes to the name field inside the form, so both the popover and the form could react.
  // Only the popover may: one Escape closes one layer.
  QTest::keyClick(name, Qt::Key_Escape);
  ASSERT_TRUE(testing::WaitUntil([&] { return !popup->isVisible(); }));
  EXPECT_FALSE(groups_->page().form->picker.open);
  EXPECT_TRUE(groups_->page().form->open);
  EXPECT_TRUE(panel->isVisible());

  // A press elsewhere in the window closes it; one inside keeps it.
  ASSERT_TRUE(open());
  // A point near the popover's corner, a press inside it that is not aimed at a tile.
  QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(4, 4));
  Settle();
  EXPECT_TRUE(popup->isVisible());
  // The title belongs to the form, so this press is outside the popover but inside the dialog; it
  // must close the first without closing the second.
  QTest::mouseClick(In<QWidget>(panel, "form-title"), Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return !popup->isVisible(); }));
  EXPECT_TRUE(panel->isVisible());

  // While the image is prepared: the spinner and its line, Save blocked.
  ASSERT_TRUE(open());
  QTest::mouseClick(In<QWidget>(popup, "upload"), Qt::LeftButton);
  // The test can go on only when the picker has handed over its callback; calling an empty
  // std::function would throw.
  ASSERT_TRUE(testing::WaitUntil([&] { return answer != nullptr; }));
  groups_->Refresh();
  Settle();
  QWidget* processing = In<QWidget>(&window, "icon-picker-processing");
  EXPECT_TRUE(processing->isVisible());
  auto* spinner = processing->findChild<LoadingIndicator*>();
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->size(), QSize(12, 12));
  EXPECT_EQ(spinner->accessibleName().toStdString(), locales::GroupsProcessingIcon());
  // Saving now would store the group without the image being prepared, and a second opening of the
  // picker could start another one, so both controls are blocked.
  EXPECT_FALSE(In<QWidget>(panel, "save")->isEnabled());
  EXPECT_FALSE(trigger->isEnabled());
  answer(image.toStdString());
  ASSERT_TRUE(testing::WaitUntil([&] { return !groups_->page().form->picker.processing && !processing->isVisible(); }));
  EXPECT_TRUE(groups_->page().form->group.Icon.starts_with("data:image/png;base64,"));
  EXPECT_TRUE(In<QWidget>(panel, "save")->isEnabled());

  // A narrow window narrows the form to 94 % of it, within the modal frame's margins.
  window.resize(500, 700);
  // The view is resized by hand along with its window, because it is a plain child and no layout
  // would stretch it.
  groups_->resize(500, 700);
  // 94 % of 500 is 470, but the frame also keeps a margin of five spacings on each side. The
  // smaller value wins: with a spacing of 4, for example, 500 - 40 = 460.
  const int narrow = std::min(470, 500 - static_cast<int>(10 * KitStyle{}.spacing()));
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->width() == narrow; })) << panel->width();
  groups_.reset();
}

TEST_F(ProfilesViewsTest, TheGroupFormLabelsItsRowsAndSavesOnEnter) {
  QWidget window;
  ASSERT_NO_FATAL_FAILURE(OpenNewGroupForm(window, Env()));
  QWidget* panel = In<QWidget>(In<QWidget>(&window, "group-form"), "modal-panel");
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(In<QLabel>(panel, "form-title")->text().toStdString(), locales::GroupsNew());
  for (const std::string& label : {locales::GroupsIconLabel(), locales::CommonName(), locales::CommonColor()}) {
    // The labels carry their own text as object name, so the lookup itself already proves the
    // text; the equal width of 64 keeps the fields lined up.
    auto* text = panel->findChild<QLabel*>(QString::fromStdString(label));
    ASSERT_NE(text, nullptr) << label;
    EXPECT_EQ(text->width(), 64) << label;
  }
  auto* save = In<Button>(panel, "save");
  EXPECT_EQ(save->text().toStdString(), locales::CommonCreate());
  auto* swatch = panel->findChild<QAbstractButton*>("#6366F1");
  ASSERT_NE(swatch, nullptr);
  EXPECT_EQ(swatch->size(), QSize(21, 21));
  EXPECT_EQ(swatch->toolTip(), QStringLiteral("#6366F1"));
  testing::SaveGrab(*panel, "group-form");

  // Enter saves: a blank name is refused in the form, a name creates the group.
  auto* name = In<QLineEdit>(panel, "group-name");
  // Spaces alone must count as no name. The form stays open with its error, so the next attempt is
  // made in the same field.
  QTest::keyClicks(name, "   ");
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(testing::WaitUntil([&] { return In<QLabel>(panel, "form-error")->isVisible(); }));
  EXPECT_EQ(In<QLabel>(panel, "form-error")->text().toStdString(), locales::CommonNameRequired());
  // The spaces typed before are still in the field and are removed, so that the second attempt
  // tests its own text.
  name->clear();
  QTest::keyClicks(name, " Shops ");
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(testing::WaitUntil([&] { return !groups_->page().form->open && !panel->isVisible(); }));
  // The spaces around the name were trimmed, and the new group is last in the page's list.
  ASSERT_EQ(groups_->page().groups.back().Name, "Shops");

  // Editing it offers Save.
  groups_->page().OpenEdit(groups_->page().groups.back());
  groups_->Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
  EXPECT_EQ(In<QLabel>(panel, "form-title")->text().toStdString(), locales::GroupsEdit());
  // The same button is used for creating and editing and only changes its caption, so the pointer
  // fetched for the new group still holds.
  EXPECT_EQ(save->text().toStdString(), locales::CommonSave());
  groups_.reset();
}

// The groups page's states under both themes: the first read's loading
// state, the empty states with and without a search, the error banner with
// Retry and Dismiss, and the overlay beneath the form (the dark theme's
// only) and beneath the delete confirmation (always).
TEST_F(ProfilesViewsTest, TheGroupsPagesStatesAndOverlaysInBothThemes) {
  // Without the built-in groups: the page starts with none.
  auto seeded = group_service_->ListGroups();
  ASSERT_TRUE(seeded.has_value());
  for (const db::Group& g : *seeded) ASSERT_TRUE(group_service_->DeleteGroup(g.ID).ok()) << g.Name;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string theme = dark ? "-dark" : "";
    KitStyle style;
    style.theme = WrenTheme(dark);
    style.colors = RawDesignColors(style.theme);
    // A new view for each theme, because the loading state belongs to the first read and could not
    // be seen again on one that has loaded.
    groups_ = std::make_unique<GroupsPageView>(Env());
    groups_->Restyle(style);
    groups_->resize(900, 600);
    groups_->show();
    GroupsPageView& view = *groups_;
    // Shades may stay around hidden, so only visible ones are counted: 0 means no overlay, 1 a
    // single one beneath the open dialog.
    const auto visible_shades = [&] {
      int n = 0;
      for (QWidget* shade : view.findChildren<QWidget*>("modal-shade")) n += shade->isVisible();
      return n;
    };

    // The first frame starts the read: a spinner of 22 over "Loading…".
    view.Refresh();
    // Checked right after Refresh and before any wait, as the read could finish as soon as events
    // are processed.
    ASSERT_TRUE(view.page().loading);
    QWidget* loading = In<QWidget>(&view, "groups-loading");
    EXPECT_TRUE(loading->isVisible());
    EXPECT_EQ(loading->findChild<LoadingIndicator*>()->size(), QSize(22, 22));
    EXPECT_EQ(In<QLabel>(loading, "groups-loading-text")->text().toStdString(), locales::CommonLoading());
    QWidget* empty = In<QWidget>(&view, "groups-empty");
    EXPECT_FALSE(empty->isVisible());
    EXPECT_FALSE(In<IconButton>(&view, "groups-refresh")->isEnabled()) << "refresh waits for the read";
    testing::SaveGrab(view, "groups-loading" + theme);

    // No groups at all: "No groups yet", its hint and "New Group"; the
    // footer's range is empty and neither page button works.
    ASSERT_TRUE(testing::WaitUntil([&] { return view.page().loaded && !view.page().loading; }));
    view.Refresh();
    EXPECT_FALSE(loading->isVisible());
    ASSERT_TRUE(empty->isVisible()) << view.page().groups.size() << " groups; " << view.page().err;
    EXPECT_EQ(In<QLabel>(empty, "groups-empty-title")->text().toStdString(), locales::GroupsEmpty());
    EXPECT_EQ(In<QLabel>(empty, "groups-empty-hint")->text().toStdString(), locales::GroupsHint());
    EXPECT_EQ(In<QLabel>(empty, "groups-empty-icon")->size(), QSize(26, 26));
    EXPECT_FALSE(In<QWidget>(empty, "groups-clear")->isVisible());
    auto* create = In<Button>(empty, "groups-empty-new");
    ASSERT_TRUE(create->isVisible());
    EXPECT_EQ(create->text().toStdString(), locales::GroupsNew());
    // An empty list has no first entry, so the range starts at 0 and not at 1.
    EXPECT_EQ(In<QLabel>(&view, "groups-range")->text(), QStringLiteral("0–0 / 0"));
    EXPECT_FALSE(In<QWidget>(&view, "previous")->isEnabled());
    EXPECT_FALSE(In<QWidget>(&view, "next")->isEnabled());
    EXPECT_TRUE(In<QWidget>(&view, "groups-refresh")->isEnabled());
    testing::SaveGrab(view, "groups-empty" + theme);

    // Its button opens the form; the overlay beneath is the dark theme's only.
    QTest::mouseClick(create, Qt::LeftButton);
    view.Refresh();
    Settle();
    ASSERT_TRUE(view.page().form && view.page().form->open);
    QWidget* panel = In<QWidget>(In<QWidget>(&view, "group-form"), "modal-panel");
    ASSERT_TRUE(testing::WaitUntil([&] { return panel->isVisible(); }));
    // In the light theme the form opens without an overlay, so the count stays 0 there even though
    // a dialog is open.
    EXPECT_EQ(visible_shades(), dark ? 1 : 0);
    // A blank name: the error under the rows, a status in the danger frame.
    auto* name = In<QLineEdit>(panel, "group-name");
    QTest::keyClick(name, Qt::Key_Return);
    view.Refresh();
    auto* error = In<QLabel>(panel, "form-error");
    ASSERT_TRUE(testing::WaitUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text().toStdString(), locales::CommonNameRequired());
    // The role lets a screen reader announce the error as a status without the focus moving to it.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(error)->role(), QAccessible::StatusBar);
    // One text line of 18 with 10 above and below gives at least 38; a longer message may wrap and
    // be higher.
    EXPECT_GE(error->height(), 18 + 2 * 10);
    testing::SaveGrab(view, "group-form-error" + theme);
    QTest::mouseClick(In<QWidget>(panel, "cancel"), Qt::LeftButton);
    view.Refresh();
    ASSERT_TRUE(testing::WaitUntil([&] { return !panel->isVisible(); }));
    EXPECT_EQ(visible_shades(), 0);

    // A search that matches nothing: "No matching groups" and "Clear search",
    // which empties the search and returns to page 1.
    const db::Group shops = Group("Shops");
    view.page().Invalidate();
    ASSERT_TRUE(testing::WaitUntil([&] {
      view.Refresh();
      return view.page().loaded && view.page().groups.size() == 1;
    }));
    EXPECT_FALSE(empty->isVisible());
    auto* search = In<SearchField>(&view, "search");
    QTest::keyClicks(search->input(), "zzz");
    view.Refresh();
    ASSERT_TRUE(empty->isVisible());
    EXPECT_EQ(In<QLabel>(empty, "groups-empty-title")->text().toStdString(), locales::GroupsNoResults());
    EXPECT_EQ(In<QLabel>(empty, "groups-empty-hint")->text().toStdString(), locales::GroupsNoResultsHint());
    // A search without results offers to clear it; the button for a new group belongs to the truly
    // empty page only.
    EXPECT_FALSE(In<QWidget>(empty, "groups-empty-new")->isVisible());
    auto* clear = In<Button>(empty, "groups-clear");
    ASSERT_TRUE(clear->isVisible());
    EXPECT_EQ(clear->text().toStdString(), locales::GroupsClearSearch());
    testing::SaveGrab(view, "groups-no-results" + theme);
    // The page number is moved off 1 by hand, so that the reset by "Clear search" can be seen.
    view.page().page = 2;
    QTest::mouseClick(clear, Qt::LeftButton);
    view.Refresh();
    EXPECT_EQ(view.page().query, "");
    EXPECT_EQ(search->text(), "");
    EXPECT_EQ(view.page().page, 1);
    EXPECT_FALSE(empty->isVisible());
    ASSERT_EQ(Cards().size(), 1u);

    // A failed read: its text in the banner over the cards, which stay;
    // Dismiss hides it, Retry reads again.
    const auto fail = [&] {
      // Hands the page a failed result under its current epoch, as a read that has just ended
      // would. The empty list passed along must not replace the groups already shown.
      view.page().ApplyData(view.page().epoch, {}, base::Error::New("the groups could not be read"));
      view.Refresh();
    };
    fail();
    QWidget* banner = In<QWidget>(&view, "groups-error");
    ASSERT_TRUE(banner->isVisible());
    auto* text = In<QLabel>(banner, "groups-error-text");
    EXPECT_EQ(text->text(), "the groups could not be read");
    // The full text is in the tooltip as well, so a message too long for the banner can still be
    // read.
    EXPECT_EQ(text->toolTip(), text->text());
    EXPECT_EQ(In<Button>(banner, "groups-retry")->text().toStdString(), locales::ApiRetry());
    EXPECT_EQ(In<IconButton>(banner, "groups-dismiss")->accessibleName().toStdString(), locales::CommonDismiss());
    EXPECT_EQ(Cards().size(), 1u);
    testing::SaveGrab(view, "groups-error" + theme);
    // Both edges are converted to the view's coordinates: the grid must begin at or below the
    // banner's lower edge.
    EXPECT_GE(view.grid()->mapTo(&view, QPoint(0, 0)).y(), banner->mapTo(&view, QPoint(0, banner->height())).y())
        << "the banner stands above the cards";
    QTest::mouseClick(In<QWidget>(banner, "groups-dismiss"), Qt::LeftButton);
    view.Refresh();
    EXPECT_TRUE(view.page().err.empty());
    EXPECT_FALSE(banner->isVisible());
    // Dismiss has cleared the first error, so the failure is repeated to have a banner for Retry.
    fail();
    ASSERT_TRUE(banner->isVisible());
    QTest::mouseClick(In<QWidget>(banner, "groups-retry"), Qt::LeftButton);
    // The read must start with the click itself, not at the next frame.
    EXPECT_TRUE(view.page().loading);
    ASSERT_TRUE(testing::WaitUntil([&] {
      view.Refresh();
      return view.page().loaded && !view.page().loading;
    }));
    EXPECT_FALSE(banner->isVisible());

    // The delete confirmation has the overlay in both themes.
    ASSERT_EQ(Cards().size(), 1u);
    QTest::mouseClick(In<QWidget>(Cards().front(), "delete"), Qt::LeftButton);
    view.Refresh();
    ASSERT_TRUE(view.page().delete_open);
    EXPECT_EQ(visible_shades(), 1);
    testing::SaveGrab(view, "groups-delete" + theme);
    // The confirmation is closed without being answered, so the group is still stored and is
    // deleted through the service below.
    view.page().delete_open = false;
    groups_.reset();
    // Done after the view is gone; it leaves the store empty again, which the empty state at the
    // start of the dark round relies on.
    ASSERT_TRUE(group_service_->DeleteGroup(shops.ID).ok());
  }
}

}  // namespace
}  // namespace wrenmoor::gui
