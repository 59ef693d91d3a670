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
#include "gui/kit/furniture.h"
#include "gui/kit/widgets.h"

class QLabel;

namespace wrenmoor::gui {

// Its state is copied into `kept` at each change while it is open.
class MediaDevicesDialog : public ShadedDialog {
 public:
  MediaDevicesDialog(QWidget* window, editor::MediaDevices& kept,
                     std::function<void(const chromium::Fingerprint&)> apply);

  // Re-reads the fingerprint (discarding earlier typing) and opens;
  // `resume`: opens on the kept counts instead.
  void Show(const chromium::Fingerprint& fp, bool locked, std::optional<chromium::Binding> binding,
            const KitStyle& style, bool resume = false);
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

  editor::MediaDevices& kept_;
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
