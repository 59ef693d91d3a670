// One item of the sidebar's navigation: icon, label and an optional
// trailing count or status dot, drawn in the colours of its state.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <optional>
#include <string>

#include "gui/kit/icons.h"
#include "gui/kit/theme.h"

namespace wrenmoor::gui {

struct NavItemLook {
  Color background;
  Color border;
  Color text;
  int weight = 400;
  bool operator==(const NavItemLook&) const = default;
};

// The colours of an item in its state.
NavItemLook NavItemStyle(const ThemeRecord& theme, const DesignColors& colors, bool active, bool hovered, bool pressed);

class NavItem : public QAbstractButton {
 public:
  NavItem(std::string path, const icons::LineIcon& icon, QWidget* parent);

  const std::string& path() const noexcept { return path_; }

  // The frame's state of the item.
  void SetState(const Theme& theme, const QString& label, bool active);
  // A count (shown when not negative) or the API's running state.
  void SetCount(std::int64_t count);
  void SetStatusDot(std::optional<bool> running, const QString& label);

  bool active() const noexcept { return active_; }
  const NavItemLook& look() const noexcept { return look_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Restyle();

  std::string path_;
  const icons::LineIcon& icon_;
  const Theme* theme_ = nullptr;
  bool active_ = false;
  bool hovered_ = false;
  std::int64_t count_ = -1;
  std::optional<bool> running_;
  NavItemLook look_;
  // What the last paint was asked for, beside the look.
  ThemeRecord record_;
  QFont font_;
};

}  // namespace wrenmoor::gui
