// The peers of the GUI tests, shared by every test of the binary: Xvfb on
// a free display, a private dbus-daemon and on it the settings-portal
// stand-in, then the QApplication (fonts pinned to Noto). They start on
// the first Get and stop when the binary's tests end.
#pragma once

#include <sys/types.h>
#include <QColor>
#include <QImage>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/prefs.h"
#include "gui/kit/theme.h"
#include "gui/kit/widgets.h"

class QWidget;

namespace wrenmoor::gui::testing {

class GuiEnvironment {
 public:
  // Starts the peers on first use. On failure ok() is false and error()
  // says why; the caller fails its test.
  static GuiEnvironment& Get();

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }

  // Replaces the portal stand-in with one starting from `args`
  // ("color-scheme=1", "contrast=1", "accent=r,g,b", "text-scale=1.5").
  bool RestartPortal(const QStringList& args);
  // Leaves the bus without a portal.
  void StopPortal();
  // Changes one setting through the stand-in, which announces it.
  bool SetPortalSetting(const QString& ns, const QString& key, const QVariant& value);

  // Stops everything (called once, at the end of the binary's tests).
  void Shutdown();

 private:
  GuiEnvironment() = default;
  void Start();

  std::string error_;
  std::string temp_dir_;
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
  pid_t portal_ = -1;
};

// Saves the widget's grab as gui-screenshots/<name>.png in the build folder
// and returns it; pending layouts are applied first. The running test fails
// when a style sheet under the widget holds a colour HexAlphaColours finds.
QImage SaveGrab(QWidget& widget, const std::string& name);

// The colours written as eight hex digits in the style sheets (and rich
// texts) of `root` and the widgets under it, each as "object: sheet". Qt
// reads "#rrggbbaa" as #AARRGGBB, so a translucent colour written that way
// shows with the wrong alpha and the wrong channels.
std::vector<std::string> HexAlphaColours(const QWidget& root);

// The texts below `root` (labels and text fields it shows) drawn in a font
// that neither the window gave nor a control of the kit chose: no widget
// between the text and its window sized its font or named one in a style
// sheet, yet the text is not in the window's size (a style sheet reset it
// to the application's), one line each.
std::vector<std::string> TextsOffTheKitsFonts(QWidget& root);

// Tells `widget` the pointer entered (true) or left it.
void Hover(QWidget* widget, bool on);

// Runs the event loop until `done` holds, for up to `timeout_ms`; whether
// it holds.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = 10'000);

// True when every channel of `actual` is within 2 of `expected`.
bool ColorNear(const QColor& actual, const QColor& expected, int tolerance = 2);

// The kit's style of the "light" or "dark" scheme, rebuilt in `theme`
// (which must outlive what is drawn with it).
KitStyle SchemeStyle(Theme& theme, std::string_view scheme);

}  // namespace wrenmoor::gui::testing
