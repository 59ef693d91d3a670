// The start-up checks' panel over the main window: the title with the count
// of items, one row per item with its online install or update, and the
// footer with "Not today" and "Dismiss". Closing it in any way ends the
// checks for the run.
#pragma once

#include <QString>
#include <vector>

#include "gui/kit/furniture.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {

class SettingsHost;

class StartupChecksPanel : public ShadedDialog {
 public:
  StartupChecksPanel(QWidget* window, SettingsHost* host);

  // Each frame: hands the checks' toast over, then shows the panel while
  // it has items.
  void Refresh(const KitStyle& style);

 private:
  void Rebuild(const KitStyle& style);
  void CloseForTheRun(bool snooze);
  void FitRows();

  SettingsHost* host_;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  IconButton* close_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* rows_box_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QLabel* hint_ = nullptr;
  Button* snooze_ = nullptr;
  Button* dismiss_ = nullptr;
  QString shown_;  // what the rows were built from
};

}  // namespace wrenmoor::gui
