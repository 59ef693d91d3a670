// The API page under Xvfb against the real REST server on loopback.
#include "gui/apipage/api_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "gui/apipage/testing/api_peer.h"
#include "gui/kit/glass.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/qt_colors.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/testing/gui_fixture.h"
#include "jsonutil/json.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;

// Drives the page as a user would: the tests find controls by object name, click and type into
// them, then compare both the widgets and the page's model with what they expect. An ApiPeer
// supplies the service behind the page and sends real HTTP requests to it. Changes, log reads and
// saves finish on background jobs, so a step that starts one waits with WaitUntil before checking
// its result. The model can also be changed directly, and view_->Refresh then draws the new state.
// The last test does without the fixture and runs the page inside the main window.
class ApiPageTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so it must cope with
  // members that were never created. The locale is set before the view is built because the tests
  // compare English texts.
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    peer_ = std::make_unique<apipage::testing::ApiPeer>();
    ASSERT_TRUE(peer_->service());
    // The callback flattens each toast to "kind: text", so tests can compare whole lines such as
    // "success: REST API started". It writes to toasts_, so it must not run once the fixture is
    // gone.
    view_ = std::make_unique<ApiPageView>(peer_->service(), [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
    });
    // 1200 pixels is wide enough for the side-by-side layouts. Tests of the stacked layouts shrink
    // the view from here.
    view_->resize(1200, 860);
    view_->Restyle(KitStyle{});
    view_->show();
    // The tests dereference model().state without checking it, so none may start before the first
    // load is done.
    ASSERT_TRUE(testing::WaitUntil([&] { return view_->model().loaded; })) << "the state never loaded";
  }
  void TearDown() override {
    // Jobs come back to the event loop, so they are first waited for and then their pending events
    // are delivered while the view still exists. Only then is the view destroyed, and the peer
    // after it, because the view was given a pointer to the peer's service.
    if (view_) view_->WaitForJobs();
    QCoreApplication::processEvents();
    view_.reset();
    peer_.reset();
    locales::SetLocale("");
  }
  // Uses EXPECT because a function that returns a value can't use ASSERT. A missing widget
  // therefore marks the test failed but still returns null, and the caller goes on with it.
  template <class W>
  W* Find(const char* name) {
    W* w = view_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Requires an enabled button, since Qt drops clicks on a disabled one and the test would fail
  // later for an unclear reason. The ASSERT leaves only this helper, not the calling test. Clicks
  // meant for a possibly disabled button go through QTest::mouseClick directly.
  void Click(const char* name) {
    auto* w = Find<QAbstractButton>(name);
    ASSERT_TRUE(w && w->isEnabled()) << name;
    QTest::mouseClick(w, Qt::LeftButton);
  }

  // Declared before view_, so that even plain member destruction, which runs in reverse order,
  // removes the view before the service it points to.
  std::unique_ptr<apipage::testing::ApiPeer> peer_;
  std::unique_ptr<ApiPageView> view_;
  std::vector<std::string> toasts_;
};

