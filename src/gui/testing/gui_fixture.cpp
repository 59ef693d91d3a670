#include "gui/testing/gui_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFont>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextDocument>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/kit/accessible_controls.h"

namespace wrenmoor::gui::testing {
namespace {

// Starts `argv` with its standard output (or, with `fd_arg`, the descriptor
// named by "{fd}" in the arguments) on a pipe, and reads the first line the
// child writes there within `seconds`. The child dies with this process.
pid_t Spawn(std::vector<std::string> argv, std::string* line, std::string* error, int seconds = 20) {
  // Close-on-exec keeps the pipe's original ends out of the program started; the copies made by
  // dup2 do not carry the flag.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return -1;
  }
  const int child_fd = 3;
  for (std::string& a : argv) {
    // "--print-address={fd}" becomes "--print-address=3".
    if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(child_fd));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return -1;
  }
  // The child leads its own process group, so a kill of -pid also reaches processes it starts
  // itself.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::dup2(fds[1], child_fd);
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    // execvp needs a null pointer after the last argument.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so read returns 0 once the child is gone: a program that
  // cannot be executed ends the wait at once instead of using up the seconds.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (got.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Worked out anew each round, so a line that comes in pieces still has one deadline in all.
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a whole line the child counts as failed, even if it still runs; it is killed and
  // reaped here because the caller gets no pid to stop.
  if (got.find('\n') == std::string::npos) {
    *error = argv[0] + " did not start";
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  *line = got.substr(0, got.find('\n'));
  return pid;
}

// Asks the group to end, then polls 100 times at 20 ms, about 2 seconds, before it kills and
// reaps. The pid becomes -1, so a second call returns at once, as does one for a peer that never
// started.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    ::usleep(20'000);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

QApplication* application = nullptr;

// Set before Start runs, so a failed start is not tried again: later calls of Get return the same
// environment with its error.
bool started = false;

class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    // Get would otherwise start all the peers just to stop them, in a run whose tests never asked
    // for them.
    if (started) GuiEnvironment::Get().Shutdown();
  }
};
// gtest takes ownership of the object and calls its TearDown after the last test.
[[maybe_unused]] auto* const stop_at_end = ::testing::AddGlobalTestEnvironment(new StopAtEnd);

}  // namespace

GuiEnvironment& GuiEnvironment::Get() {
  static GuiEnvironment env;
  if (!started) {
    started = true;
    env.Start();
  }
  return env;
}

