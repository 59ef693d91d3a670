// The media devices dialog's state: the counts as typed while it is open,
// the count check and the patch that Confirm merges into the fingerprint.
#pragma once

#include <string>

#include "chromium/fingerprint.h"

namespace wrenmoor::gui::editor {

struct MediaDevices {
  bool open = false;
  bool automatic = true;
  std::string microphone = "1";
  std::string speaker = "1";
  std::string camera = "1";

  // Fills the state from the fingerprint and opens the dialog.
  void Show(const chromium::Fingerprint& fp);
  // The count error, or "" (always "" while automatic).
  std::string Err() const;
  // The patch that sets only the media mode and counts; an unusable count
  // is 1.
  chromium::Fingerprint Patch() const;
};

// A count text that is an integer from 1 to 9.
bool ValidMediaCount(const std::string& text);

}  // namespace wrenmoor::gui::editor
