// The profile editor's advanced tab: the browser settings with their
// switches, image threshold and cache clearing, port scan protection,
// hardware acceleration and the launch arguments. A thin view of the form:
// the rows are rebuilt when what they offer changes; typed texts follow the
// form without a rebuild.
#pragma once

#include <QFont>
#include <QWidget>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chromium/launch.h"
#include "gui/kit/widgets.h"

class QDoubleSpinBox;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace wrenmoor::gui {

namespace editor {
class ProfileForm;
}

// The cache kinds the clearing before launch offers: value, label.
std::vector<std::pair<std::string, std::string>> CacheTypes();

class EditorAdvancedTab : public QWidget {
 public:
  // `camera_card`: the camera runtime card, placed under the virtual camera
  // switch; `invalidate_camera`: the check starts over.
  EditorAdvancedTab(editor::ProfileForm& form, QWidget* camera_card, std::function<void()> invalidate_camera,
                    std::function<void()> changed, QWidget* parent = nullptr);

  void Refresh(const KitStyle& style);
  void Reset() { signature_.clear(); }

 private:
  std::string Signature() const;
  void Build();
  void Update();
  void BuildBrowserSettings(QVBoxLayout* content, bool locked);
  QFont SwitchFont(QFont font) const;
  QWidget* Switch(QWidget* parent, const std::string& key, const std::string& label,
                  chromium::Opt<bool> chromium::LaunchSettings::*member, bool absent, bool locked);

  editor::ProfileForm& f_;
  QWidget* camera_card_;
  std::function<void()> invalidate_camera_;
  std::function<void()> changed_;
  KitStyle style_;
  std::string signature_;
  QVBoxLayout* column_;
  bool syncing_ = false;
  QLineEdit* ports_ = nullptr;
  QPlainTextEdit* args_ = nullptr;
  QDoubleSpinBox* image_size_ = nullptr;
};

}  // namespace wrenmoor::gui
