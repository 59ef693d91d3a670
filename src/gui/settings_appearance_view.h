// The appearance tab: the theme cards with their miniature windows, the
// browser icon block, and the rows of the accent colour, the font, the
// base font size, the contrast, the language and the toast position. Every
// choice goes straight into the live preferences.
#pragma once

#include <QWidget>
#include <vector>

#include "gui/widgets.h"

class QColorDialog;
class QFrame;
class QLabel;

namespace wrenmoor::gui {

class App;
class BrowserIconView;
class SettingsHost;

class AppearanceView : public QWidget {
 public:
  AppearanceView(App& app, SettingsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);
  // Leaving the tab closes the custom colour popover.
  void CloseAccentPopover();

 private:
  QWidget* Row(const char* key, QLabel*& title, QLabel*& hint, QWidget* control);
  void ToggleAccentPopover();

  App& app_;
  SettingsHost* host_;
  QLabel* theme_title_ = nullptr;
  QLabel* theme_hint_ = nullptr;
  std::vector<QAbstractButton*> themes_;
  BrowserIconView* icon_ = nullptr;
  std::vector<std::pair<QLabel*, QLabel*>> rows_;
  QAbstractButton* system_accent_ = nullptr;
  std::vector<QAbstractButton*> presets_;
  QAbstractButton* custom_accent_ = nullptr;
  QFrame* accent_popover_ = nullptr;
  QColorDialog* picker_ = nullptr;
  SegmentedControl* font_ = nullptr;
  bool font_has_inter_ = false;
  QWidget* font_box_ = nullptr;
  Button* smaller_ = nullptr;
  QLabel* size_ = nullptr;
  Button* larger_ = nullptr;
  SegmentedControl* contrast_ = nullptr;
  Select* language_ = nullptr;
  std::vector<QAbstractButton*> toast_positions_;
  KitStyle style_;
};

}  // namespace wrenmoor::gui
