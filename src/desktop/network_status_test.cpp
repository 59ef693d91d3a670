// The network status against loopback servers: an HTTPS store page from
// the test CA and a plain trace endpoint, drawn by the sidebar and the
// tray panel of the real shell.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "base/testing/test_ca.h"
#include "desktop/shell.h"
#include "desktop/tray_panel.h"
#include "gui/shell/app.h"
#include "gui/shell/main_window.h"
#include "gui/shell/tray_panel.h"
#include "gui/testing/gui_fixture.h"
#include "proxy/testing/http_server.h"
#include "services/network_service.h"

namespace wrenmoor::desktop {
namespace {

using proxy::testing::Reply;
using proxy::testing::Request;

using gui::testing::WaitUntil;

QString LabelText(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<none>");
}

// Presses and releases at the widget's centre. sendEvent delivers directly, without the event
// queue, so the handlers have run when this returns. The release carries NoButton as its held
// buttons because none is down any more.
void Click(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QCoreApplication::sendEvent(widget, &release);
}

// Members are initialized in declaration order, and the constructor relies on it: the directory
// must exist before the certificates are written there, and the certificates before the HTTPS
// server takes their address.
class ShellNetworkTest : public ::testing::Test {
 protected:
  ShellNetworkTest() : certs_(base::testing::MakeTestCertificates(dir_.path())), store_(&certs_) {
    store_.Handle("/", [this](const Request&) {
      ++store_requests_;
      // Read on each request, so a test can change the answer between checks.
      return Reply{.status = store_status_.load()};
    });
    trace_.Handle("/cdn-cgi/trace", [](const Request&) { return Reply{.body = "fl=1\nip=203.0.113.7\nloc=ZZ\n"}; });
  }

  services::NetworkServiceOptions Options() {
    services::NetworkServiceOptions options;
    options.trace_url = trace_.Url("/cdn-cgi/trace");
    // A single target, so a summary can only count 0 or 1 out of 1.
    options.targets = {{.ID = "chrome_web_store", .Label = "Chrome Web Store", .URL = store_.Url("/")}};
    // Lets the check accept the store's certificate, which the test CA signed.
    options.ca_pem = certs_.ca_pem;
    return options;
  }

  base::testing::TempDir dir_;
  base::testing::TestCertificates certs_;
  proxy::testing::TestHttpServer store_;
  proxy::testing::TestHttpServer trace_;
  // Atomic because the handler and the test body both use these and may run on different threads.
  std::atomic<int> store_status_{200};
  std::atomic<int> store_requests_{0};
};

TEST_F(ShellNetworkTest, TheSidebarShowsTheCheckAndItsDetails) {
  auto& env = gui::testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  // Declared before the app, which keeps a pointer to it, so it is destroyed after both the app
  // and the shell.
  services::NetworkService network(Options());
  gui::App app(gui::Services{.network = &network, .data_dir = dir_.path()}, "");
  app.SetLocale("en");
  Resources resources;
  Shell shell(app, resources);
  shell.Ready();  // the sidebar's first frame starts a check
  gui::MainWindow* window = shell.main_window();
  // Both conditions are needed: checking is also false before the first check begins, and a result
  // alone does not show that the check is over.
  ASSERT_TRUE(WaitUntil([&] { return app.network.result.has_value() && !app.network.checking; }));
  // Waited for separately, since the label is redrawn after the state changes.
  ASSERT_TRUE(WaitUntil([&] { return LabelText(window, "network-ip") == QStringLiteral("203.0.113.7"); }))
      << LabelText(window, "network-ip").toStdString();
  EXPECT_EQ(app.network.Tone(), "healthy");
  EXPECT_EQ(LabelText(window, "network-service-status"), QStringLiteral("Available"));
  EXPECT_EQ(LabelText(window, "network-place-text"), QStringLiteral("Geo unavailable"));
  EXPECT_EQ(store_requests_.load(), 1);

  // A refresh while a check runs does nothing.
  auto* refresh = window->findChild<QAbstractButton*>(QStringLiteral("network-refresh"));
  ASSERT_NE(refresh, nullptr);
  // Changed before the click, so the check that it starts gets the 503.
  store_status_ = 503;
  refresh->click();
  // Asserted with no wait in between, so the click has to set the flag before it returns.
  EXPECT_TRUE(app.network.checking);
  EXPECT_EQ(app.network.Tone(), "checking");
  // Called while that check is still running. Had it started another, the store would count 3
  // requests below instead of 2.
  app.RefreshNetwork();
  ASSERT_TRUE(WaitUntil([&] { return !app.network.checking; }));
  EXPECT_EQ(store_requests_.load(), 2);
  ASSERT_TRUE(WaitUntil([&] { return LabelText(window, "network-service-status") == QStringLiteral("Failed"); }));
  EXPECT_EQ(app.network.Tone(), "unavailable");

  // The summary opens the details; copying the IP puts it on the clipboard.
  auto* summary = window->findChild<QWidget*>(QStringLiteral("network-summary"));
  ASSERT_NE(summary, nullptr);
  Click(summary);
  ASSERT_TRUE(app.network.open);
  QFrame* details = nullptr;
  // The details are a window of their own, so they are looked up among the top-level widgets and
  // not under the main window.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("network-details")) details = qobject_cast<QFrame*>(w);
  }
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return details->isVisible(); }));
  EXPECT_EQ(LabelText(details, "network-chip"), QStringLiteral("● Unavailable · 0/1"));
  // The latency differs from run to run, so the expected text takes it from the result being
  // drawn.
  EXPECT_EQ(LabelText(details, "network-service-line"),
            QStringLiteral("%1 ms · HTTP 503").arg(app.network.result->Items[0].LatencyMs));
  EXPECT_EQ(LabelText(details, "network-ip-value"), QStringLiteral("203.0.113.7"));
  auto* copy = details->findChild<QAbstractButton*>(QStringLiteral("network-copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->accessibleName(), QStringLiteral("Copy IP"));
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("203.0.113.7"));
  // The state changes within the click, while the button's new name arrives with a later redraw
  // and is waited for.
  EXPECT_EQ(app.network.copied_ip, "203.0.113.7");
  ASSERT_TRUE(WaitUntil([&] { return copy->accessibleName() == QStringLiteral("IP copied"); }));
  // A click on the summary closes the details and resets the copy button.
  Click(summary);
  ASSERT_TRUE(WaitUntil([&] { return !details->isVisible(); }));
  EXPECT_FALSE(app.network.open);
  // Closing forgets the copied IP, which is what returns the button to its first name.
  EXPECT_TRUE(app.network.copied_ip.empty());
  shell.SetQuitting();
}

}  // namespace
}  // namespace wrenmoor::desktop
