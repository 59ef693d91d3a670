// The cards of the settings page beside the GeoLite card: the FFmpeg
// camera runtime card of the components tab and the browser icon block of
// the appearance tab, with its six previews rendered and decoded once per
// process.
#pragma once

#include <QFrame>
#include <QImage>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/kit/widgets.h"

class QGridLayout;
class QLabel;
class QProgressBar;
class QBoxLayout;

namespace wrenmoor::gui {

class Badge;
class ConfirmDialog;
class SectionCard;
class SettingsHost;

// The preview of a scheme (teal for an unknown id); a null image when it
// could not be rendered.
const QImage& BrowserIconPreview(std::string_view id);

// A source line of a component card, named by its label: the label, the
// value and a 20 by 20 button that opens the URL, none without one.
class SourceLine : public QWidget {
 public:
  SourceLine(SettingsHost* host, QWidget* parent);
  void Set(const QString& label, const QString& value, const std::string& url, const QString& value_tip = {});
  void Restyle(const KitStyle& style);

 private:
  SettingsHost* host_;
  QLabel* label_ = nullptr;
  QLabel* value_ = nullptr;
  IconButton* open_ = nullptr;
  std::string url_;
};

class CameraRuntimeCardView : public QWidget {
 public:
  CameraRuntimeCardView(SettingsHost* host, QWidget* parent = nullptr);
  ~CameraRuntimeCardView() override;
  void Refresh(const KitStyle& style, QWidget* dialog_window);

 private:
  SettingsHost* host_;
  KitStyle style_;
  Badge* downloading_ = nullptr;
  Badge* state_ = nullptr;
  Badge* custom_ = nullptr;
  IconButton* refresh_ = nullptr;
  IconButton* uninstall_ = nullptr;
  SourceLine* data_source_ = nullptr;
  SourceLine* download_source_ = nullptr;
  QLabel* installed_ = nullptr;
  QLabel* recommended_ = nullptr;
  QLabel* lines_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* progress_text_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* bytes_ = nullptr;
  Button* install_ = nullptr;
  Button* retry_ = nullptr;
  Button* return_ = nullptr;
  std::unique_ptr<ConfirmDialog> confirm_;
};

class BrowserIconView : public QWidget {
 public:
  BrowserIconView(SettingsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 private:
  SettingsHost* host_;
  QBoxLayout* row_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<QAbstractButton*> tiles_;
  QLabel* loading_ = nullptr;
  QWidget* failure_ = nullptr;
  QLabel* failure_text_ = nullptr;
  Button* retry_ = nullptr;
};

}  // namespace wrenmoor::gui
