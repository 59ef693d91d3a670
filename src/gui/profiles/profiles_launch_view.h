// The pre-launch check dialog ("launch-check") over the profile list's
// launch queue: the profile and its place in the batch, the state's title
// and progress, the issue cards, the other checks, the notices and the
// decision buttons. Every Refresh redraws it from the queue's fields.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include "gui/kit/widgets.h"
#include "gui/profiles/launch_queue.h"

class QWidget;

namespace wrenmoor::gui {

class ProfilesLaunchDialog : public QObject {
 public:
  // `changed` runs after a decision or a cancel.
  ProfilesLaunchDialog(QWidget* window, profiles::LaunchChecks& queue, std::function<void()> changed);
  ~ProfilesLaunchDialog() override;
  void Refresh();
  void Restyle(const KitStyle& style);
  // The dialog's panel (tests).
  QWidget* panel() const;
  bool is_open() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::gui
