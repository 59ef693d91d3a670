// The browser icon choice of the appearance tab: the stored colour scheme
// of the launched kernels' icons, read once when the tab is first shown and
// saved on a click; a failed save keeps the old choice and remembers the
// clicked one for a retry. One call at a time. Event loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/settings/env.h"

namespace wrenmoor::services {
class BrowserService;
}

namespace wrenmoor::gui::settings {

// The label of a scheme ("teal"'s for any other id).
std::string BrowserIconLabel(std::string_view id, std::string_view locale);

class BrowserIconChoice {
 public:
  using Check = std::function<base::Result<std::string>()>;
  using Save = std::function<base::Error(const std::string&)>;

  // Unset `check` and `save` go to the browser service, when there is one.
  BrowserIconChoice(Env env, services::BrowserService* browser, Check check = {}, Save save = {});
  ~BrowserIconChoice();
  BrowserIconChoice(const BrowserIconChoice&) = delete;
  BrowserIconChoice& operator=(const BrowserIconChoice&) = delete;

  // Drawn: the first load starts by itself.
  void Shown();
  void Load();
  void Persist(const std::string& id);
  // The retry button: saves the pending choice again, else loads again.
  void Retry();

  bool started() const noexcept { return started_; }
  bool ready() const noexcept { return ready_; }
  bool loading() const noexcept { return loading_; }
  bool saving() const noexcept { return saving_; }
  const std::string& theme() const noexcept { return theme_; }
  const std::string& pending() const noexcept { return pending_; }
  const std::string& failure() const noexcept { return failure_; }
  // The failure line: "Could not save browser icon: …" or "Could not load …".
  std::string FailureLine() const;
  // A tile is enabled, and selected.
  bool TileEnabled() const noexcept { return ready_ && !loading_ && !saving_; }
  bool Selected(std::string_view id) const noexcept { return ready_ && theme_ == id; }

 private:
  Env env_;
  Check check_;
  Save save_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool started_ = false;
  bool ready_ = false;
  bool loading_ = false;
  bool saving_ = false;
  std::string theme_;
  std::string pending_;
  std::string failure_;
};

}  // namespace wrenmoor::gui::settings