TEST_F(ApiPageTest, ConfigurationSwitchScopeAndCopy) {
  auto& m = view_->model();
  EXPECT_EQ(Find<QLabel>("api-status")->text(), "● REST API is off");
  EXPECT_FALSE(Find<QAbstractButton>("api-llms")->isEnabled() && m.state->base_url.empty());
  Click("api-enabled");
  // While the change runs the switch is disabled and a second click does nothing.
  EXPECT_FALSE(Find<QAbstractButton>("api-enabled")->isEnabled());
  QTest::mouseClick(Find<QAbstractButton>("api-enabled"), Qt::LeftButton);
  EXPECT_EQ(m.mutation, "enabled");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.mutation.empty(); }));
  ASSERT_TRUE(m.state->running) << m.err;
  EXPECT_EQ(toasts_, (std::vector<std::string>{"success: REST API started"}));
  EXPECT_EQ(peer_->Get("/api/v1/health", m.token), 200);
  EXPECT_EQ(Find<QLabel>("api-status")->text(), "● REST API is running");
  EXPECT_EQ(Find<QLabel>("api-endpoint")->text().toStdString(),
            "http://127.0.0.1:" + std::to_string(peer_->port()) + "/api/v1");
  EXPECT_TRUE(Find<QPlainTextEdit>("api-quickstart-code")->toPlainText().contains("$TOKEN"));
  EXPECT_EQ(Find<QLabel>("api-token-text")->text(), QString(28, QChar(0x2022)));
  Click("api-reveal");
  EXPECT_EQ(Find<QLabel>("api-token-text")->text().toStdString(), m.token);
  // The whole token is laid out on its line, inside a box that scrolls it
  // sideways when the card is narrower.
  auto* token = Find<QLabel>("api-token-text");
  EXPECT_TRUE(testing::WaitUntil([&] {
    return token->width() >= token->fontMetrics().horizontalAdvance(token->text());
  })) << token->width()
      << " for " << token->fontMetrics().horizontalAdvance(token->text());
  EXPECT_GE(Find<QFrame>("api-token-box")->height(), 34);
  testing::SaveGrab(*view_, "api-token-shown");

  // An invalid draft disables Apply and says why.
  auto* port = Find<QLineEdit>("api-port");
  port->setFocus();
  port->selectAll();
  QTest::keyClicks(port, "80");
  EXPECT_FALSE(Find<QAbstractButton>("api-apply")->isEnabled());
  EXPECT_TRUE(Find<QLabel>("api-invalid-port")->isVisible());

  Click("api-llms");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.Copied("api-llms"); }));
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("# Wrenmoor Local REST API — LLMs.txt\n"));
  Click("api-code-copy");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.Copied("api-code-copy"); }));
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QString::fromStdString("Bearer " + m.token + "'")));

  // Regenerating asks first, in a dialog floating over the window.
  const std::string old_token = m.token;
  Click("api-regenerate");
  auto* confirm = Find<FloatingModal>("api-token-confirm");
  ASSERT_TRUE(confirm && confirm->is_open());
  EXPECT_TRUE(confirm->isVisible());
  EXPECT_EQ(confirm->parentWidget(), view_->window());
  Click("cancel");
  EXPECT_FALSE(confirm->is_open());
  EXPECT_FALSE(m.regenerate_confirm);
  Click("api-regenerate");
  ASSERT_TRUE(confirm->is_open());
  Click("confirm");
  EXPECT_FALSE(confirm->is_open());
  ASSERT_TRUE(testing::WaitUntil([&] { return m.mutation.empty(); }));
  EXPECT_NE(m.token, old_token);
  EXPECT_EQ(toasts_.back(), "success: Token regenerated and applied immediately");
  EXPECT_EQ(peer_->Get("/api/v1/profiles", old_token), 401);
}

