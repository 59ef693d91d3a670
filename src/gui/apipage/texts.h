// Small texts and rules of the API page's configuration tab and quick start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace wrenmoor::gui::apipage {

// A port typed by the user: ASCII digits only, 1024..65535.
std::optional<int> ApiPort(std::string_view draft);

// "Just now", "{count} min ago", "{count} hr ago", "{count} d ago"; "—" for
// the zero time.
std::string ApiRelativeTime(const base::Time& t, const base::Time& now);

// "999ms", "1.5s".
std::string ApiRecentLatency(std::int64_t milliseconds);

// The service root the reference tab joins paths to: trailing "/" removed,
// then one final "/api/v1".
std::string ReferenceBase(std::string_view base_url);

enum class CodeLanguage { kCurl = 0, kPython = 1, kNode = 2 };

// The quick start example listing the profiles and launching one. Without
// the token it reads the token from "$TOKEN" or WRENMOOR_TOKEN.
std::string ApiBuildQuickstart(int language, std::string_view base_url, std::string_view token, bool with_token);

// A text between single quotes for a POSIX shell.
std::string ShellQuote(std::string_view text);

std::string_view TrimTrailingSlashes(std::string_view s);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

}  // namespace wrenmoor::gui::apipage
