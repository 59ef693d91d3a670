// Small pieces of the shell's own views: the theme choice previews, the
// accent that follows the theme, the base font size stepper, the camera
// runtime install poll, and the proxy text of a traffic session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gui/kit/color.h"
#include "gui/kit/theme.h"

namespace wrenmoor::gui {

class App;

// Window background, title bar, panel, divider lines, text, selected row,
// accent.
using PreviewPalette = std::array<Color, 7>;
PreviewPalette PreviewPaletteOf(bool dark);
// The left and right halves of a choice's preview ("dark": both dark;
// "system": light then dark; anything else both light), every colour
// adjusted by the theme's contrast factor.
std::pair<PreviewPalette, PreviewPalette> ThemePreviewHalves(const Theme& theme, std::string_view choice);

// The accent chooser's "System" entry: the accent follows the theme.
// False when it already did (nothing is saved).
bool FollowThemeAccent(App& app);

inline constexpr int kMinBaseFontSize = 12;
inline constexpr int kMaxBaseFontSize = 18;
inline bool CanShrinkFont(int size) { return size > kMinBaseFontSize; }
inline bool CanGrowFont(int size) { return size < kMaxBaseFontSize; }
// "smaller-font" (-1) and "larger-font" (+1); nothing past the bounds.
void StepBaseFontSize(App& app, int delta);

// The poll of an FFmpeg runtime install job. The timer only posts; the
// step polls again only while the same install is still busy.
class RuntimeInstallPoll {
 public:
  using Schedule = std::function<void(std::function<void()> step)>;
  using Post = std::function<void(std::function<void()> op)>;
  // `poll` asks the service for the job again (its answer comes back
  // through Accept). Unset `schedule`: a 350 ms timer; unset `post`: the
  // App's Update.
  RuntimeInstallPoll(App* app, std::function<void(std::uint64_t sequence)> poll, Schedule schedule = nullptr,
                     Post post = nullptr);
  RuntimeInstallPoll(const RuntimeInstallPoll&) = delete;
  RuntimeInstallPoll& operator=(const RuntimeInstallPoll&) = delete;

  // A new install: busy, with a new sequence number.
  std::uint64_t Begin();
  // One answer of the job for `sequence`: ignored unless busy and current;
  // "error" ends with the message (or the catalog's error text),
  // "complete" ends it, anything else schedules the next poll.
  void Accept(std::uint64_t sequence, std::string_view state, std::string_view message);

  bool busy() const noexcept { return busy_; }
  std::uint64_t sequence() const noexcept { return sequence_; }
  const std::string& error() const noexcept { return error_; }

 private:
  App* app_;
  std::function<void(std::uint64_t)> poll_;
  Schedule schedule_;
  Post post_;
  bool busy_ = false;
  std::uint64_t sequence_ = 0;
  std::string error_;
  std::shared_ptr<RuntimeInstallPoll*> self_ = std::make_shared<RuntimeInstallPoll*>(this);
};

// The proxy shown for a stored traffic session: its name, else its IP
// (both trimmed), else "Direct" for the label "Direct", else "Proxy not
// recorded" for an empty label or "Saved proxy", else the label.
std::string TrafficSessionProxyText(std::string_view proxy_name, std::string_view proxy_ip,
                                    std::string_view proxy_label);

}  // namespace wrenmoor::gui
