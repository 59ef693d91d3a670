// The updates tab's state machine over the application's updater: asks
// whether this build updates itself, checks, installs with progress and
// relaunches. Every updater call runs in the background and its results
// (each progress report too) come back to the event loop. A build that
// cannot update itself rests in "disabled".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "gui/settings/env.h"

namespace wrenmoor::gui::settings {

// "updates are not enabled for this build"
extern const base::Error ErrUpdatesNotEnabled;

// The version the updates tab shows and takes the release notes of: the
// one the application reports, the build's own version when it reports none.
std::string ShownVersion(std::string reported);

struct AppUpdate {
  std::string version;
  std::string notes;  // Markdown
};

class PageUpdater {
 public:
  virtual ~PageUpdater() = default;
  // A newer version, none when the feed offers nothing newer.
  virtual base::Result<std::optional<AppUpdate>> Check() = 0;
  virtual bool Enabled() = 0;
  virtual base::Error Install(const AppUpdate& update,
                              const std::function<void(std::int64_t done, std::int64_t total)>& progress) = 0;
  virtual void Relaunch() = 0;
};

// The desktop builds on Linux have no updater of their own: packages are
// updated by the system's package manager.
class NativePageUpdater : public PageUpdater {
 public:
  base::Result<std::optional<AppUpdate>> Check() override;
  bool Enabled() override { return false; }
  base::Error Install(const AppUpdate&, const std::function<void(std::int64_t, std::int64_t)>&) override;
  void Relaunch() override {}
};

class AppUpdates {
 public:
  // "idle", "disabled", "checking", "available", "up-to-date", "error",
  // "downloading", "verifying/installing", "ready".
  using State = std::string;

  AppUpdates(Env env, PageUpdater* backend);
  ~AppUpdates();
  AppUpdates(const AppUpdates&) = delete;
  AppUpdates& operator=(const AppUpdates&) = delete;

  void Initialize();
  void Check();
  void Install();
  void Restart();
  void Fail(const base::Error& err);
  // The running version's notes from the embedded changelog written in
  // `language` ("en" or "zh-cn").
  void SetChangelog(std::string_view changelog, std::string_view version, std::string_view language = "en");

  const State& state() const noexcept { return state_; }
  bool busy() const noexcept { return busy_; }
  const std::optional<AppUpdate>& update() const noexcept { return update_; }
  const std::string& notes() const noexcept { return notes_; }
  const std::string& message() const noexcept { return message_; }
  // In the back-end language, else the English ones.
  const std::string& current_notes() const;
  std::int64_t downloaded() const noexcept { return downloaded_; }
  std::int64_t total() const noexcept { return total_; }
  int percent() const noexcept;

  // The state's text.
  std::string Label() const;
  // The release notes are shown (an update is offered, or the state is
  // "up-to-date" or "disabled").
  bool ShowsNotes() const;
  bool CheckEnabled() const { return !busy_ && state_ != "disabled" && state_ != "ready"; }
  // The install button's text.
  std::string InstallLabel() const;

 private:
  Env env_;
  PageUpdater* backend_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  State state_ = "idle";
  bool initialized_ = false;
  bool busy_ = false;
  std::optional<AppUpdate> update_;
  std::string notes_;
  std::string message_;
  std::map<std::string, std::string, std::less<>> current_notes_;  // by language
  std::int64_t downloaded_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace wrenmoor::gui::settings
