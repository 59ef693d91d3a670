// The QApplication of a GUI benchmark, on Qt's offscreen platform unless
// QT_QPA_PLATFORM names another. Made on first use and never destroyed: a
// function-local static one would be destroyed at exit after Qt's own
// statics (its input devices and platform integration) and crash there.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace wrenmoor::bench {

inline QApplication& GuiApplication() {
  static int argc = 1;
  static char name[] = "gui_bench";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* const app = new QApplication(argc, argv);
  return *app;
}

}  // namespace wrenmoor::bench
