#include "desktop/clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace wrenmoor::desktop {

namespace {

std::mutex ready_mu;
bool ready = false;

bool SetText(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return false;
  clipboard->setText(text, QClipboard::Clipboard);
  return clipboard->text(QClipboard::Clipboard) == text;
}

}  // namespace

void SetClipboardReady(bool value) {
  std::lock_guard lock(ready_mu);
  ready = value;
}

bool WriteClipboardText(std::string_view text) {
  const QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  std::future<bool> done;
  {
    std::lock_guard lock(ready_mu);
    QCoreApplication* app = QCoreApplication::instance();
    if (!ready || app == nullptr) return false;
    if (QThread::currentThread() == app->thread()) return SetText(qtext);
    auto promise = std::make_shared<std::promise<bool>>();
    done = promise->get_future();
    // A step the loop never runs is destroyed with the application, which
    // breaks the promise: the caller then sees false.
    QMetaObject::invokeMethod(
        app, [promise, qtext] { promise->set_value(SetText(qtext)); }, Qt::QueuedConnection);
  }
  if (done.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
  try {
    return done.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace wrenmoor::desktop
