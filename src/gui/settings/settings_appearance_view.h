// The appearance tab: the theme cards with their miniature windows, the
// browser icon block, and the rows of the accent colour, the font, the
// base font size, the contrast, the language and the toast position. Every
// choice goes straight into the live preferences.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <vector>

#include "gui/kit/furniture.h"
#include "gui/kit/widgets.h"

class QColorDialog;

namespace wrenmoor::gui {

class App;
class BrowserIconView;
class FloatingPopover;
class SettingsHost;

// A text whose lines stand `leading` points apart, wrapped to its width; it
// narrows to nothing in a narrow row.
class LeadedLabel : public QLabel {
 public:
  explicit LeadedLabel(QWidget* parent = nullptr);
  void SetLook(Color color, double size, double leading);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont TextFont() const;

  Color color_{};
  double size_ = 10;
  double leading_ = 12;
};

// The segmented control of the appearance rows: flat segments in one
// bordered, rounded box, each after the first behind a divider.
class AppearanceSegments : public QFrame {
 public:
  AppearanceSegments(const std::string& key, const std::vector<QString>& labels, const QString& accessible_label,
                     QWidget* parent = nullptr);
  void SetSelected(int index);
  int selected() const noexcept { return selected_; }
  void OnPicked(std::function<void(int)> picked) { picked_ = std::move(picked); }
  // The segments' labels and the control's name, e.g. in another language.
  void SetLabels(const std::vector<QString>& labels, const QString& accessible_label);
  void Restyle(const KitStyle& style);
  // Background and text of a segment in its state.
  std::pair<Color, Color> LookOf(int index) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Segment;
  std::vector<Segment*> segments_;
  int selected_ = 0;
  std::function<void(int)> picked_;
  KitStyle style_;
};

// The confirmation of the appearance reset: "cancel" closes it, "reset"
// closes it and then runs the callback.
class AppearanceResetDialog : public ShadedDialog {
 public:
  AppearanceResetDialog(QWidget* window, std::function<void()> on_reset);
  Button* reset_button() const noexcept { return reset_; }
  void Restyle(const KitStyle& style);

 private:
  QLabel* title_;
  LeadedLabel* body_;
  Button* cancel_;
  Button* reset_;
};

class AppearanceView : public QWidget {
 public:
  AppearanceView(App& app, SettingsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);
  // Leaving the tab closes the custom colour popover.
  void CloseAccentPopover();
  // As narrow as its scroll area: a row whose control does not fit is cut
  // at the card's edge on its own, the others keep the card's width.
  QSize minimumSizeHint() const override { return QSize(0, QWidget::minimumSizeHint().height()); }

 private:
  QWidget* Row(const char* key, LeadedLabel*& title, LeadedLabel*& hint, QWidget* control, int overhang = 0);
  void ToggleAccentPopover();

  App& app_;
  SettingsHost* host_;
  QWidget* theme_ = nullptr;
  QLabel* theme_title_ = nullptr;
  QLabel* theme_hint_ = nullptr;
  std::vector<QAbstractButton*> themes_;
  BrowserIconView* icon_ = nullptr;
  std::vector<QWidget*> row_widgets_;
  std::vector<std::pair<LeadedLabel*, LeadedLabel*>> rows_;
  QAbstractButton* system_accent_ = nullptr;
  std::vector<QAbstractButton*> presets_;
  QAbstractButton* custom_accent_ = nullptr;
  FloatingPopover* accent_popover_ = nullptr;
  QColorDialog* picker_ = nullptr;
  AppearanceSegments* font_ = nullptr;
  bool font_has_inter_ = false;
  QWidget* font_box_ = nullptr;
  Button* smaller_ = nullptr;
  QLabel* size_ = nullptr;
  Button* larger_ = nullptr;
  AppearanceSegments* contrast_ = nullptr;
  Select* language_ = nullptr;
  std::vector<QAbstractButton*> toast_positions_;
  KitStyle style_;
};

}  // namespace wrenmoor::gui
