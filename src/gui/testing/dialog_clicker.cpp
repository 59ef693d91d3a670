// A test helper preloaded (LD_PRELOAD) into the built program: it answers
// every message box the program shows with QTest and appends what it saw to
// the file WRENMOOR_CLICKER_LOG, one JSON object a line:
//   {"event":"start","pid":...,"args":[...],"streams":[...]}
//                                    when a process loads it (its argv and
//                                    what its standard streams are)
//   {"event":"dialog","pid":...,"title":...,"text":...,"icon":...,
//    "plain":...,"buttons":[...],"default":...,"pressed":...}
//   {"event":"window","pid":...,"class":...}     another window, then the
//                                    event loop is ended
// The button pressed is the next line of the file WRENMOOR_CLICKER_ANSWERS
// (taken out of it, so that a restarted program goes on with the rest), or
// the box's escape button when none is left.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

namespace {

QString EnvPath(const char* name) { return QString::fromLocal8Bit(std::getenv(name) ? std::getenv(name) : ""); }

void Append(QJsonObject record) {
  const QString path = EnvPath("WRENMOOR_CLICKER_LOG");
  if (path.isEmpty()) return;
  record.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
  QFile file(path);
  if (!file.open(QIODevice::Append)) return;
  file.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + "\n");
}

QString NextAnswer() {
  QFile file(EnvPath("WRENMOOR_CLICKER_ANSWERS"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QList<QByteArray> lines = file.readAll().split('\n');
  file.close();
  while (!lines.isEmpty() && lines.front().isEmpty()) lines.removeFirst();
  if (lines.isEmpty()) return {};
  const QString answer = QString::fromUtf8(lines.takeFirst());
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(lines.join('\n'));
  return answer;
}

void Answer(QMessageBox* box) {
  QJsonArray buttons;
  for (QAbstractButton* b : box->buttons()) buttons.append(b->text());
  const QString answer = NextAnswer();
  QAbstractButton* press = box->escapeButton();
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == answer) press = b;
  }
  Append({{"event", "dialog"},
          {"title", box->windowTitle()},
          {"text", box->text()},
          {"icon", static_cast<int>(box->icon())},
          {"plain", box->textFormat() == Qt::PlainText},
          {"buttons", buttons},
          {"default", box->defaultButton() ? box->defaultButton()->text() : QString()},
          {"pressed", press ? press->text() : QString()}});
  if (press != nullptr) QTest::mouseClick(press, Qt::LeftButton);
}

void Watch() {
  auto* timer = new QTimer(QCoreApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || w->property("wrenmoor-clicker-seen").toBool()) continue;
      if (auto* box = qobject_cast<QMessageBox*>(w)) {
        if (!box->windowHandle() || !box->windowHandle()->isExposed()) continue;
        box->setProperty("wrenmoor-clicker-seen", true);
        QPointer<QMessageBox> guard(box);
        QTimer::singleShot(0, box, [guard] {
          if (guard) Answer(guard);
        });
      } else if (w->isWindow() && !w->inherits("QMenu")) {
        w->setProperty("wrenmoor-clicker-seen", true);
        Append({{"event", "window"}, {"class", QString::fromLatin1(w->metaObject()->className())}});
        // Queued: a window can be shown before the event loop runs. exit,
        // not quit, which asks the windows first (the main one only hides).
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      }
    }
  });
  timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)

[[maybe_unused]] const bool kStarted = [] {
  QFile cmdline(QStringLiteral("/proc/self/cmdline"));
  QJsonArray args;
  if (cmdline.open(QIODevice::ReadOnly)) {
    for (const QByteArray& a : cmdline.readAll().split('\0')) args.append(QString::fromLocal8Bit(a));
    args.removeLast();  // after the last NUL
  }
  QJsonArray streams;
  for (int fd = 0; fd <= 2; ++fd) {
    streams.append(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)));
  }
  Append({{"event", "start"}, {"args", args}, {"streams", streams}});
  return true;
}();
