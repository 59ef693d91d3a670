// The dialogs of a failed start: the critical alert and the yes/no question
// of a database repair. They can come before any window of the application
// exists or after its windows are gone, so each makes its own QApplication
// when none runs, and fails (instead of letting Qt abort) when there is no
// display to show it on. This header holds no Qt: the program looks the
// dialogs up through StartupDialogEntries after loading this library.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::gui {

// A critical alert: `title`, `message` as plain text and one button;
// returns once the button was pressed.
base::Error ShowStartupAlert(const std::string& title, const std::string& message, const std::string& button);

struct StartupQuestion {
  std::string title;
  std::string message;  // plain text
  std::string yes;
  std::string no;
};

// True when the yes button was pressed; the no button, Escape and closing
// the window answer false.
base::Result<bool> AskStartupQuestion(const StartupQuestion& question);

struct StartupDialogEntries {
  decltype(&ShowStartupAlert) show_alert;
  decltype(&AskStartupQuestion) ask;
};

// The GUI library's file name and the C function that gives the entries.
inline constexpr char kGuiLibrary[] = "libwrenmoor_gui.so";
inline constexpr char kStartupDialogsSymbol[] = "wrenmoor_gui_startup_dialogs";

}  // namespace wrenmoor::gui

extern "C" const wrenmoor::gui::StartupDialogEntries* wrenmoor_gui_startup_dialogs();
