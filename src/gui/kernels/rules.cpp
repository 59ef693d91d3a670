#include "gui/kernels/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/sprintf.h"
#include "base/strings.h"
#include "locales/messages.h"
#include "services/kernel_platform.h"

namespace wrenmoor::gui::kernels {
namespace {

constexpr std::string_view kNone = "—";

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The date of an 8-digit yyyymmdd text that formats back unchanged.
std::optional<std::chrono::year_month_day> EightDigitDate(std::string_view text) {
  if (text.size() != 8 || !AllDigits(text)) return std::nullopt;
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  std::from_chars(text.data(), text.data() + 4, y);
  std::from_chars(text.data() + 4, text.data() + 6, m);
  std::from_chars(text.data() + 6, text.data() + 8, d);
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

const RE2& ChromiumVersionPattern() {
  static const RE2 pattern(R"(^[1-9][0-9]*(?:\.[0-9]+){3}$)");
  return pattern;
}

const RE2& NoteMarkerPattern() {
  static const RE2 pattern(R"(^(?:[-*•]|[0-9]+[.、])\s*)");
  return pattern;
}

// The text without any trailing character of "；;，,。. ".
std::string_view TrimNoteEnd(std::string_view line) {
  static constexpr std::string_view kEnds[] = {"；", ";", "，", ",", "。", ".", " "};
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view end : kEnds) {
      if (line.ends_with(end)) {
        line.remove_suffix(end.size());
        cut = true;
      }
    }
  }
  return line;
}

}  // namespace

std::string SettingsBatchVersion(std::string_view text) {
  auto date = EightDigitDate(text);
  if (!date || date->year() < std::chrono::year{2020}) return "";
  return std::string(text);
}

KernelVersions SettingsKernelVersions(const LarkspireKernelVersion* row, bool installed) {
  const std::string latest = row ? SettingsBatchVersion(row->latest_version) : std::string();
  if (!installed) return {"", latest, "", std::string(kKindNotInstalled)};
  if (!row) return {"", "", "", std::string(kKindUnknown)};
  std::string chromium;
  const std::string& reported = row->installed_chromium_version;
  if (RE2::FullMatch(reported, ChromiumVersionPattern()) && reported.starts_with(row->version + ".")) {
    chromium = reported;
  }
  if (std::string revision = SettingsBatchVersion(row->current_version); !revision.empty()) {
    return {revision, latest, chromium, std::string(kKindBatch)};
  }
  if (!chromium.empty()) return {chromium, latest, chromium, std::string(kKindChromium)};
  return {"", latest, "", std::string(kKindUnknown)};
}

std::string SettingsKernelOperation(const LarkspireKernelVersion* row, bool installed) {
  if (!row) return "";
  if (!installed) return std::string(kOperationInstall);
  if (!row->update_available && row->revision_known && SettingsKernelVersions(row, true).kind == kKindBatch) return "";
  return std::string(kOperationUpdate);
}

std::string SettingsKernelNotes(const LarkspireKernelVersion* row, std::string_view backend_language) {
  if (!row) return "";
  const std::string_view cn = base::TrimSpace(row->release_notes.cn);
  const std::string_view en = base::TrimSpace(row->release_notes.en);
  if (backend_language == "en") return std::string(en.empty() ? cn : en);
  return std::string(cn.empty() ? en : cn);
}

std::vector<std::string> KernelNoteLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(text, "\n")) {
    re2::StringPiece line(base::TrimSpace(raw));
    RE2::Consume(&line, NoteMarkerPattern());
    const std::string_view kept = base::TrimSpace(std::string_view(line.data(), line.size()));
    if (!kept.empty()) out.emplace_back(kept);
  }
  return out;
}

std::string KernelNoteSummary(std::string_view notes, std::string_view separator) {
  std::vector<std::string> lines;
  for (const std::string& line : KernelNoteLines(notes)) lines.emplace_back(TrimNoteEnd(line));
  return base::Join(lines, separator);
}

std::string SettingsKernelSize(const LarkspireKernelVersion* row) {
  if (!row) return std::string(kNone);
  if (!row->size_text.empty()) return row->size_text;
  if (row->size > 0) return base::Sprintf("%.1f MB", static_cast<double>(row->size) / 1048576.0);
  return std::string(kNone);
}

std::string KernelReleaseDate(const LarkspireKernelVersion* row, bool installed) {
  if (!row) return std::string(kNone);
  const std::string text = std::to_string(installed ? row->installed_release_date : row->release_date);
  if (!EightDigitDate(text)) return std::string(kNone);
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
}

std::string KernelPlatformName(const std::vector<std::string>& parts) {
  const std::string joined = base::Join(parts, "/");
  if (joined == "darwin/amd64") return locales::KernelsPlatformMacIntel();
  if (joined == "darwin/arm64") return locales::KernelsPlatformMacApple();
  if (joined == "windows/amd64") return locales::KernelsPlatformWindowsX64();
  if (joined == "windows/arm64") return locales::KernelsPlatformWindowsARM64();
  return base::Join(parts, " · ");
}

std::vector<std::string> HostPlatform() { return services::LarkspireHostPlatform(); }

bool ExtensionMatches(std::string_view query, const db::Extension& extension) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  if (q.empty()) return true;
  for (const std::string* field :
       {&extension.name, &extension.description, &extension.author, &extension.version, &extension.source_id}) {
    if (base::ToLower(*field).find(q) != std::string::npos) return true;
  }
  return false;
}

}  // namespace wrenmoor::gui::kernels
