#include "gui/shell/application_start.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/kit/accessible_controls.h"

namespace wrenmoor::gui {

namespace {

bool Names(std::string_view list, std::string_view plugin) {
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(';', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == plugin) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

ApplicationStart StartApplication() {
  const char* asked = std::getenv("QT_QPA_PLATFORM");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  std::string list;
  if (asked != nullptr && *asked != '\0') {
    list = asked;
  } else if (session != nullptr && std::string_view(session) == "wayland") {
    list = "wayland;xcb";
  } else {
    list = "xcb";
  }
  const bool offscreen_asked = Names(list, "offscreen");
  if (!offscreen_asked) list += ";offscreen";

  // QApplication keeps argc and argv and takes out the switches it read,
  // so both are set afresh for every application.
  static std::string platforms;
  platforms = std::move(list);
  static char program[] = "wrenmoor";
  static char platform_switch[] = "-platform";
  static char* argv[4];
  argv[0] = program;
  argv[1] = platform_switch;
  argv[2] = platforms.data();
  argv[3] = nullptr;
  static int argc;
  argc = 3;
  ApplicationStart start;
  start.application = std::make_unique<QApplication>(argc, argv);
  InstallAccessibleControls();
  const QString name = QGuiApplication::platformName();
  if (name == QLatin1String("offscreen")) {
    start.headless = true;
    start.headless_asked = offscreen_asked;
  } else if (name == QLatin1String("minimal")) {
    start.headless = true;
    start.headless_asked = Names(platforms, "minimal");
  }
  QCoreApplication::setApplicationName(QStringLiteral("Wrenmoor"));
  return start;
}

}  // namespace wrenmoor::gui