TEST_F(ApiPageTest, CallLogFillsFromRealRequests) {
  auto& m = view_->model();
  Click("api-enabled");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.mutation.empty() && m.state->running; }));
  // The three answers differ (503, 200, 404) so that each row can be told apart. The table lists
  // the newest first: the 404 sent last lands in row 0 and the 503 sent first in row 2.
  EXPECT_EQ(peer_->Get("/api/v1/profiles/running", m.token), 503);
  EXPECT_EQ(peer_->Get("/api/v1/health", m.token), 200);
  EXPECT_EQ(peer_->Get("/api/v1/nothing", m.token), 404);
  m.SelectTab(2);
  view_->Refresh();
  auto* table = Find<QTableWidget>("api-log-table");
  ASSERT_TRUE(testing::WaitUntil([&] { return table->rowCount() == 3; })) << table->rowCount();
  // This column holds two lines, the endpoint's title and its path. A request that matches no
  // endpoint has no title and shows a dash instead.
  EXPECT_TRUE(table->item(0, 2)->text().startsWith("—\n"));
  EXPECT_EQ(table->item(0, 3)->text().toStdString(), "404 · HTTP error");
  EXPECT_EQ(table->item(2, 2)->text().toStdString(), "List running profiles\n/api/v1/profiles/running");
  EXPECT_EQ(Find<QLabel>("api-log-range")->text().toStdString(), "1–3 of 3 records");
  // Live: a new request shows up by itself.
  EXPECT_EQ(peer_->Get("/api/v1/openapi.json", m.token), 200);
  // Refresh is deliberately not called in this wait, so the fourth row can only come from the
  // page's own timer.
  ASSERT_TRUE(testing::WaitUntil([&] { return table->rowCount() == 4; }));

  // A row opens its details beside the table; narrower than 1040 below it.
  auto* box = Find<QWidget>("api-log-box");
  auto* split = qobject_cast<QBoxLayout*>(box->layout());
  ASSERT_NE(split, nullptr);
  // The new request took row 0, which moved the 404 down to row 1. The click goes to the viewport
  // because an item view receives its mouse events there, and visualItemRect gives viewport
  // coordinates.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(1, 2)).center());
  ASSERT_TRUE(testing::WaitUntil([&] { return Find<QWidget>("api-log-details")->isVisible(); }));
  // The key of the selected request is part of the object names in the details panel, so the
  // lookups below also prove that the panel belongs to this row.
  const std::string key = apipage::ApiLogKey(*m.logs.selected);
  // An unmatched path is logged without its text.
  EXPECT_EQ(m.logs.selected->path, "[unmatched]");
  EXPECT_NE(view_->findChild<QScrollArea*>(QString::fromStdString("api-log-detail-body-" + key)), nullptr);
  EXPECT_EQ(Find<QLabel>("api-log-detail-status")->text().toStdString(), "404 · HTTP error");
  EXPECT_EQ(Find<QLabel>("api-log-detail-4")->text().toStdString(), "[unmatched]");
  EXPECT_EQ(Find<QLabel>("api-log-detail-9")->text().toStdString(), "—");
  EXPECT_EQ(Find<QLabel>("api-log-detail-error-text")->text().toStdString(),
            "The requested resource or endpoint was not found.");
  EXPECT_EQ(split->direction(), QBoxLayout::LeftToRight);
  EXPECT_EQ(Find<QWidget>("api-log-details")->width(), 310);
  EXPECT_TRUE(table->item(1, 0)->isSelected());
  Click(("api-log-details-" + key).c_str());
  ASSERT_TRUE(testing::WaitUntil([&] { return m.Copied("api-log-details-" + key); }));
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), apipage::ApiLogSnapshot(*m.logs.selected));
  view_->resize(900, 860);
  // 900 is below the limit of 1040, so the panel moves under the table. Each poll calls Refresh,
  // so the wait doesn't depend on when the page next redraws by itself.
  ASSERT_TRUE(testing::WaitUntil([&] {
    view_->Refresh();
    return split->direction() == QBoxLayout::TopToBottom;
  }));
  Click("api-log-close-details");
  ASSERT_TRUE(testing::WaitUntil([&] { return !Find<QWidget>("api-log-details")->isVisible(); }));
  EXPECT_FALSE(m.logs.selected.has_value());
  view_->resize(1200, 860);

  // The banner of a failed read offers a retry that reads again; that of a
  // failed clear reopens the confirmation.
  m.logs.live = false;
  // The failure is written straight into the model. Live mode is switched off just before, because
  // a successful read empties this field and an automatic one could remove the banner before it is
  // checked.
  m.logs.failure = "load";
  view_->Refresh();
  auto* banner = Find<QWidget>("api-log-banner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(Find<QLabel>("api-log-banner-text")->text().toStdString(),
            "Refresh failed. Showing the last available records.");
  Click("api-log-banner-retry");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.logs.failure.empty() && !m.logs.refreshing; }));
  EXPECT_FALSE(banner->isVisible());
  m.logs.failure = "clear";
  view_->Refresh();
  EXPECT_EQ(Find<QLabel>("api-log-banner-text")->text().toStdString(), "Unable to clear the log. Please retry.");
  // The same retry button acts on the kind of failure: "load" reads again at once, while "clear"
  // only reopens the question, so nothing is deleted without a new confirmation.
  Click("api-log-banner-retry");
  auto* confirm = Find<FloatingModal>("api-log-clear-confirm");
  ASSERT_TRUE(confirm && confirm->is_open());
  Click("api-log-cancel-clear");
  EXPECT_FALSE(confirm->is_open());
  EXPECT_FALSE(m.logs.confirm);

  Click("api-log-clear");
  ASSERT_TRUE(confirm->is_open());
  Click("api-log-confirm-clear");
  // The result is optional and is tested before it is read. Waiting for a total of 0 makes sure
  // that the page has the log as it is after the clear, not the earlier records.
  ASSERT_TRUE(testing::WaitUntil([&] { return !m.logs.clearing && m.logs.result && m.logs.result->all_total == 0; }));
  EXPECT_FALSE(confirm->is_open());
  EXPECT_FALSE(Find<QTableWidget>("api-log-table")->isVisible());
}

