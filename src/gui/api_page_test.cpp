// The API page under Xvfb against the real REST server on loopback.
#include "gui/api_page.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/apipage/testing/api_peer.h"
#include "gui/testing/gui_fixture.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using namespace std::chrono_literals;

class ApiPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& env = testing::GuiEnvironment::Get();
    ASSERT_TRUE(env.ok()) << env.error();
    locales::SetLocale("en");
    peer_ = std::make_unique<apipage::testing::ApiPeer>();
    ASSERT_TRUE(peer_->service());
    view_ = std::make_unique<ApiPageView>(peer_->service(), [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
    });
    view_->resize(1200, 860);
    view_->Restyle(KitStyle{});
    view_->show();
    ASSERT_TRUE(testing::WaitUntil([&] { return view_->model().loaded; })) << "the state never loaded";
  }
  void TearDown() override {
    if (view_) view_->WaitForJobs();
    QCoreApplication::processEvents();
    view_.reset();
    peer_.reset();
    locales::SetLocale("");
  }
  template <class W>
  W* Find(const char* name) {
    W* w = view_->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) {
    auto* w = Find<QAbstractButton>(name);
    ASSERT_TRUE(w && w->isEnabled()) << name;
    QTest::mouseClick(w, Qt::LeftButton);
  }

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
  view_->Refresh();
  QTest::qWait(50);
  testing::SaveGrab(*view_, "api-configuration");
}

TEST_F(ApiPageTest, CallLogFillsFromRealRequests) {
  auto& m = view_->model();
  Click("api-enabled");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.mutation.empty() && m.state->running; }));
  EXPECT_EQ(peer_->Get("/api/v1/profiles/running", m.token), 503);
  EXPECT_EQ(peer_->Get("/api/v1/health", m.token), 200);
  EXPECT_EQ(peer_->Get("/api/v1/nothing", m.token), 404);
  m.SelectTab(2);
  view_->Refresh();
  auto* table = Find<QTableWidget>("api-log-table");
  ASSERT_TRUE(testing::WaitUntil([&] { return table->rowCount() == 3; })) << table->rowCount();
  EXPECT_TRUE(table->item(0, 2)->text().startsWith("—\n"));
  EXPECT_EQ(table->item(0, 3)->text().toStdString(), "404 · HTTP error");
  EXPECT_EQ(table->item(2, 2)->text().toStdString(), "List running profiles\n/api/v1/profiles/running");
  EXPECT_EQ(Find<QLabel>("api-log-range")->text().toStdString(), "1–3 of 3 records");
  // Live: a new request shows up by itself.
  EXPECT_EQ(peer_->Get("/api/v1/openapi.json", m.token), 200);
  ASSERT_TRUE(testing::WaitUntil([&] { return table->rowCount() == 4; }));
  testing::SaveGrab(*view_, "api-call-log");
  Click("api-log-clear");
  Click("api-log-confirm-clear");
  ASSERT_TRUE(testing::WaitUntil([&] { return !m.logs.clearing && m.logs.result && m.logs.result->all_total == 0; }));
  EXPECT_FALSE(Find<QTableWidget>("api-log-table")->isVisible());
}

TEST_F(ApiPageTest, ReferenceListsSearchesAndStacks) {
  auto& m = view_->model();
  m.SelectTab(1);
  view_->Refresh();
  EXPECT_EQ(Find<QLabel>("api-reference-header")->text().toStdString(), "LOCAL REST API · v1 · 44 endpoints");
  auto* list = Find<QListWidget>("api-endpoint-list");
  ASSERT_GT(list->count(), 44);
  EXPECT_EQ(list->item(0)->text().toStdString(), "System");
  EXPECT_EQ(list->item(1)->text().toStdString(), "Check server health\nGET  /api/v1/health");
  auto* details = Find<QPlainTextEdit>("api-endpoint-details");
  EXPECT_TRUE(details->toPlainText().contains("[Public]"));
  EXPECT_TRUE(details->toPlainText().contains("No authentication required"));
  auto* search = Find<QLineEdit>("api-reference-search");
  QTest::keyClicks(search, "delete");
  std::vector<std::string> keys;
  for (int i = 0; i < list->count(); ++i) {
    const std::string key = list->item(i)->data(Qt::UserRole).toString().toStdString();
    if (!key.empty()) keys.push_back(key);
  }
  std::vector<std::string> want;
  for (const auto* e : apipage::FilterEndpoints(*m.document, "delete")) want.push_back(e->Key());
  EXPECT_EQ(keys, want);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "DELETE:/api/v1/profiles/{id}"), keys.end());
  // Choosing a row shows it.
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString() == "DELETE:/api/v1/proxies/{id}") {
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
    }
  }
  EXPECT_TRUE(details->toPlainText().contains("${PROXY_ID}")) << details->toPlainText().toStdString();
  testing::SaveGrab(*view_, "api-reference");
  view_->resize(640, 860);
  QTest::qWait(50);
  view_->Refresh();
  auto* body = Find<QListWidget>("api-endpoint-list")->parentWidget()->parentWidget();
  auto* layout = qobject_cast<QBoxLayout*>(body->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->direction(), QBoxLayout::TopToBottom) << view_->width() << " " << body->width();
}

}  // namespace
}  // namespace wrenmoor::gui
