#include "gui/kit/prefs.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "base/files.h"
#include "jsonutil/record.h"

namespace wrenmoor::gui {
namespace {

template <class T>
void KeepIfListed(T& value, std::initializer_list<T> allowed, T fallback) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) value = std::move(fallback);
}

void KeepIfListed(std::string& value, std::initializer_list<std::string_view> allowed, std::string_view fallback) {
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) value = std::string(fallback);
}

}  // namespace

Prefs NormalizePrefs(Prefs p) {
  p.liquid_glass = false;
  if (!p.locale.empty()) KeepIfListed(p.locale, {"en", "zh-Hans"}, "");
  KeepIfListed(p.theme, {"system", "light", "dark"}, "system");
  KeepIfListed(p.font_family, {"system", "mono", "inter", "serif"}, "system");
  if (!p.contrast.empty()) KeepIfListed(p.contrast, {"normal", "medium", "high"}, "");
  KeepIfListed(p.toast_position,
               {"top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"}, "top-center");
  if (p.base_font_size < 12 || p.base_font_size > 18) p.base_font_size = 14;
  if (p.accent_color.empty() || p.accent_color.front() != '#') {
    p.accent_color = std::string(kDefaultAccentColor);
    p.accent_mode = "theme";
  }
  KeepIfListed(p.accent_mode, {"custom", "theme"}, "theme");
  KeepIfListed(p.profiles_page_size, {10, 20, 50, 100}, 20);
  KeepIfListed(p.proxies_page_size, {10, 20, 50, 100}, 20);
  KeepIfListed(p.profiles_view_mode, {"card", "table"}, "table");
  KeepIfListed(p.proxies_view_mode, {"card", "table"}, "table");
  KeepIfListed(p.proxies_tab, {"proxies", "subscriptions", "settings"}, "proxies");
  return p;
}

Prefs DecodePrefs(std::string_view bytes) {
  Prefs p;
  p.version = 0;
  jsonutil::DecodeOptions options;
  options.case_insensitive = true;
  // Errors are ignored: whatever was read stays, the rest keeps its default.
  (void)jsonutil::DecodeInto(bytes, p, options);
  if (p.version < kPrefsVersion && p.contrast == "medium") p.contrast.clear();
  p.version = kPrefsVersion;
  return NormalizePrefs(std::move(p));
}

std::string EncodePrefs(const Prefs& prefs) {
  std::string text = jsonutil::EncodeIndent(prefs);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Prefs ResetPrefs(const Prefs& current) {
  Prefs p;
  p.profiles_page_size = current.profiles_page_size;
  p.profiles_view_mode = current.profiles_view_mode;
  p.proxies_page_size = current.proxies_page_size;
  p.proxies_view_mode = current.proxies_view_mode;
  p.proxy_tests = current.proxy_tests;
  return NormalizePrefs(std::move(p));
}

PrefsStore::PrefsStore(std::filesystem::path path) : path_(std::move(path)) {
  writer_ = std::thread([this] { WriterLoop(); });
}

PrefsStore::~PrefsStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

Prefs PrefsStore::Load() const {
  auto bytes = base::ReadFile(path_, std::size_t{16} << 20);
  if (!bytes) return NormalizePrefs(Prefs{});
  return DecodePrefs(*bytes);
}

std::uint64_t PrefsStore::Save(Prefs prefs) {
  std::uint64_t sequence;
  {
    std::lock_guard lock(mu_);
    sequence = ++next_sequence_;
    pending_.emplace(sequence, std::move(prefs));
  }
  wake_.notify_one();
  return sequence;
}

void PrefsStore::Flush() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return done_sequence_ == next_sequence_; });
}

void PrefsStore::WriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    if (!pending_) return;
    auto [sequence, prefs] = std::move(*pending_);
    pending_.reset();
    lock.unlock();
    // Copies queued while this one waited were replaced by it; copies queued
    // while it is written wait for the next turn.
    const std::string bytes = EncodePrefs(prefs);
    (void)base::MakeDirs(path_.parent_path());
    (void)base::WriteFileAtomic(path_, bytes);
    lock.lock();
    done_sequence_ = sequence;
    if (done_sequence_ == next_sequence_) idle_.notify_all();
  }
}

}  // namespace wrenmoor::gui