// The server is never switched on here, so no request can reach the log.
TEST_F(ApiPageTest, AnEmptyCallLog) {
  auto& m = view_->model();
  m.SelectTab(2);
  view_->Refresh();
  ASSERT_TRUE(testing::WaitUntil([&] {
    view_->Refresh();
    return m.logs.result && !m.logs.refreshing;
  }));
  EXPECT_EQ(Find<QLabel>("api-log-counters")->text().toStdString(), "0 requests   0 errors   0 slow");
  EXPECT_EQ(Find<QLabel>("api-log-range")->text().toStdString(), "0–0 of 0 records");
  // With no records the range is 0–0, but the page count stays at one instead of showing "1 / 0".
  EXPECT_EQ(Find<QLabel>("api-log-page")->text().toStdString(), "1 / 1");
  for (const char* name : {"First page", "Previous page", "Next page", "Last page", "api-log-clear"}) {
    EXPECT_FALSE(Find<QAbstractButton>(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(Find<QTableWidget>("api-log-table")->isVisible());
  EXPECT_EQ(Find<QLabel>("api-log-empty")->text().toStdString(),
            "No requests yet\nRequests to the local REST API will appear here.");
  EXPECT_FALSE(Find<QWidget>("api-log-empty-reset")->isVisible());
  EXPECT_FALSE(Find<QWidget>("api-log-banner")->isVisible());
  // A search with no match offers to reset the filters.
  QTest::keyClicks(Find<SearchField>("api-logs-search")->input(), "nothing");
  // The query is compared too, because the unfiltered result from before is still present and
  // would otherwise end the wait before the search was applied.
  ASSERT_TRUE(testing::WaitUntil([&] {
    view_->Refresh();
    return m.logs.query.search == "nothing" && m.logs.result && !m.logs.refreshing;
  }));
  EXPECT_EQ(Find<QLabel>("api-log-empty")->text().toStdString(), "No matching requests");
  Click("api-log-empty-reset");
  // The reset must empty both the model's query and the visible field, or the two would disagree.
  EXPECT_TRUE(m.logs.query.search.empty());
  EXPECT_TRUE(Find<SearchField>("api-logs-search")->input()->text().isEmpty());
}

// Every text of every tab is in one of the page's text sizes, all taken
// from the theme's font size (13 here, so that neither the toolkit's
// default font nor a size fixed for the default theme passes), and the
// empty call log shows its icon.
TEST_F(ApiPageTest, EveryTextInTheThemesSizes) {
  KitStyle style;
  style.theme.font_size = 13;
  view_->Restyle(style);
  // The sizes are rounded to whole pixels because QFontInfo reports whole pixels. A set also
  // absorbs factors that round to the same size.
  std::set<int> sizes;
  for (const double k : {5.0 / 7, 0.7857, 6.0 / 7, 13.0 / 14, 1.0, 1.15, 18.0 / 14}) {
    sizes.insert(static_cast<int>(std::lround(style.font(k))));
  }
  auto& m = view_->model();
  const char* tabs[] = {"configuration", "endpoints", "call log"};
  for (int tab = 0; tab < 3; ++tab) {
    SCOPED_TRACE(tabs[tab]);
    m.SelectTab(tab);
    ASSERT_TRUE(testing::WaitUntil([&] {
      view_->Refresh();
      // The first two tabs are ready after one Refresh. The call log must first finish a read, or
      // its empty state might not be drawn yet.
      return tab != 2 || (m.logs.result && !m.logs.refreshing);
    }));
    int seen = 0;
    for (QWidget* w : view_->findChildren<QWidget*>()) {
      // findChildren returns the widgets of all three tabs, so the hidden ones are skipped and
      // each tab is measured in its own round.
      if (!w->isVisible()) continue;
      if (!qobject_cast<QLabel*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QPlainTextEdit*>(w)) continue;
      auto* label = qobject_cast<QLabel*>(w);
      if (label && label->text().isEmpty()) continue;
      // Qt may apply a style sheet's font only when the widget is polished, so this has to come
      // before the font is read.
      w->ensurePolished();
      ++seen;
      const int px = QFontInfo(w->font()).pixelSize();
      EXPECT_TRUE(sizes.contains(px)) << w->metaObject()->className() << " " << w->objectName().toStdString() << " \""
                                      << (label ? label->text().left(40).toStdString() : std::string()) << "\" at "
                                      << px << " px";
    }
    // Keeps the test from passing on a tab where no text was found to measure.
    EXPECT_GT(seen, 3);
  }
  auto* icon = Find<QLabel>("api-log-empty-icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->isVisible());
  EXPECT_FALSE(icon->pixmap().isNull());
}

TEST_F(ApiPageTest, ReferenceListsSearchesAndStacks) {
  auto& m = view_->model();
  m.SelectTab(1);
  view_->Refresh();
  EXPECT_EQ(Find<QLabel>("api-reference-header")->text().toStdString(), "LOCAL REST API · v1 · 44 endpoints");
  EXPECT_EQ(Find<QLabel>("api-reference-title")->text().toStdString(), "Endpoints");
  EXPECT_EQ(Find<QLabel>("api-reference-count")->text().toStdString(), "44");
  auto* list = Find<QListWidget>("api-endpoint-list");
  ASSERT_GT(list->count(), 44);
  EXPECT_EQ(list->item(0)->data(Qt::AccessibleTextRole).toString().toStdString(), "System");
  EXPECT_EQ(list->item(1)->data(Qt::AccessibleTextRole).toString().toStdString(), "Check server health");
  EXPECT_TRUE(list->item(1)->text().isEmpty());  // the row widget draws it
  // Each endpoint row shows its method in a badge.
  std::map<std::string, std::string> badges;
  for (int i = 0; i < list->count(); ++i) {
    QWidget* row = list->itemWidget(list->item(i));
    ASSERT_NE(row, nullptr) << i;
    const std::string key = list->item(i)->data(Qt::UserRole).toString().toStdString();
    auto* badge = row->findChild<QLabel*>("api-method");
    EXPECT_EQ(badge != nullptr, !key.empty()) << key;
    if (badge) badges[key] = badge->text().toStdString();
  }
  EXPECT_EQ(badges.size(), 44u);
  EXPECT_EQ(badges["GET:/api/v1/health"], "GET");
  EXPECT_EQ(badges["DELETE:/api/v1/profiles/{id}"], "DELETE");
  EXPECT_EQ(Find<QLabel>("api-endpoint-badge")->text().toStdString(), "Public");
  EXPECT_EQ(Find<QLabel>("api-endpoint-auth")->text().toStdString(), "🛡 No authentication required");
  EXPECT_EQ(Find<QLabel>("api-method-pill")->text().toStdString(), "GET");

  // A code block's header strip runs under its copy button to the block's edge.
  auto* head = Find<QWidget>("api-code-head");
  ASSERT_NE(head, nullptr);
  const QImage strip = head->grab().toImage();
  const QColor muted = ToQColor(KitStyle{}.colors.control_muted);
  for (const int x : {4, head->width() - 3}) {
    const QColor at = strip.pixelColor(QPoint(x, head->height() / 2) * strip.devicePixelRatio());
    EXPECT_TRUE(testing::ColorNear(at, muted)) << x << ": " << at.name().toStdString();
  }
  auto* search = Find<SearchField>("api-reference-search")->input();
  QTest::keyClicks(search, "delete");
  std::vector<std::string> keys;
  for (int i = 0; i < list->count(); ++i) {
    const std::string key = list->item(i)->data(Qt::UserRole).toString().toStdString();
    if (!key.empty()) keys.push_back(key);
  }
  std::vector<std::string> want;
  for (const auto* e : apipage::FilterEndpoints(*m.document, "delete")) want.push_back(e->Key());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(Find<QLabel>("api-reference-count")->text().toStdString(), std::to_string(want.size()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "DELETE:/api/v1/profiles/{id}"), keys.end());
  // Choosing a row shows it.
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString() == "DELETE:/api/v1/proxies/{id}") {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
    }
  }
  auto* curl = Find<QPlainTextEdit>("api-code-text-curl");
  ASSERT_NE(curl, nullptr);
  EXPECT_TRUE(curl->toPlainText().contains("${PROXY_ID}")) << curl->toPlainText().toStdString();
  EXPECT_EQ(Find<QLabel>("api-method-pill")->text().toStdString(), "DELETE");
  EXPECT_NE(view_->findChild<QWidget*>("api-table-parameters"), nullptr);
  // The error responses open on demand, and close again for another endpoint.
  EXPECT_EQ(view_->findChild<QWidget*>("api-table-errors-table"), nullptr);
  Click("api-disclosure-errors");
  ASSERT_TRUE(testing::WaitUntil([&] { return view_->findChild<QWidget*>("api-table-errors-table") != nullptr; }));

  // Nothing matches: the block with its clear button takes the list's place.
  QTest::keyClicks(search, "zzz");
  EXPECT_FALSE(list->isVisible());
  EXPECT_TRUE(Find<QWidget>("api-reference-empty")->isVisible());
  EXPECT_EQ(Find<QLabel>("api-reference-empty-text")->text().toStdString(), "No matching endpoints");
  EXPECT_EQ(Find<QLabel>("api-reference-count")->text().toStdString(), "0");
  Click("api-reset-reference");
  EXPECT_TRUE(search->text().isEmpty());
  EXPECT_TRUE(list->isVisible());
  EXPECT_EQ(Find<QLabel>("api-reference-count")->text().toStdString(), "44");

  view_->resize(640, 860);
  auto* body = Find<QWidget>("api-reference-body");
  auto* layout = qobject_cast<QBoxLayout*>(body->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_TRUE(testing::WaitUntil([&] {
    view_->Refresh();
    return layout->direction() == QBoxLayout::TopToBottom;
  })) << view_->width()
      << " " << body->width();
  EXPECT_EQ(list->parentWidget()->height(), 180);
}

// The save dialog is replaced by a function that clicks the button again before it returns, which
// reproduces a second click during an open dialog. If that click got through, dialogs would exceed
// 1.
TEST_F(ApiPageTest, TwoQuickDownloadClicksOpenOneDialog) {
  auto& m = view_->model();
  m.SelectTab(1);
  view_->Refresh();
  const std::string path = peer_->dir().path() + "/saved.json";
  int dialogs = 0;
  auto* download = Find<QAbstractButton>("api-download-spec");
  view_->SetSaveDialog([&](QWidget* parent, const QString& suggested) {
    ++dialogs;
    EXPECT_EQ(parent, view_->window());
    EXPECT_EQ(suggested, "wrenmoor-openapi.json");
    // The second click lands while the dialog is open.
    QTest::mouseClick(download, Qt::LeftButton);
    return QString::fromStdString(path);
  });
  QTest::mouseClick(download, Qt::LeftButton);
  // The file is written by a background job, so the test waits until the button is usable and no
  // longer busy before it looks at the disk.
  ASSERT_TRUE(testing::WaitUntil([&] {
    view_->Refresh();
    return download->isEnabled() && !static_cast<Button*>(download)->busy();
  }));
  view_->WaitForJobs();
  QCoreApplication::processEvents();
  EXPECT_EQ(dialogs, 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The saved file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::ReadFile(path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, apipage::ApiJSON(m.document->raw(), true) + "\n");
  EXPECT_TRUE(jsonutil::Parse(*saved).has_value());
  // A cancelled dialog writes nothing and leaves the button usable.
  view_->SetSaveDialog([&](QWidget*, const QString&) {
    ++dialogs;
    return QString();
  });
  QTest::mouseClick(download, Qt::LeftButton);
  // Checked without a wait because the dialog function runs within the click itself. The count
  // goes from 1 to 2, so the first download no longer blocks a new one.
  EXPECT_EQ(dialogs, 2);
  EXPECT_TRUE(download->isEnabled());
  EXPECT_TRUE(toasts_.empty());
}

// The page in the main window at "/api", with its three tabs grabbed.
TEST(ApiWindowTest, TheRouteShowsThePageAndItShrinks) {
  auto& env = testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  locales::SetLocale("en");
  auto peer = std::make_unique<apipage::testing::ApiPeer>();
  ASSERT_TRUE(peer->service());
  AppOptions options;
  options.clock = [] { return ToastTime(std::chrono::seconds(100)); };
  auto app =
      std::make_unique<App>(Services{.api = peer->service(), .data_dir = peer->dir().path()}, "", std::move(options));
  app->SetPrefs([](Prefs& p) {
    p.theme = "light";
    p.locale = "en";
  });
  auto window = std::make_unique<MainWindow>(*app);
  app->Attach(window.get());
  window->resize(1280, 860);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  app->PushRoute("/api");
  window->Refresh();
  auto* view = window->findChild<ApiPageView*>("api-page");
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(view->isVisible());
  auto& m = view->model();
  ASSERT_TRUE(testing::WaitUntil([&] { return m.loaded; }));
  auto* enabled = view->findChild<QAbstractButton*>("api-enabled");
  ASSERT_NE(enabled, nullptr);
  QTest::mouseClick(enabled, Qt::LeftButton);
  ASSERT_TRUE(testing::WaitUntil([&] { return m.mutation.empty() && m.state && m.state->running; }));
  ASSERT_TRUE(testing::WaitUntil([&] {
    window->Refresh();
    return !m.summary.loading && m.summary.stats.has_value();
  }));
  for (const char* path : {"/api/v1/health", "/api/v1/profiles", "/api/v1/nothing"}) peer->Get(path, m.token);
  m.RefreshConfiguration();
  ASSERT_TRUE(testing::WaitUntil([&] {
    window->Refresh();
    return m.summary.recent.size() == 3;
  }));
  QTest::qWait(50);
  testing::SaveGrab(*window, "api-configuration");

  m.SelectTab(1);
  window->Refresh();
  QTest::qWait(50);
  testing::SaveGrab(*window, "api-reference");

  m.SelectTab(2);
  window->Refresh();
  auto* table = view->findChild<QTableWidget*>("api-log-table");
  ASSERT_TRUE(testing::WaitUntil([&] { return table->rowCount() == 3; }));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(0, 2)).center());
  ASSERT_TRUE(testing::WaitUntil([&] { return view->findChild<QWidget*>("api-log-details")->isVisible(); }));
  QTest::qWait(50);
  testing::SaveGrab(*window, "api-call-log");

  // Leaving the route stops the page's summary and its timers.
  app->PushRoute("/profiles");
  window->Refresh();
  EXPECT_FALSE(m.summary.visible);
  // No tab holds the window wider than a narrow width.
  for (int tab : {0, 1, 2}) {
    app->PushRoute("/api");
    m.SelectTab(tab);
    window->Refresh();
    window->resize(380, 600);
    // Let every pending layout request act before the width is read.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_LE(window->minimumSizeHint().width(), 380) << tab;
    EXPECT_EQ(window->width(), 380) << tab;
    window->resize(1280, 860);
  }
  view->WaitForJobs();
  QCoreApplication::processEvents();
  window.reset();
  app.reset();
  peer.reset();
  locales::SetLocale("");
}

}  // namespace
}  // namespace wrenmoor::gui
