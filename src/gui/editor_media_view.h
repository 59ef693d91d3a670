// The profile editor's media devices dialog: the switch that matches the
// counts to the operating system, or custom microphone, speaker and camera
// counts of 1 to 9, merged into the fingerprint on Confirm.
#pragma once

#include <QLineEdit>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "chromium/fingerprint.h"
#include "chromium/registry.h"
#include "gui/editor/media_devices.h"
#include "gui/furniture.h"
#include "gui/widgets.h"

class QLabel;

namespace wrenmoor::gui {

class MediaDevicesDialog : public ShadedDialog {
 public:
  MediaDevicesDialog(QWidget* window, std::function<void(const chromium::Fingerprint&)> apply);

  // Re-reads the fingerprint (discarding earlier typing) and opens.
  void Show(const chromium::Fingerprint& fp, bool locked, std::optional<chromium::Binding> binding,
            const KitStyle& style);
  void Close();

  QWidget* panel() const;
  const editor::MediaDevices& state() const noexcept { return state_; }
  SettingSwitch* automatic() const noexcept { return automatic_; }
  // The count fields keyed "microphone", "speaker" and "camera".
  QLineEdit* count(const std::string& key) const { return counts_.at(key); }
  QLabel* error() const noexcept { return error_; }
  QLabel* note() const noexcept { return note_; }
  Button* confirm() const noexcept { return confirm_; }
  Button* cancel() const noexcept { return cancel_; }

 private:
  void Update();

  std::function<void(const chromium::Fingerprint&)> apply_;
  editor::MediaDevices state_;
  chromium::Fingerprint fp_;
  std::optional<chromium::Binding> binding_;
  bool locked_ = false;
  KitStyle style_;
  SettingSwitch* automatic_;
  QFrame* card_;
  QLabel* card_state_;
  std::map<std::string, QLineEdit*> counts_;
  std::map<std::string, QWidget*> device_labels_;
  QLabel* error_;
  QWidget* note_row_;
  QLabel* note_;
  Button* confirm_;
  Button* cancel_;
};

}  // namespace wrenmoor::gui
