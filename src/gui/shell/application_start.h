// The QApplication of the desktop application and of the dialogs of a
// failed start, made so that a display that cannot be reached is reported
// instead of letting Qt end the process.
#pragma once

#include <QApplication>
#include <memory>

namespace wrenmoor::gui {

struct ApplicationStart {
  std::unique_ptr<QApplication> application;
  // It runs on a plug-in that shows nothing ("offscreen" or "minimal").
  bool headless = false;
  // QT_QPA_PLATFORM itself named that plug-in.
  bool headless_asked = false;
};

// A new QApplication named "Wrenmoor" on the platform plug-ins of
// QT_QPA_PLATFORM, else of the session ("wayland;xcb" in a Wayland session,
// "xcb" elsewhere), with "offscreen" last: Qt ends the process when none of
// the plug-ins it was given starts, so without a display the application
// comes up headless instead. One may exist at a time.
ApplicationStart StartApplication();

}  // namespace wrenmoor::gui
