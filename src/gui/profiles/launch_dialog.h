// What the pre-launch check dialog shows, derived from the queue's fields
// on every frame: visibility, the stages, counts, the state's title, the
// issue and other items, the notices and the footer buttons' states.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/profiles/launch_queue.h"
#include "services/profile_launch_check.h"

namespace wrenmoor::gui::profiles {

struct DialogButton {
  bool shown = false;
  std::string label;
  bool spinning = false;
  bool disabled = false;
};

struct LaunchDialogView {
  bool visible = false;
  bool placeholder = false;
  std::vector<services::ProfileLaunchCheckItem> items;
  int completed = 0;
  int total = 0;
  int warnings = 0;
  int errors = 0;
  bool busy = false;
  bool failed = false;
  // The checks passed and the browser did not start: the failure is the
  // kernel's reason, shown first.
  bool launch_failed = false;
  bool blocked = false;
  bool checking = false;
  bool ready = false;
  bool needs_confirmation = false;
  bool done = false;
  std::vector<services::ProfileLaunchCheckItem> issues;  // errors first
  std::vector<services::ProfileLaunchCheckItem> others;
  int passed = 0;
  bool show_issues = false;
  bool fingerprint_issue = false;
  bool can_restore = false;
  std::string title;
  // The header's second line: "#12" and the name, or the preparing text.
  std::string profile_number;
  std::string profile_name;
  std::string close_label;
  // The danger notice when blocked or failed (empty: none).
  std::string failure;
  DialogButton dismiss, retry, restore, confirm;
};

// Whether the dialog shows anything: a job, a start or an error.
bool LaunchDialogWanted(const LaunchChecks& queue);

// `translate` turns a back-end text into the interface language.
LaunchDialogView DeriveLaunchDialog(const LaunchChecks& queue,
                                    const std::function<std::string(std::string_view)>& translate);

}  // namespace wrenmoor::gui::profiles