void GuiEnvironment::Start() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/wrenmoor-gui-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  temp_dir_ = tmpl;
  std::string display;
  // With -displayfd the server picks a free display and writes its number: "5" gives DISPLAY ":5"
  // below.
  xvfb_ = Spawn({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-extension", "GLX"},
                &display, &error_);
  if (xvfb_ < 0) return;
  const std::string config = temp_dir_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << temp_dir_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  std::string address;
  // --nofork keeps the daemon in the process whose pid is stored, which Stop relies on.
  dbus_ = Spawn({"dbus-daemon", "--nofork", "--config-file=" + config, "--print-address={fd}"}, &address, &error_);
  if (dbus_ < 0) return;
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("XDG_RUNTIME_DIR", temp_dir_.c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORMTHEME");
  ::unsetenv("QT_SCALE_FACTOR");
  ::setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
  // The portal inherits the bus address set above, so it cannot start earlier.
  if (!RestartPortal({})) return;
  // QApplication keeps references to argc and argv, which must live as long as it does; hence the
  // statics.
  static int argc = 1;
  static char name[] = "gui_tests";
  static char* argv[] = {name, nullptr};
  application = new QApplication(argc, argv);
  InstallAccessibleControls();
  QFont font(QStringLiteral("Noto Sans"));
  font.setFamilies(
      {QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji")});
  QApplication::setFont(font);
}

// The old portal is stopped first, which frees its name on the bus. A failure sets error_, so ok()
// is false from then on.
bool GuiEnvironment::RestartPortal(const QStringList& args) {
  StopPortal();
  std::vector<std::string> argv{WRENMOOR_PORTAL_STANDIN};
  for (const QString& a : args) argv.push_back(a.toStdString());
  std::string line;
  portal_ = Spawn(argv, &line, &error_);
  return portal_ > 0;
}

void GuiEnvironment::StopPortal() { Stop(portal_); }

bool GuiEnvironment::SetPortalSetting(const QString& ns, const QString& key, const QVariant& value) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.wrenmoor.test.PortalControl"), QStringLiteral("Set"));
  // Wrapped so that the value travels as a D-Bus variant, whatever its type.
  call << ns << key << QVariant::fromValue(QDBusVariant(value));
  // Blocks until the answer; an error reply, or none, gives false.
  return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

void GuiEnvironment::Shutdown() {
  // The application goes while its X server still runs, since losing the display connection would
  // end the process.
  delete application;
  application = nullptr;
  Stop(portal_);
  Stop(dbus_);
  Stop(xvfb_);
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

KitStyle SchemeStyle(Theme& theme, std::string_view scheme) {
  Prefs prefs;
  prefs.theme = std::string(scheme);
  theme.Rebuild(prefs, SystemAppearance{}, scheme == "dark");
  return KitStyle::Of(theme, false);
}

QImage SaveGrab(QWidget& widget, const std::string& name) {
  // Layouts asked for by the last changes are applied before the picture.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const QImage image = widget.grab().toImage();
  QDir().mkpath(QStringLiteral(WRENMOOR_SCREENSHOT_DIR));
  image.save(QStringLiteral(WRENMOOR_SCREENSHOT_DIR "/%1.png").arg(QString::fromStdString(name)));
  // Not fatal: the picture is already saved and is still returned.
  for (const std::string& found : HexAlphaColours(widget)) ADD_FAILURE() << name << ": " << found;
  return image;
}

std::vector<std::string> HexAlphaColours(const QWidget& root) {
  // A value, not a selector: "QFrame#3f2a1b4c-..." names an object.
  static const QRegularExpression hex(QStringLiteral("(^|[\\s:,(=\"'])#[0-9A-Fa-f]{8}(?![0-9A-Za-z_-])"));
  std::vector<std::string> found;
  // findChildren leaves out root itself.
  QList<const QWidget*> widgets{&root};
  for (const QWidget* w : root.findChildren<QWidget*>()) widgets.push_back(w);
  for (const QWidget* w : widgets) {
    QString text = w->styleSheet();
    // A plain label that merely mentions such a colour is not searched.
    if (const auto* label = qobject_cast<const QLabel*>(w); label && Qt::mightBeRichText(label->text())) {
      text += label->text();
    }
    // "color: #80ff0000;" matches, "#ff0000" does not. A widget gives one entry however many
    // colours it holds.
    if (hex.match(text).hasMatch()) found.push_back(w->objectName().toStdString() + ": " + text.toStdString());
  }
  return found;
}

std::vector<std::string> TextsOffTheKitsFonts(QWidget& root) {
  std::vector<std::string> off;
  const auto in_sheet = [](const QWidget* w) { return w->styleSheet().contains(QStringLiteral("font")); };
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w); label && label->pixmap().isNull()) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
      text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) text = edit->toPlainText();
    if (text.trimmed().isEmpty() || w->testAttribute(Qt::WA_SetFont) || in_sheet(w)) continue;
    // The nearest widget above that chose a font: the text draws in it.
    const QWidget* chooser = w->parentWidget();
    while (chooser && !chooser->isWindow() && !chooser->testAttribute(Qt::WA_SetFont) && !in_sheet(chooser)) {
      chooser = chooser->parentWidget();
    }
    if (!chooser || in_sheet(chooser)) continue;
    w->ensurePolished();
    const int size = QFontInfo(w->font()).pixelSize();
    const int chosen = QFontInfo(chooser->font()).pixelSize();
    if (size == chosen) continue;
    std::string path;
    for (const QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) {
      const QString name =
          p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName();
      path = name.toStdString() + (path.empty() ? "" : "/" + path);
    }
    off.push_back(path + " \"" + text.left(40).toStdString() + "\" at " + std::to_string(size) + " px, not the " +
                  std::to_string(chosen) + " px of " + chooser->objectName().toStdString());
  }
  return off;
}

void Hover(QWidget* widget, bool on) {
  if (on) {
    // Sent straight to the widget; the real pointer does not move.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(widget, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
  }
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more, so a condition met in the last round counts. `done` is therefore called again
  // after it held and must not change its answer by being called.
  return done();
}

// Alpha is not compared. With a tolerance of 2, 100 matches 102 but not 103.
bool ColorNear(const QColor& actual, const QColor& expected, int tolerance) {
  return std::abs(actual.red() - expected.red()) <= tolerance &&
         std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

}  // namespace wrenmoor::gui::testing
