/*
 * Supplies colours for the theme previews, changes the accent and font size preferences, paces the
 * poll of an install job and picks a session's proxy text. An install starts with Begin, which
 * hands out a sequence number. Each answer then goes to Accept, which either ends the install or
 * passes a step through schedule_ and post_ to poll_, whose answer is expected back in Accept.
 */
#include "gui/settings/fragments.h"

#include <QTimer>

#include "base/strings.h"
#include "gui/kit/runtime_text.h"
#include "gui/shell/app.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

constexpr int kInstallPollMs = 350;

PreviewPalette Adjusted(const Theme& theme, PreviewPalette palette) {
  for (Color& c : palette) c = ThemeColor(theme, c);
  return palette;
}

}  // namespace

PreviewPalette PreviewPaletteOf(bool dark) {
  if (dark) {
    return {Hex("#181a1e"), Hex("#202328"), Hex("#292d33"), Hex("#454d59"),
            Hex("#b0b7c2"), Hex("#353e4c"), Hex("#687386")};
  }
  return {Hex("#fafafb"), Hex("#f0f1f3"), Hex("#e8ebef"), Hex("#d6dbe2"),
          Hex("#636a76"), Hex("#d9e9ff"), Hex("#007aff")};
}

std::pair<PreviewPalette, PreviewPalette> ThemePreviewHalves(const Theme& theme, std::string_view choice) {
  const PreviewPalette light = Adjusted(theme, PreviewPaletteOf(false));
  const PreviewPalette dark = Adjusted(theme, PreviewPaletteOf(true));
  if (choice == "dark") return {dark, dark};
  if (choice == "system") return {light, dark};
  return {light, light};
}

bool FollowThemeAccent(App& app) {
  if (app.prefs().accent_mode == "theme") return false;
  app.SetPrefs([](Prefs& p) { p.accent_mode = "theme"; });
  return true;
}

void StepBaseFontSize(App& app, int delta) {
  const int size = app.prefs().base_font_size;
  // Checked before SetPrefs, so a size at its bound writes nothing: 18 with delta 1 returns here.
  // Past this line only the sign of delta counts, so a delta of 3 still moves the size by one.
  if ((delta < 0 && !CanShrinkFont(size)) || (delta > 0 && !CanGrowFont(size)) || delta == 0) return;
  app.SetPrefs([delta](Prefs& p) { p.base_font_size += delta > 0 ? 1 : -1; });
}

RuntimeInstallPoll::RuntimeInstallPoll(App* app, std::function<void(std::uint64_t)> poll, Schedule schedule, Post post)
    : app_(app), poll_(std::move(poll)), schedule_(std::move(schedule)), post_(std::move(post)) {
  if (!schedule_) {
    schedule_ = [](std::function<void()> step) { QTimer::singleShot(kInstallPollMs, std::move(step)); };
  }
  if (!post_) {
    // The lambda keeps this, so the object must stay where it was built. With a null App the step
    // is dropped and polling does not go on.
    post_ = [this](std::function<void()> op) {
      if (app_) app_->Update(std::move(op));
    };
  }
}

std::uint64_t RuntimeInstallPoll::Begin() {
  busy_ = true;
  error_.clear();
  // A new number makes steps and answers of an earlier install stale; the first install gets 1.
  return ++sequence_;
}

void RuntimeInstallPoll::Accept(std::uint64_t sequence, std::string_view state, std::string_view message) {
  if (!busy_ || sequence != sequence_) return;
  if (state == "error") {
    busy_ = false;
    error_ = message.empty() ? locales::Messages(AppLocale()).CommonError() : std::string(message);
    return;
  }
  if (state == "complete") {
    busy_ = false;
    return;
  }
  // The timer and the posted step may outlive the card: they hold only a
  // weak reference to it.
  std::weak_ptr<RuntimeInstallPoll*> alive = self_;
  // The reference is locked once in the timer and again in the posted step, because the object can
  // be destroyed between the two.
  schedule_([alive, sequence] {
    auto self = alive.lock();
    if (!self) return;
    (*self)->post_([alive, sequence] {
      auto poll = alive.lock();
      if (!poll) return;
      RuntimeInstallPoll& p = **poll;
      // Checked again here because a new Begin or a final answer may have come since the step was
      // scheduled.
      if (p.busy_ && sequence == p.sequence_ && p.poll_) p.poll_(sequence);
    });
  });
}

std::string TrafficSessionProxyText(std::string_view proxy_name, std::string_view proxy_ip,
                                    std::string_view proxy_label) {
  // A name of blanks alone trims to empty and falls through to the IP.
  if (auto name = base::TrimSpace(proxy_name); !name.empty()) return std::string(name);
  if (auto ip = base::TrimSpace(proxy_ip); !ip.empty()) return std::string(ip);
  const locales::Messages m(AppLocale());
  // The match is exact: "direct" in lower case is returned as it came.
  if (proxy_label == "Direct") return m.CommonDirect();
  if (proxy_label.empty() || proxy_label == "Saved proxy") return m.TrafficProxyUnknown();
  return std::string(proxy_label);
}

}  // namespace wrenmoor::gui
